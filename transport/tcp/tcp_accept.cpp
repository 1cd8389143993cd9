/*
 * Accepts TCP connections in a self-rescheduling asio loop: each completed accept starts the next
 * one before the socket goes to the callback, an aborted accept ends the loop, and other errors
 * are logged and retried after 100 ms. The acceptor and timer are captured by reference, so both
 * must outlive every pending operation. It also supplies the shared "zav_tcp" logger, created once
 * on first use.
 */
#include "transport/tcp/tcp_accept.h"

#include <chrono>

namespace ZAV_tcp::tcp_details {

const std::shared_ptr<Processing::ZAV::Config::logger>& tcp_logger() {
    static const std::shared_ptr<Processing::ZAV::Config::logger> log = Processing::ZAV::Config::logger::get("zav_tcp");
    return log;
}

void accept_connections(asio::ip::tcp::acceptor& acceptor, asio::steady_timer& retry,
                        std::function<void(asio::ip::tcp::socket)> on_accept) {
    acceptor.async_accept([&acceptor, &retry, on_accept = std::move(on_accept)](const asio::error_code& ec,
                                                                                asio::ip::tcp::socket socket) mutable {
        // Closing or cancelling the acceptor aborts the pending accept; returning without
        // re-arming is what ends the loop.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            tcp_logger()->printf(Processing::ZAV::Config::log_warning, "zav_tcp: accept failed: %s",
                                 ec.message().c_str());
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait([&acceptor, &retry, on_accept = std::move(on_accept)](const asio::error_code& e) mutable {
                if (!e) accept_connections(acceptor, retry, std::move(on_accept));
            });
            return;
        }
        // The next accept runs before this connection is handled.
        std::function<void(asio::ip::tcp::socket)> handler = on_accept;
        // on_accept is moved into the next accept, so this socket is handled through the copy made
        // above.
        accept_connections(acceptor, retry, std::move(on_accept));
        handler(std::move(socket));
    });
}

}  // namespace ZAV_tcp::tcp_details
