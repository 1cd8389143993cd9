/*
 * Runs handed-over jobs on one pthread per record, with every field guarded by one mutex and woken
 * through one condition variable. The idle flag is the hand-off: job_thread_run waits for it,
 * stores the job and its arguments and clears it. worker_main takes them, runs the job unlocked,
 * then clears the fields and sets idle again. job_thread_wait and job_thread_stop wait for the
 * same flag; stop then raises stop, joins the thread and resets started, so a later run creates a
 * new thread. destroy stops before freeing.
 */
#include "foundation/job_thread.h"

#include <cstdlib>
#include <cstring>

namespace {

void wait_idle_locked(job_thread* jt) {
    while (!jt->idle) pthread_cond_wait(&jt->wake, &jt->mutex);
}

void* worker_main(void* arg) {
    auto* jt = static_cast<job_thread*>(arg);
    if (jt->name != nullptr) pthread_setname_np(pthread_self(), jt->name);
    pthread_mutex_lock(&jt->mutex);
    for (;;) {
        // Stop is raised only once the worker is idle, so checking it first never drops a
        // handed-over job.
        if (jt->stop) break;
        if (jt->job != nullptr) {
            const job_function job = jt->job;
            void* const first = jt->first;
            void* const second = jt->second;
            // The job and its arguments were copied under the lock; running it unlocked lets the
            // controller take the mutex meanwhile.
            pthread_mutex_unlock(&jt->mutex);
            job(jt, first, second);
            pthread_mutex_lock(&jt->mutex);
            jt->job = nullptr;
            jt->first = jt->second = nullptr;
            jt->idle = 1;
            // Broadcast rather than signal: the controller's wait and a concurrent run both see it.
            pthread_cond_broadcast(&jt->wake);
            continue;
        }
        pthread_cond_wait(&jt->wake, &jt->mutex);
    }
    pthread_mutex_unlock(&jt->mutex);
    return nullptr;
}

}  // namespace

job_thread* job_thread_create(uint8_t start_now, const char* name) {
    auto* jt = static_cast<job_thread*>(std::calloc(1, sizeof(job_thread)));
    if (jt == nullptr) return nullptr;
    pthread_mutex_init(&jt->mutex, nullptr);
    pthread_cond_init(&jt->wake, nullptr);
    if (name != nullptr) jt->name = strdup(name);
    jt->idle = 1;
    if (start_now) job_thread_start(jt);
    return jt;
}

bool job_thread_start(job_thread* jt) {
    if (jt == nullptr) return false;
    pthread_mutex_lock(&jt->mutex);
    if (!jt->started) {
        jt->job = nullptr;
        jt->first = jt->second = nullptr;
        jt->idle = 1;
        jt->stop = 0;
        // started records only a successful create, so after a failed create run returns without
        // handing the job over.
        jt->started = pthread_create(&jt->thread, nullptr, worker_main, jt) == 0 ? 1 : 0;
    }
    const bool running = jt->started != 0;
    pthread_mutex_unlock(&jt->mutex);
    return running;
}

void job_thread_run(job_thread* jt, job_function job, void* first, void* second) {
    if (jt == nullptr || job == nullptr) return;
    if (!job_thread_start(jt)) return;
    pthread_mutex_lock(&jt->mutex);
    wait_idle_locked(jt);
    jt->job = job;
    jt->first = first;
    jt->second = second;
    jt->idle = 0;
    pthread_cond_broadcast(&jt->wake);
    pthread_mutex_unlock(&jt->mutex);
}

void job_thread_wait(job_thread* jt) {
    if (jt == nullptr) return;
    pthread_mutex_lock(&jt->mutex);
    wait_idle_locked(jt);
    pthread_mutex_unlock(&jt->mutex);
}

void job_thread_stop(job_thread* jt) {
    if (jt == nullptr) return;
    pthread_mutex_lock(&jt->mutex);
    wait_idle_locked(jt);
    if (!jt->started) {
        pthread_mutex_unlock(&jt->mutex);
        return;
    }
    jt->stop = 1;
    pthread_cond_broadcast(&jt->wake);
    pthread_mutex_unlock(&jt->mutex);
    pthread_join(jt->thread, nullptr);
    pthread_mutex_lock(&jt->mutex);
    jt->started = 0;
    jt->stop = 0;
    pthread_mutex_unlock(&jt->mutex);
}

void job_thread_destroy(job_thread* jt) {
    if (jt == nullptr) return;
    job_thread_stop(jt);
    pthread_cond_destroy(&jt->wake);
    pthread_mutex_destroy(&jt->mutex);
    std::free(jt->name);
    std::free(jt);
}
