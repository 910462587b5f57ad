#include "platform/server/listen.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/tls/keypair.h"

namespace kelp::server {

namespace {

// Linux's number for Multipath TCP, given here so that the build does not depend on headers that
// define IPPROTO_MPTCP.
constexpr int kIPProtoMPTCP = 262;

struct HostPort {
  std::string Host;
  std::string Port;
};

Error addrError(std::string_view addr, std::string_view why) {
  return Error("listen tcp: address " + std::string(addr) + ": " + std::string(why));
}

// Splits "host:port"; "[v6%zone]:port" loses its brackets.
Result<HostPort> splitHostPort(std::string_view addr) {
  // The last colon starts the port. In "[::1]:80" it is at 5, right behind the bracket at 4; in
  // "[::1]:80:90" it is at 8, so the bracket branch sees another colon at 5 and reports too many.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(addr, "missing port in address");
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addrError(addr, "missing port in address");
    if (end + 1 != colon) {
      if (addr[end + 1] == ':') return addrError(addr, "too many colons in address");
      return addrError(addr, "missing port in address");
    }
    hp.Host = std::string(addr.substr(1, end - 1));
    if (hp.Host.find_first_of("[]") != std::string::npos) {
      return addrError(addr, "unexpected '[' in address");
    }
  } else {
    hp.Host = std::string(addr.substr(0, colon));
    // An IPv6 address without brackets ends here: "::1:80" leaves the host "::1", where address
    // and port cannot be told apart for certain.
    if (hp.Host.find(':') != std::string::npos)
      return addrError(addr, "too many colons in address");
    if (hp.Host.find_first_of("[]") != std::string::npos) {
      return addrError(addr, "unexpected '[' in address");
    }
  }
  hp.Port = std::string(addr.substr(colon + 1));
  if (hp.Port.find_first_of("[]") != std::string::npos) {
    return addrError(addr, "unexpected ']' in address");
  }
  return hp;
}

// A decimal port (0..65535), or a service name from the system's table.
Result<unsigned short> parsePort(const std::string& port) {
  // Port 0 lets the kernel pick a free one at bind.
  if (port.empty()) return static_cast<unsigned short>(0);
  bool digits = port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    // The length is tested first, as std::stoul throws on a number too large for its type; five
    // digits fit.
    if (port.size() > 5 || std::stoul(port) > 65535) return addrError(port, "invalid port");
    return static_cast<unsigned short>(std::stoul(port));
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // A zero return without an entry also means not found, hence both tests. s_port is in network
  // byte order.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return Error("listen tcp: lookup tcp/" + port + ": unknown port");
}

// A literal address or the resolved one: the first IPv4 address, else the first.
Result<asio::ip::address> resolveHost(const std::string& host) {
  std::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // errno carries the reason for EAI_SYSTEM alone and has to be read before another call changes
    // it.
    std::string why = rc == EAI_SYSTEM ? tls::SysErrorText(errno) : gai_strerror(rc);
    if (rc == EAI_NONAME || rc == EAI_NODATA) why = "no such host";
    return Error("listen tcp: lookup " + host + ": " + why);
  }
  std::optional<asio::ip::address> first, first_v4;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    asio::ip::address a;
    if (ai->ai_family == AF_INET) {
      a = asio::ip::address_v4(
          ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr));
      if (!first_v4) first_v4 = a;
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      // The scope id keeps the zone of a link-local address, which bind needs to pick the
      // interface.
      a = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (!first) first = a;
  }
  freeaddrinfo(list);
  if (first_v4) return *first_v4;
  if (first) return *first;
  return Error("listen tcp: lookup " + host + ": no suitable address");
}

// Probes by creating a socket: this tells whether the kernel offers the family, not whether an
// IPv6 address is configured.
bool ipv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Opens, binds and listens one socket; the error names the failing system call.
Result<int> openSocket(const asio::ip::tcp::endpoint& ep, bool dual_stack, int protocol,
                       int backlog) {
  int family = ep.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return Error("socket: " + tls::SysErrorText(errno));
  int one = 1, zero = 0;
  auto fail = [fd](std::string_view call) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error(std::string(call) + ": " + tls::SysErrorText(err));
  };
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  // Has to precede bind. Clearing the flag explicitly makes the result independent of the system's
  // bindv6only default.
  if (family == AF_INET6 && dual_stack &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    return fail("setsockopt");
  }
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail("bind");
  if (::listen(fd, backlog) != 0) return fail("listen");
  return fd;
}

}  // namespace

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

int BacklogFrom(const std::string& somaxconn_path) {
  // stdio rather than a stream: an ifstream alone links the whole locale machinery into the
  // binary, and every page of it counts in the resident size of an idle proxy.
  char buf[32];
  size_t len = 0;
  if (FILE* f = std::fopen(somaxconn_path.c_str(), "re")) {
    len = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
  }
  std::string_view text(buf, len);
  // An empty or all-blank text yields npos, which min cuts down to the size, so remove_prefix
  // stays in range.
  text.remove_prefix(std::min(text.find_first_not_of(" \t\n"), text.size()));
  long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for long also lands here and gives 128, while 70000 parses and is capped at
  // 65535.
  if (ec != std::errc() || n <= 0) return 128;
  return n > 65535 ? 65535 : static_cast<int>(n);
}

Result<asio::ip::tcp::acceptor> Adopt(asio::io_context& io, int fd) {
  const std::string what = "socket activation: descriptor " + std::to_string(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int type = 0, listening = 0, protocol = 0;
  socklen_t ilen = sizeof type;
  const bool inet = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
                    (ss.ss_family == AF_INET || ss.ss_family == AF_INET6);
  if (!inet || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &ilen) != 0 || type != SOCK_STREAM ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &(ilen = sizeof listening)) != 0 ||
      listening == 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &(ilen = sizeof protocol)) != 0 ||
      (protocol != IPPROTO_TCP && protocol != kIPProtoMPTCP)) {
    return Error(what + " is not a listening TCP socket");
  }
  // The accept loop's own accept4 must never block, whoever else accepts from the socket.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error(what + ": " + tls::SysErrorText(errno));
  }
  asio::ip::tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) return Error(what + ": " + ec.message());
  return acceptor;
}

Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io, std::string_view address) {
  Result<HostPort> hp = splitHostPort(address);
  if (!hp.Ok()) return hp.Err();
  Result<unsigned short> port = parsePort(hp->Port);
  if (!port.Ok()) return port.Err();

  asio::ip::address addr;
  bool unspecified = hp->Host.empty();
  if (!unspecified) {
    Result<asio::ip::address> resolved = resolveHost(hp->Host);
    if (!resolved.Ok()) return resolved.Err();
    addr = *resolved;
    unspecified = addr.is_unspecified();
  }
  const asio::ip::address bound_as = addr;
  bool dual_stack = false;
  if (unspecified) {
    if (ipv6Available()) {
      addr = asio::ip::address_v6::any();
      dual_stack = true;
    } else if (hp->Host.empty()) {
      // An explicit wildcard keeps its own family when IPv6 is unavailable; the empty host has
      // none and falls back to IPv4.
      addr = asio::ip::address_v4::any();
    }
  }
  asio::ip::tcp::endpoint ep(addr, *port);
  // Shown in bind errors: the address as it will be bound, only ":port" for an empty host.
  std::string shown = hp->Host.empty() ? ":" + std::to_string(*port)
                                       : FormatEndpoint(asio::ip::tcp::endpoint(bound_as, *port));

  int backlog = BacklogFrom("/proc/sys/net/core/somaxconn");
  Result<int> fd = openSocket(ep, dual_stack, kIPProtoMPTCP, backlog);
  // Retries after a failure of any step, not just an unknown protocol. A taken port is thus tried
  // twice, and the message comes from the TCP attempt.
  if (!fd.Ok()) fd = openSocket(ep, dual_stack, IPPROTO_TCP, backlog);
  if (!fd.Ok()) return Error("listen tcp " + shown + ": " + fd.Err().Message());

  asio::ip::tcp::acceptor acceptor(io);
  std::error_code ec;
  // The acceptor owns the descriptor once assign succeeds; until then it has to be closed here.
  acceptor.assign(ep.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Error("listen tcp " + shown + ": " + ec.message());
  }
  return acceptor;
}

}  // namespace kelp::server
