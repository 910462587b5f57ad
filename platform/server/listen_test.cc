/*
 * Opens real sockets through Listen and checks the outcome: the error text for bad addresses, the
 * family and options for good ones, and the backlog derived from a file. Listens that should
 * succeed leave the port to the system, except where a service name fixes it, so runs do not
 * collide. The address forms need a host with IPv6 and an IPv4 entry for localhost.
 */
#include "platform/server/listen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelp::server {
namespace {

TEST(ListenTest, AddressErrors) {
  asio::io_context io;
  // Holds a port so that binding it again fails.
  auto taken = Listen(io, "127.0.0.1:0");
  ASSERT_TRUE(taken.Ok()) << taken.Err().Message();
  // Port 0 was asked for, so the real number comes from the socket. taken stays open to the end of
  // the test, which makes the last row fail at bind.
  const std::string port = std::to_string(taken->local_endpoint().port());
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1]:80:90", "listen tcp: address [::1]:80:90: too many colons in address"},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"127.0.0.1:99999999", "listen tcp: address 99999999: invalid port"},
      {"127.0.0.1:no-such-service-kelp",
       "listen tcp: lookup tcp/no-such-service-kelp: unknown port"},
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto l = Listen(io, c.address);
    ASSERT_FALSE(l.Ok());
    EXPECT_EQ(l.Err().Message(), c.want);
  }
}

TEST(ListenTest, AddressForms) {
  asio::io_context io;
  struct Case {
    std::string address;
    bool v6;  // the socket's family
    std::string note;
  };
  const Case cases[] = {
      {"127.0.0.1:0", false, "IPv4 literal"},
      {":0", true, "empty host: one dual-stack socket"},
      {"0.0.0.0:0", true, "unspecified IPv4 is dual-stack too"},
      {"[::]:0", true, "unspecified IPv6"},
      {"[::1]:0", true, "IPv6 loopback"},
      {"localhost:0", false, "host name: its first IPv4 address"},
      {"127.0.0.1:", false, "empty port: the system chooses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    auto l = Listen(io, c.address);
    ASSERT_TRUE(l.Ok()) << l.Err().Message();
    auto ep = l->local_endpoint();
    EXPECT_EQ(ep.address().is_v6(), c.v6);
    EXPECT_NE(ep.port(), 0);
    asio::socket_base::reuse_address reuse;
    l->get_option(reuse);
    EXPECT_TRUE(reuse.value());
    // "[::1]" is IPv6 but a specific address, so dual-stack behaviour is expected of the wildcard
    // alone.
    if (c.v6 && ep.address().is_unspecified()) {
      asio::ip::v6_only v6only;
      l->get_option(v6only);
      EXPECT_FALSE(v6only.value());
      // An IPv4 client reaches the dual-stack socket.
      asio::ip::tcp::socket client(io);
      std::error_code ec;
      // Succeeds without an accept call, as the kernel completes the handshake for a listening
      // socket by itself.
      client.connect({asio::ip::make_address("127.0.0.1"), ep.port()}, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
  }
}

TEST(ListenTest, ServiceNameAsPort) {
  asio::io_context io;
  // A service name resolves through the system table; its port may be privileged or taken, so
  // only the resolution is checked: the error, if any, is about binding that port.
  auto l = Listen(io, "127.0.0.1:http-alt");
  if (l.Ok()) {
    EXPECT_EQ(l->local_endpoint().port(), 8080);
  } else {
    // rfind from position 0 is a prefix test; the system's reason after it may differ.
    EXPECT_EQ(l.Err().Message().rfind("listen tcp 127.0.0.1:8080: bind: ", 0), 0u)
        << l.Err().Message();
  }
}

TEST(ListenTest, BacklogFromFile) {
  const auto dir = std::filesystem::temp_directory_path();
  struct Case {
    std::string content;
    int want;
  };
  // The blank before 512 is skipped, "-5" parses but is not positive, and the last number does not
  // fit a long, so it gives 128 rather than the cap.
  const Case cases[] = {
      {"4096\n", 4096}, {" 512", 512}, {"70000\n", 65535}, {"0\n", 128},
      {"-5\n", 128},    {"junk", 128}, {"", 128},          {"99999999999999999999999\n", 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto path = dir / "kelp-somaxconn-test";
    // The temporary stream is destroyed at the end of this statement, so the content is in the
    // file before BacklogFrom reads it.
    std::ofstream(path) << c.content;
    EXPECT_EQ(BacklogFrom(path.string()), c.want);
    std::filesystem::remove(path);
  }
  EXPECT_EQ(BacklogFrom("/nonexistent/somaxconn"), 128);
}

}  // namespace
}  // namespace kelp::server
