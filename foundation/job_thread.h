// A named worker thread that runs one job at a time for one controlling thread: hand a job over, go
// on with other work, wait until it has finished. A plain C-style record with free functions; every
// operation does nothing (or returns 0/null/false) on a null object.
#pragma once

#include <pthread.h>

#include <cstdint>

struct job_thread;
using job_function = void (*)(job_thread* self, void* first, void* second);

struct job_thread {
    char* name;
    uint8_t started;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    job_function job;
    void* first;
    void* second;
    uint8_t idle;
    uint8_t stop;
};

// A new worker (null when allocation fails); the thread starts now or with the first job.
job_thread* job_thread_create(uint8_t start_now, const char* name);
// True when a thread is running (already, or newly started).
bool job_thread_start(job_thread* jt);
// Waits until the previous job has finished, then hands this one over and returns at once.
void job_thread_run(job_thread* jt, job_function job, void* first, void* second);
// Blocks until the last job handed over has finished.
void job_thread_wait(job_thread* jt);
// Waits until idle, then ends and joins the thread; a later run starts a fresh one.
void job_thread_stop(job_thread* jt);
void job_thread_destroy(job_thread* jt);
