#include "proxysrv/config.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/util/cpu.h"
#include "platform/util/ip.h"

namespace kelp::proxysrv {

namespace {

constexpr std::string_view kDefaultPort = "80";
constexpr std::string_view kDefaultRealm = "kelp-proxy";
constexpr util::Duration kDefaultTimeout = std::chrono::seconds(10);
constexpr int kMaxIdlePerHost = 2;
// Checks waiting for a hashing thread, per thread: about a second of work at the default costs.
constexpr std::size_t kHashQueuePerThread = 16;
constexpr std::string_view kThrottleVar = "KELP_PROXY_AUTH_THROTTLE";

// A slow hash takes most of a CPU: half of the usable ones, at most four, serve a team's
// logins (the cache takes the rest) and leave the io threads the machine.
unsigned hashThreads() { return std::clamp(util::UsableCores() / 2, 1u, 4u); }

// An IPv4-mapped literal binds as IPv4, like the plain IPv4 literal it equals.
asio::ip::address toAddress(const util::IP& ip) {
  if (util::IsIPv4Mapped(ip)) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{ip[12], ip[13], ip[14], ip[15]});
  }
  asio::ip::address_v6::bytes_type bytes;
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = ip[k];
  return asio::ip::address_v6(bytes);
}

// Config::Validate, where a users file (users_file) names the people: the pair is then not
// required, and a pass beside it is one more login.
Error validate(const Config& c, bool users_file) {
  if (users_file) {
    if (c.Listen.empty() || c.CertFile.empty() || c.KeyFile.empty()) {
      return Error("proxysrv: listen, cert, key are all required");
    }
    if (!c.Pass.empty() && c.User.empty()) return Error("proxysrv: user is required with pass");
  } else if (c.Listen.empty() || c.CertFile.empty() || c.KeyFile.empty() || c.User.empty() ||
             c.Pass.empty()) {
    return Error("proxysrv: listen, cert, key, user, pass are all required");
  }
  if (Result<util::Network> net = util::ParseCIDR(c.AllowCIDR); !net.Ok()) {
    return Error("proxysrv: allow-cidr: " + net.Err().Message());
  }
  if (!c.UpstreamBind.empty() && !util::ParseIP(c.UpstreamBind)) {
    return Error("proxysrv: upstream-bind: not an IP address");
  }
  return Error();
}

}  // namespace

Error Config::Validate() const { return validate(*this, false); }

Result<std::shared_ptr<Handler>> NewHandler(Config cfg) { return NewHandler(std::move(cfg), {}); }

Result<std::shared_ptr<Handler>> NewHandler(Config cfg, const Extensions& ext) {
  if (Error err = validate(cfg, !ext.UsersFile.empty())) return err;
  Result<ThrottleLimit> brake;
  if (!ext.AuthThrottle.empty()) {
    brake = ParseThrottle(kThrottleVar, ext.AuthThrottle);
    if (!brake.Ok()) return brake.Err();
  }
  Result<util::Network> net = util::ParseCIDR(cfg.AllowCIDR);

  httpclient::ClientSettings settings;
  settings.Timeout = std::chrono::duration_cast<Clock::duration>(
      cfg.Timeout == util::Duration(0) ? kDefaultTimeout : cfg.Timeout);
  if (!cfg.UpstreamBind.empty()) settings.SourceAddr = toAddress(*util::ParseIP(cfg.UpstreamBind));
  settings.MaxIdlePerHost = kMaxIdlePerHost;
  settings.MaxConnsPerHost = ext.DestConns;

  auto h = std::make_shared<Handler>();
  h->Allow.CIDR = std::make_shared<const util::Network>(std::move(net).Value());
  h->Allow.Port = cfg.UpstreamPort.empty() ? std::string(kDefaultPort) : cfg.UpstreamPort;
  h->User = cfg.User;
  h->Pass = cfg.Pass;
  h->Realm = cfg.Realm.empty() ? std::string(kDefaultRealm) : cfg.Realm;
  h->Upstream = std::make_shared<httpclient::Client>(settings);
  if (!ext.UsersFile.empty()) {
    Result<Users> users = Users::Read(ext.UsersFile);
    if (!users.Ok()) return users.Err();
    if (users->Size() == 0 && cfg.Pass.empty()) {
      return Error("proxysrv: users file " + ext.UsersFile + ": no users");
    }
    h->People = std::make_shared<const Users>(std::move(users).Value());
    h->Checked = std::make_shared<SuccessCache>();
    const unsigned threads = hashThreads();
    // Each success goes into the cache on the hashing thread, before its waiters resume.
    h->Hashing = std::make_shared<HashPool>(threads, threads * kHashQueuePerThread,
                                            [cache = h->Checked](const LoginKey& key, bool ok) {
                                              if (ok) cache->Add(key, SuccessCache::Clock::now());
                                            });
  }
  if (brake.Ok()) h->Brake = std::make_shared<Throttle>(*brake);
  return h;
}

}  // namespace kelp::proxysrv
