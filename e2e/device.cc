#include "e2e/device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace kelp::e2e {

namespace {

// One accepted connection: what it sent so far and when its request was complete.
struct Conn {
  std::string In;
  std::size_t HeadEnd = 0;  // end of a complete request head; 0 while incomplete
  std::size_t BodyLen = 0;
  std::string Target;
  uint64_t Seq = 0;  // order of completion, for serving the oldest first
  bool Eof = false;
  bool Ready() const { return HeadEnd > 0 && (Eof || In.size() >= HeadEnd + BodyLen); }
};

// Connections the kernel completed that wait in the listen queue.
int queued(int listen_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return static_cast<int>(info.tcpi_unacked);
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The request's target and the length of its body by Content-Length (no other framing).
std::string targetOf(const std::string& head, std::size_t* body_len) {
  *body_len = 0;
  std::size_t sp = head.find(' ');
  std::size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
  std::string target = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
  for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
       at = head.find("\r\n", at + 2)) {
    constexpr std::string_view kLength = "content-length:";
    std::string line = head.substr(at + 2, kLength.size());
    for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (line == kLength) *body_len = std::strtoul(head.c_str() + at + 2 + kLength.size(), nullptr, 10);
  }
  return target;
}

}  // namespace

std::string Device::Body(const std::string& target, std::string* content_type) {
  *content_type = "text/plain";
  if (target == "/page") {
    *content_type = "text/html";
    std::string b = "<!doctype html><html><head><title>switch</title>\n";
    for (int i = 0; i < kPageAssets; ++i) {
      b += "<script async src=\"/a/" + std::to_string(i) + ".js\"></script>\n";
    }
    return b + "</head><body><p>port status</p></body></html>\n";
  }
  if (target.rfind("/a/", 0) == 0) {
    *content_type = "application/javascript";
    const int n = std::atoi(target.c_str() + 3);
    const std::size_t size = 5000 + static_cast<std::size_t>(n % kPageAssets) * 45000 / 39;
    std::string b = "window.assetsLoaded = (window.assetsLoaded || 0) + 1;\n/*";
    while (b.size() + 3 < size) b.push_back(static_cast<char>('a' + b.size() % 26));
    return b + "*/\n";
  }
  if (target.rfind("/s/", 0) == 0) {
    std::string b(std::strtoul(target.c_str() + 3, nullptr, 10), 'x');
    if (!b.empty()) b.back() = '\n';
    return b;
  }
  return "ok\n";
}

Device::Device(const Options& opts) : opts_(opts) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(opts_.Port));
  ::inet_pton(AF_INET, opts_.Addr.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, opts_.Backlog) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

Device::~Device() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Device::Authority() const { return opts_.Addr + ":" + std::to_string(port_); }

std::vector<std::string> Device::Answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

std::size_t Device::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int Device::PeakConnections() const {
  std::lock_guard lock(mu_);
  return peak_;
}

int Device::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool Device::WaitAnswered(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return answered_.size() >= n; });
}

void Device::run() {
  std::map<int, Conn> conns;
  uint64_t seq = 0;
  auto parse = [&](Conn& c) {
    std::size_t end = c.In.find("\r\n\r\n");
    if (end == std::string::npos) return;
    c.HeadEnd = end + 4;
    c.Target = targetOf(c.In.substr(0, c.HeadEnd), &c.BodyLen);
    c.Seq = ++seq;
    std::lock_guard lock(mu_);
    ++requests_;
  };
  auto notePeak = [&] {
    const int now = static_cast<int>(conns.size()) + queued(listen_fd_);
    std::lock_guard lock(mu_);
    peak_ = std::max(peak_, now);
  };
  auto close = [&](int fd) {
    ::close(fd);
    conns.erase(fd);
  };
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (auto& [fd, c] : conns) {
      if (!c.Eof) fds.push_back({fd, POLLIN, 0});
    }
    const bool ready =
        std::any_of(conns.begin(), conns.end(), [](const auto& kv) { return kv.second.Ready(); });
    if ((::poll(fds.data(), fds.size(), ready ? 0 : 1000) < 0 && errno != EINTR) ||
        fds[0].revents) {
      for (auto& kv : conns) ::close(kv.first);
      return;
    }
    notePeak();
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      conns[fd];
      std::lock_guard lock(mu_);
      ++accepted_;
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Conn& c = conns[fds[i].fd];
      char buf[16384];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        c.Eof = true;
        if (c.HeadEnd == 0) close(fds[i].fd);
        continue;
      }
      c.In.append(buf, static_cast<std::size_t>(n));
      if (c.HeadEnd == 0) parse(c);
    }
    // One request at a time, the oldest first; the device does nothing else meanwhile.
    auto next = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (it->second.Ready() && (next == conns.end() || it->second.Seq < next->second.Seq)) {
        next = it;
      }
    }
    if (next == conns.end()) continue;
    const int fd = next->first;
    Conn& c = next->second;
    const std::string target = c.Target;
    std::this_thread::sleep_for(opts_.PerAnswer);
    std::string type;
    const std::string body = Body(target, &type);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (opts_.CloseEach) answer += "Connection: close\r\n";
    answer += "\r\n" + body;
    const bool sent = sendAll(fd, answer);
    {
      std::lock_guard lock(mu_);
      answered_.push_back(target);
    }
    cv_.notify_all();
    c.In.erase(0, std::min(c.In.size(), c.HeadEnd + c.BodyLen));
    c.HeadEnd = 0;
    if (!sent || opts_.CloseEach || c.Eof) {
      close(fd);
      continue;
    }
    parse(c);
  }
}

}  // namespace kelp::e2e
