#pragma once

#include <string>
#include <string_view>

#include "asio.hpp"
#include "platform/util/error.h"

namespace kelp::server {

// Opens the listening socket for "host:port": an empty host or an unspecified address gives one
// dual-stack IPv6 socket where the system allows it; a host name is resolved once (first IPv4
// address, else the first); the port may be a service name. Multipath TCP when the kernel offers
// it, plain TCP otherwise; SO_REUSEADDR; backlog from somaxconn. The error is the text after
// "kelp-proxy: serve: ", e.g. "listen tcp 127.0.0.1:8443: bind: address already in use".
Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io, std::string_view address);

// The listening socket fd handed over by the service manager, checked to be one: a TCP
// socket of either family in the listening state. Made non-blocking; the acceptor owns fd.
Result<asio::ip::tcp::acceptor> Adopt(asio::io_context& io, int fd);

// "IP:port" of an endpoint, IPv6 in square brackets (with its zone).
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

// The backlog for listen(2): the first number in the file, or 128 when unreadable or 0.
int BacklogFrom(const std::string& somaxconn_path);

}  // namespace kelp::server
