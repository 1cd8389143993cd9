// Accepting loop shared by both ends of the multi-TCP transport, and their logger.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>

#include "foundation/logger.h"

namespace ZAV_tcp::tcp_details {

// The logger "zav_tcp".
const std::shared_ptr<Processing::ZAV::Config::logger>& tcp_logger();

// Accepts connections one after another until the acceptor closes. An accept error (out of
// descriptors and the like) is logged and accepting resumes a little later rather than never.
void accept_connections(asio::ip::tcp::acceptor& acceptor, asio::steady_timer& retry,
                        std::function<void(asio::ip::tcp::socket)> on_accept);

}  // namespace ZAV_tcp::tcp_details
