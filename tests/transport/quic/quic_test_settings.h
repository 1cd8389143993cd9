// Process-wide QUIC settings that a test changes for one scope and sets back after: the library's own
// time-outs for a silent peer, and the wrapper's close grace. Tests of closes toward a peer that is cut
// off use them so that only the close's own bound can end a wait, and so that a close gives up soon.
#pragma once

#include <chrono>
#include <cstdint>

#include "transport/quic/lib/quic_api.h"
#include "transport/quic/wrapper/orv_quic_connection.h"

namespace zav::testing {

// The library's disconnect and idle time-outs for one scope; back to the library's defaults after.
class library_time_outs {
public:
    library_time_outs(const QUIC_API_TABLE* api, uint32_t disconnect_ms, uint64_t idle_ms) : api_(api) {
        apply(disconnect_ms, idle_ms);
    }
    ~library_time_outs() { apply(16000, 30000); }
    library_time_outs(const library_time_outs&) = delete;
    library_time_outs& operator=(const library_time_outs&) = delete;

private:
    void apply(uint32_t disconnect_ms, uint64_t idle_ms) {
        if (api_ == nullptr) return;
        QUIC_SETTINGS settings{};
        settings.DisconnectTimeoutMs = disconnect_ms;
        quic_setting_mark(settings, QUIC_SETTING_BIT_DISCONNECT_TIMEOUT);
        settings.IdleTimeoutMs = idle_ms;
        quic_setting_mark(settings, QUIC_SETTING_BIT_IDLE_TIMEOUT);
        api_->SetParam(nullptr, QUIC_PARAM_GLOBAL_SETTINGS, sizeof settings, &settings);
    }
    const QUIC_API_TABLE* api_;
};

// The same set far beyond any wait of a test.
class long_library_time_outs : public library_time_outs {
public:
    explicit long_library_time_outs(const QUIC_API_TABLE* api) : library_time_outs(api, 3600 * 1000, 3600 * 1000) {}
};

// The same for a test that holds no API table: it opens one for the scope (ok() when it did).
class opened_library_time_outs {
public:
    opened_library_time_outs(uint32_t disconnect_ms, uint64_t idle_ms)
        : api_(open_api()), time_outs_(api_, disconnect_ms, idle_ms) {}
    ~opened_library_time_outs() {
        if (api_ != nullptr) quic_close(api_);
    }
    opened_library_time_outs(const opened_library_time_outs&) = delete;
    opened_library_time_outs& operator=(const opened_library_time_outs&) = delete;
    bool ok() const { return api_ != nullptr; }

private:
    static const QUIC_API_TABLE* open_api() {
        const QUIC_API_TABLE* api = nullptr;
        return QUIC_FAILED(quic_open_version(2, &api)) ? nullptr : api;
    }
    const QUIC_API_TABLE* api_;
    library_time_outs time_outs_;  // set back before the table closes
};

// The wrapper's close grace for one scope.
class close_grace_for_scope {
public:
    explicit close_grace_for_scope(std::chrono::milliseconds grace) : before_(orv_quic::close_grace()) {
        orv_quic::set_close_grace(grace);
    }
    ~close_grace_for_scope() { orv_quic::set_close_grace(before_); }
    close_grace_for_scope(const close_grace_for_scope&) = delete;
    close_grace_for_scope& operator=(const close_grace_for_scope&) = delete;

private:
    std::chrono::milliseconds before_;
};

}  // namespace zav::testing
