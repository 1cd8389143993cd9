// The QUIC layer's process-wide state: the worker threads and the global settings. Loaded once (by the
// first table open), unloaded at process exit once every registration has closed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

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
    quic_effective_settings default_settings() const;
    void set_global_settings(const QUIC_SETTINGS& settings);
    QUIC_SETTINGS global_settings() const;

    library();
    ~library();
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    std::vector<std::unique_ptr<worker>> workers_;
    size_t next_worker_ = 0;
    mutable std::mutex mutex_;
    QUIC_SETTINGS global_{};
};

}  // namespace quic_lib
