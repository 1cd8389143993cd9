// The QUIC API table: handle checks and the hop onto the owning worker thread.
#include "transport/quic/lib/quic_api.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "transport/quic/lib/quic_binding.h"
#include "transport/quic/lib/quic_connection.h"
#include "transport/quic/lib/quic_library.h"
#include "transport/quic/lib/quic_objects.h"
#include "transport/quic/lib/quic_stream.h"
#include "transport/quic/lib/quic_worker.h"

namespace {

using namespace quic_lib;

// Set through quic_testing_refuse_open(); while it is true, quic_open_version() fails with an
// internal error before the library is loaded.
std::atomic<bool> g_refuse_open{false};

// Checks the handle's recorded kind before the downcast, so a null handle or a handle of another
// kind yields null and each API function can refuse it with one test; e.g. a stream handle passed
// where a connection is expected gives null.
template <class T>
T* as(HQUIC handle, quic_handle::kind kind) {
    return handle != nullptr && handle->type == kind ? static_cast<T*>(handle) : nullptr;
}

// The host text as an address: a numeric IPv4 or IPv6 literal (with a %scope), else a name lookup.
bool resolve_server(const char* name, uint16_t family, uint16_t port, sockaddr_storage& out, socklen_t& length) {
    // The result is zeroed first, so fields the branches below never set, such as the IPv6 flow
    // info, stay zero.
    std::memset(&out, 0, sizeof out);
    // A null or empty name is refused here and never reaches getaddrinfo.
    if (name == nullptr || *name == '\0') return false;
    std::string text(name);
    // Unless only IPv6 is asked for, the text is first tried as a dotted IPv4 literal, which needs
    // no lookup.
    if (family != AF_INET6) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof(sockaddr_in);
            return true;
        }
    }
    if (family != AF_INET) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        std::string host = text;
        std::string scope;
        // Text after the first '%' is the scope; e.g. a link-local literal followed by %eth0
        // splits into the address part and the interface name eth0.
        const size_t percent = text.find('%');
        if (percent != std::string::npos) {
            host = text.substr(0, percent);
            scope = text.substr(percent + 1);
        }
        if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            if (!scope.empty()) {
                // The scope is read as an interface name first; if no interface has that name it
                // is parsed as a decimal index, so %3 gives scope 3 and a scope that is neither
                // gives 0.
                const unsigned index = if_nametoindex(scope.c_str());
                v6->sin6_scope_id =
                    index != 0 ? index : static_cast<uint32_t>(std::strtoul(scope.c_str(), nullptr, 10));
            }
            length = sizeof(sockaddr_in6);
            return true;
        }
    }
    // Neither literal parsed: the name is looked up, restricted to the asked family, and only the
    // first result is used.
    addrinfo hints{};
    hints.ai_family = family == AF_INET ? AF_INET : family == AF_INET6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
    // A result longer than the storage is refused rather than copied in part.
    const bool ok = result->ai_addrlen <= sizeof out;
    if (ok) {
        std::memcpy(&out, result->ai_addr, result->ai_addrlen);
        length = result->ai_addrlen;
        // getaddrinfo was given no service, so the port is written into the copied address
        // according to its family.
        if (out.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&out)->sin_port = htons(port);
        if (out.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = htons(port);
    }
    freeaddrinfo(result);
    return ok;
}

// ---- common ----------------------------------------------------------------------------------------------

void api_set_context(HQUIC handle, void* context) {
    // The context is stored and loaded directly on the calling thread, without a hop to the
    // worker.
    if (handle != nullptr) handle->context.store(context);
}

void* api_get_context(HQUIC handle) { return handle != nullptr ? handle->context.load() : nullptr; }

void api_set_callback_handler(HQUIC handle, void* handler, void* context) {
    // Only connections and streams take a handler; any other handle is ignored without an error,
    // and the untyped handler is cast to the callback type of the handle's kind.
    if (auto* c = as<connection>(handle, quic_handle::kind::connection)) {
        c->set_handler(reinterpret_cast<QUIC_CONNECTION_CALLBACK_HANDLER>(handler), context);
    } else if (auto* s = as<stream>(handle, quic_handle::kind::stream)) {
        s->set_handler(reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(handler), context);
    }
}

QUIC_STATUS api_set_param(HQUIC handle, uint32_t param, uint32_t length, const void* buffer) {
    // A null handle addresses the library: only its global settings can be set, and the given
    // settings are merged into the current ones instead of replacing them.
    if (handle == nullptr) {
        if (param != QUIC_PARAM_GLOBAL_SETTINGS) return QUIC_STATUS_NOT_SUPPORTED;
        if (length != sizeof(QUIC_SETTINGS) || buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
        library* lib = library::get();
        if (lib == nullptr) return QUIC_STATUS_INVALID_STATE;
        QUIC_SETTINGS merged = lib->global_settings();
        QUIC_SETTINGS given;
        std::memcpy(&given, buffer, sizeof given);
        quic_settings_merge(merged, given);
        lib->set_global_settings(merged);
        return QUIC_STATUS_SUCCESS;
    }
    // Connection parameters are set on the connection's home worker through run_sync; the lambda
    // writes status by reference, and that value is returned.
    if (auto* c = as<connection>(handle, quic_handle::kind::connection)) {
        QUIC_STATUS status = QUIC_STATUS_INTERNAL_ERROR;
        c->home()->run_sync([&] { status = c->set_param(param, length, buffer); });
        return status;
    }
    // Listeners, streams, registrations and configurations take no parameters here.
    return QUIC_STATUS_NOT_SUPPORTED;
}

QUIC_STATUS api_get_param(HQUIC handle, uint32_t param, uint32_t* length, void* buffer) {
    // length is both input and output: the buffer's size going in, the size written or needed
    // coming out.
    if (length == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    if (handle == nullptr) {
        if (param != QUIC_PARAM_GLOBAL_SETTINGS) return QUIC_STATUS_NOT_SUPPORTED;
        library* lib = library::get();
        if (lib == nullptr) return QUIC_STATUS_INVALID_STATE;
        // A short or missing buffer reports the needed size with BUFFER_TOO_SMALL, so a caller can
        // ask once with length 0, then again with a buffer of that size.
        if (*length < sizeof(QUIC_SETTINGS) || buffer == nullptr) {
            *length = sizeof(QUIC_SETTINGS);
            return QUIC_STATUS_BUFFER_TOO_SMALL;
        }
        const QUIC_SETTINGS s = lib->global_settings();
        std::memcpy(buffer, &s, sizeof s);
        *length = sizeof s;
        return QUIC_STATUS_SUCCESS;
    }
    // A listener answers only its local address and only once started; before that status stays
    // INVALID_STATE.
    if (auto* l = as<listener>(handle, quic_handle::kind::listener)) {
        if (param != QUIC_PARAM_LISTENER_LOCAL_ADDRESS) return QUIC_STATUS_NOT_SUPPORTED;
        QUIC_STATUS status = QUIC_STATUS_INVALID_STATE;
        l->home()->run_sync([&] {
            if (!l->started()) return;
            if (*length < sizeof(QUIC_ADDR) || buffer == nullptr) {
                *length = sizeof(QUIC_ADDR);
                status = QUIC_STATUS_BUFFER_TOO_SMALL;
                return;
            }
            std::memcpy(buffer, &l->local_address(), sizeof(QUIC_ADDR));
            *length = sizeof(QUIC_ADDR);
            status = QUIC_STATUS_SUCCESS;
        });
        return status;
    }
    if (auto* c = as<connection>(handle, quic_handle::kind::connection)) {
        QUIC_STATUS status = QUIC_STATUS_INTERNAL_ERROR;
        c->home()->run_sync([&] { status = c->get_param(param, length, buffer); });
        return status;
    }
    if (auto* s = as<stream>(handle, quic_handle::kind::stream)) {
        QUIC_STATUS status = QUIC_STATUS_INTERNAL_ERROR;
        // Stream parameters are answered by the owning connection, on that connection's home
        // worker.
        s->owner()->home()->run_sync([&] { status = s->owner()->get_stream_param(*s, param, length, buffer); });
        return status;
    }
    return QUIC_STATUS_NOT_SUPPORTED;
}

// ---- registration and configuration -----------------------------------------------------------------------

QUIC_STATUS api_registration_open(const QUIC_REGISTRATION_CONFIG* config, HQUIC* registration_handle) {
    // A registration needs a loaded library; a null config means an empty app name and the
    // low-latency profile.
    if (registration_handle == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    if (library::get() == nullptr) return QUIC_STATUS_INVALID_STATE;
    auto* r = new (std::nothrow)
        registration(config != nullptr && config->AppName != nullptr ? config->AppName : "",
                     config != nullptr ? config->ExecutionProfile : QUIC_EXECUTION_PROFILE_LOW_LATENCY);
    if (r == nullptr) return QUIC_STATUS_OUT_OF_MEMORY;
    // The library counts open registrations; api_registration_close lowers the count after the
    // delete.
    library::registration_opened();
    *registration_handle = r;
    return QUIC_STATUS_SUCCESS;
}

void api_registration_close(HQUIC handle) {
    auto* r = as<registration>(handle, quic_handle::kind::registration);
    if (r == nullptr) return;
    // The registration waits for its children before it is deleted.
    r->wait_for_children();
    delete r;
    library::registration_closed();
}

QUIC_STATUS api_configuration_open(HQUIC registration_handle, const QUIC_BUFFER* alpn, uint32_t alpn_count,
                                   const QUIC_SETTINGS* settings, uint32_t settings_size, void* context,
                                   HQUIC* configuration_handle) {
    auto* r = as<registration>(registration_handle, quic_handle::kind::registration);
    // At least one ALPN is required, and settings, when given, must be exactly one QUIC_SETTINGS
    // in size.
    if (r == nullptr || configuration_handle == nullptr || alpn == nullptr || alpn_count == 0) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    if (settings != nullptr && settings_size != sizeof(QUIC_SETTINGS)) return QUIC_STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> list;
    // The ALPN buffers are joined into one wire-format list; a failure there is reported as an
    // invalid parameter.
    if (!alpn_wire_from_buffers(alpn, alpn_count, list)) return QUIC_STATUS_INVALID_PARAMETER;
    QUIC_SETTINGS given{};
    if (settings != nullptr) given = *settings;
    std::shared_ptr<configuration> c;
    // An allocation failure becomes OUT_OF_MEMORY instead of an exception leaving through the
    // function table.
    try {
        c = std::make_shared<configuration>(r, std::move(list), given);
    } catch (const std::bad_alloc&) {
        return QUIC_STATUS_OUT_OF_MEMORY;
    }
    c->context.store(context);
    // The object holds a shared_ptr to itself while its handle is open; closing the handle drops
    // it, and shared_ptrs taken through shared_from_this, as in api_connection_start, can keep it
    // alive past that.
    c->handle_reference = c;
    *configuration_handle = c.get();
    return QUIC_STATUS_SUCCESS;
}

void api_configuration_close(HQUIC handle) {
    auto* c = as<configuration>(handle, quic_handle::kind::configuration);
    if (c == nullptr) return;
    // Moving the self-reference into a local ends it at the end of this scope; the configuration
    // is freed then only if no other shared_ptr holds it.
    std::shared_ptr<configuration> last = std::move(c->handle_reference);
}

QUIC_STATUS api_configuration_load_credential(HQUIC handle, const QUIC_CREDENTIAL_CONFIG* credential) {
    auto* c = as<configuration>(handle, quic_handle::kind::configuration);
    if (c == nullptr || credential == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    // Credentials are loaded on the calling thread, with no hop to a worker.
    return c->load_credential(*credential);
}

// ---- listener -------------------------------------------------------------------------------------------------

QUIC_STATUS api_listener_open(HQUIC registration_handle, QUIC_LISTENER_CALLBACK_HANDLER handler, void* context,
                              HQUIC* listener_handle) {
    auto* r = as<registration>(registration_handle, quic_handle::kind::registration);
    library* lib = library::get();
    if (r == nullptr || listener_handle == nullptr || handler == nullptr || lib == nullptr) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    // Each listener gets one worker from the library when opened; every later call on it is run on
    // that home worker.
    auto l = std::make_shared<listener>(r, &lib->pick_worker(), handler, context);
    l->context.store(context);
    l->handle_reference = l;
    *listener_handle = l.get();
    return QUIC_STATUS_SUCCESS;
}

void api_listener_close(HQUIC handle) {
    auto* l = as<listener>(handle, quic_handle::kind::listener);
    if (l == nullptr) return;
    worker* w = l->home();
    // Stop and the release of the self-reference run as one step on the home worker, in that
    // order.
    w->run_sync([l] {
        l->stop();
        std::shared_ptr<listener> last = std::move(l->handle_reference);
    });
}

QUIC_STATUS api_listener_start(HQUIC handle, const QUIC_BUFFER* alpn, uint32_t alpn_count, const QUIC_ADDR* address) {
    auto* l = as<listener>(handle, quic_handle::kind::listener);
    if (l == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    QUIC_STATUS status = QUIC_STATUS_INTERNAL_ERROR;
    // alpn and address are captured by reference and read inside the lambda, whose result becomes
    // the returned status.
    l->home()->run_sync([&] { status = l->start(alpn, alpn_count, address); });
    return status;
}

void api_listener_stop(HQUIC handle) {
    auto* l = as<listener>(handle, quic_handle::kind::listener);
    if (l == nullptr) return;
    l->home()->run_sync([l] { l->stop(); });
}

// ---- connection -----------------------------------------------------------------------------------------------

QUIC_STATUS api_connection_open(HQUIC registration_handle, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context,
                                HQUIC* connection_handle) {
    auto* r = as<registration>(registration_handle, quic_handle::kind::registration);
    library* lib = library::get();
    if (r == nullptr || connection_handle == nullptr || handler == nullptr || lib == nullptr) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    // Like listeners, each connection gets its home worker from the library when it is opened.
    auto c = std::make_shared<connection>(r, &lib->pick_worker(), handler, context, false);
    c->context.store(context);
    c->handle_reference = c;
    *connection_handle = c.get();
    return QUIC_STATUS_SUCCESS;
}

void api_connection_close(HQUIC handle) {
    auto* c = as<connection>(handle, quic_handle::kind::connection);
    if (c == nullptr) return;
    // The last references go on the worker, which owns the sockets.
    c->home()->run_sync([c] {
        // A local shared_ptr keeps the connection alive until close_handle() returns, whatever
        // references it gives up.
        std::shared_ptr<connection> keep = c->shared_from_this();
        keep->close_handle();
    });
}

void api_connection_shutdown(HQUIC handle, QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t error_code) {
    auto* c = as<connection>(handle, quic_handle::kind::connection);
    if (c == nullptr) return;
    // On its own worker the shutdown runs at once; from any other thread it is posted and not
    // waited for, and the posted task holds a shared_ptr so the connection lives until the task
    // runs.
    if (c->home()->on_worker()) {
        c->shutdown(flags, error_code);
        return;
    }
    std::shared_ptr<connection> keep = c->shared_from_this();
    c->home()->post([keep, flags, error_code] { keep->shutdown(flags, error_code); });
}

QUIC_STATUS api_connection_start(HQUIC handle, HQUIC configuration_handle, uint16_t family, const char* server_name,
                                 uint16_t server_port) {
    auto* c = as<connection>(handle, quic_handle::kind::connection);
    auto* cfg = as<configuration>(configuration_handle, quic_handle::kind::configuration);
    if (c == nullptr || cfg == nullptr || server_name == nullptr || server_port == 0) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    // Only the three QUIC families pass; the name is then resolved on the calling thread before
    // the worker is involved, and a failed resolution is reported as UNREACHABLE.
    if (family != QUIC_ADDRESS_FAMILY_UNSPEC && family != QUIC_ADDRESS_FAMILY_INET &&
        family != QUIC_ADDRESS_FAMILY_INET6) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    sockaddr_storage remote;
    socklen_t remote_length = 0;
    if (!resolve_server(server_name, family, server_port, remote, remote_length)) return QUIC_STATUS_UNREACHABLE;
    // The configuration goes to the connection as a shared_ptr, which keeps it alive while start
    // runs on the worker.
    std::shared_ptr<configuration> config = cfg->shared_from_this();
    QUIC_STATUS status = QUIC_STATUS_INTERNAL_ERROR;
    c->home()->run_sync([&] { status = c->start(config, remote, remote_length, server_name); });
    return status;
}

QUIC_STATUS api_connection_set_configuration(HQUIC handle, HQUIC configuration_handle) {
    auto* c = as<connection>(handle, quic_handle::kind::connection);
    auto* cfg = as<configuration>(configuration_handle, quic_handle::kind::configuration);
    if (c == nullptr || cfg == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    std::shared_ptr<configuration> config = cfg->shared_from_this();
    QUIC_STATUS status = QUIC_STATUS_INTERNAL_ERROR;
    c->home()->run_sync([&] { status = c->set_configuration(config); });
    return status;
}

// ---- stream ---------------------------------------------------------------------------------------------------

QUIC_STATUS api_stream_open(HQUIC connection_handle, QUIC_STREAM_OPEN_FLAGS flags, QUIC_STREAM_CALLBACK_HANDLER handler,
                            void* context, HQUIC* stream_handle) {
    auto* c = as<connection>(connection_handle, quic_handle::kind::connection);
    if (c == nullptr || stream_handle == nullptr || handler == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    // Only bidirectional streams are part of this layer.
    if ((flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) != 0) return QUIC_STATUS_NOT_SUPPORTED;
    // A connection no longer accepting streams answers ABORTED; the new stream is given a
    // shared_ptr to its connection, which owner() returns later.
    if (!c->accepting_streams()) return QUIC_STATUS_ABORTED;
    auto s = std::make_shared<stream>(c->shared_from_this(), true, handler, context);
    s->context.store(context);
    s->handle_reference = s;
    *stream_handle = s.get();
    return QUIC_STATUS_SUCCESS;
}

void api_stream_close(HQUIC handle) {
    auto* s = as<stream>(handle, quic_handle::kind::stream);
    if (s == nullptr) return;
    // The owner is copied first and captured by the lambda, so the connection stays alive through
    // close_stream even when the stream's last reference goes there.
    std::shared_ptr<connection> owner = s->owner();
    owner->home()->run_sync([s, owner] {
        std::shared_ptr<stream> keep = s->shared_from_this();
        owner->close_stream(keep);
    });
}

QUIC_STATUS api_stream_start(HQUIC handle, QUIC_STREAM_START_FLAGS) {
    auto* s = as<stream>(handle, quic_handle::kind::stream);
    if (s == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    QUIC_STATUS status = QUIC_STATUS_INTERNAL_ERROR;
    // The start flags are ignored; starting is done by the owning connection on its home worker.
    s->owner()->home()->run_sync([&] { status = s->owner()->start_stream(s->shared_from_this()); });
    return status;
}

QUIC_STATUS api_stream_shutdown(HQUIC handle, QUIC_STREAM_SHUTDOWN_FLAGS flags, uint64_t error_code) {
    auto* s = as<stream>(handle, quic_handle::kind::stream);
    if (s == nullptr || flags == QUIC_STREAM_SHUTDOWN_FLAG_NONE) return QUIC_STATUS_INVALID_PARAMETER;
    // From now on sends fail at once; the rest happens on the worker.
    if ((flags & (QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL | QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND)) != 0) {
        s->stop_accepting_sends();
    }
    // Both objects are held by any posted task, so stream and connection live until it runs; on
    // the worker the shutdown runs at once instead.
    std::shared_ptr<stream> keep = s->shared_from_this();
    std::shared_ptr<connection> owner = s->owner();
    if (owner->home()->on_worker()) {
        owner->shutdown_stream(keep, flags, error_code);
    } else {
        owner->home()->post([keep, owner, flags, error_code] { owner->shutdown_stream(keep, flags, error_code); });
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS api_stream_send(HQUIC handle, const QUIC_BUFFER* buffers, uint32_t count, QUIC_SEND_FLAGS flags,
                            void* client_context) {
    auto* s = as<stream>(handle, quic_handle::kind::stream);
    // A zero count with null buffers passes, so a send can carry nothing but FIN.
    if (s == nullptr || (count > 0 && buffers == nullptr)) return QUIC_STATUS_INVALID_PARAMETER;
    // Data is queued on the calling thread; with FIN the call returns the graceful shutdown's
    // status instead of requesting a drive from the connection.
    const QUIC_STATUS status = s->enqueue_send(buffers, count, client_context);
    if (QUIC_FAILED(status)) return status;
    if ((flags & QUIC_SEND_FLAG_FIN) != 0) return api_stream_shutdown(handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
    s->owner()->request_drive();
    return QUIC_STATUS_SUCCESS;
}

// The entries fill QUIC_API_TABLE by position, so their order must follow the order of its
// members.
const QUIC_API_TABLE g_table = {
    api_set_context,
    api_get_context,
    api_set_callback_handler,
    api_set_param,
    api_get_param,
    api_registration_open,
    api_registration_close,
    api_configuration_open,
    api_configuration_close,
    api_configuration_load_credential,
    api_listener_open,
    api_listener_close,
    api_listener_start,
    api_listener_stop,
    api_connection_open,
    api_connection_close,
    api_connection_shutdown,
    api_connection_start,
    api_connection_set_configuration,
    api_stream_open,
    api_stream_close,
    api_stream_start,
    api_stream_shutdown,
    api_stream_send,
};

}  // namespace

QUIC_STATUS quic_open_version(uint32_t version, const QUIC_API_TABLE** table) {
    // table is cleared first, so every failure below leaves it null.
    if (table == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    *table = nullptr;
    // Only version 2 of the table is offered.
    if (version != 2) return QUIC_STATUS_NOT_SUPPORTED;
    if (g_refuse_open.load()) return QUIC_STATUS_INTERNAL_ERROR;
    // Each successful open goes through quic_library_load(), and only then is the table handed
    // out.
    const QUIC_STATUS status = quic_library_load();
    if (QUIC_FAILED(status)) return status;
    *table = &g_table;
    return QUIC_STATUS_SUCCESS;
}

// Closing the table takes no action in this file.
void quic_close(const QUIC_API_TABLE*) {}

// Lets a test make every later quic_open_version() call fail until refuse is set back to false.
void quic_testing_refuse_open(bool refuse) { g_refuse_open.store(refuse); }
