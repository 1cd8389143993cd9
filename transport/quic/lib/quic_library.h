// The QUIC layer's process-wide state: the worker threads and the global settings. Loaded once (by the
// first table open), unloaded at process exit once every registration has closed.
//
// Fork: a forked child inherits the loaded library but not its workers. There the library is inherited:
// it is never unloaded (stopping and joining the workers would wait for ever), and nothing of the layer
// above may reach a worker (quic_library_inherited(), which the QUIC device asks before it opens).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/fork_generation.h"
#include "transport/quic/lib/quic_api.h"
#include "transport/quic/lib/quic_objects.h"
#include "transport/quic/lib/quic_worker.h"

namespace quic_lib {

class library {
public:
    // The loaded library, or null.
    static library* get();
    static QUIC_STATUS load();
    // Unloads now, or as soon as the last registration closes.
    static void request_unload();
    static void registration_opened();
    static void registration_closed();

    worker& pick_worker();
    bool is_worker_thread() const;
    // Loaded before a fork that made this process: its workers are the parent's.
    bool inherited() const { return owner_.inherited(); }
    quic_effective_settings default_settings() const;
    void set_global_settings(const QUIC_SETTINGS& settings);
    QUIC_SETTINGS global_settings() const;

    library();
    ~library();
    bool ok() const { return ok_; }

private:
    Processing::ZAV::Plugins::Lib::fork_owner owner_;
    bool ok_ = false;
    std::vector<std::unique_ptr<worker>> workers_;
    size_t next_worker_ = 0;
    mutable std::mutex mutex_;
    QUIC_SETTINGS global_{};
};

}  // namespace quic_lib
