#include "proxysrv/config.h"

#include <chrono>
#include <optional>

#include "platform/util/ip.h"

namespace kelp::proxysrv {

namespace {

constexpr std::string_view kDefaultPort = "80";
constexpr std::string_view kDefaultRealm = "kelp-proxy";
constexpr util::Duration kDefaultTimeout = std::chrono::seconds(10);
constexpr int kMaxIdlePerHost = 2;

// An IPv4-mapped literal binds as IPv4, like the plain IPv4 literal it equals.
asio::ip::address toAddress(const util::IP& ip) {
  if (util::IsIPv4Mapped(ip)) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{ip[12], ip[13], ip[14], ip[15]});
  }
  asio::ip::address_v6::bytes_type bytes;
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = ip[k];
  return asio::ip::address_v6(bytes);
}

}  // namespace

Error Config::Validate() const {
  if (Listen.empty() || CertFile.empty() || KeyFile.empty() || User.empty() || Pass.empty()) {
    return Error("proxysrv: listen, cert, key, user, pass are all required");
  }
  if (Result<util::Network> net = util::ParseCIDR(AllowCIDR); !net.Ok()) {
    return Error("proxysrv: allow-cidr: " + net.Err().Message());
  }
  if (!UpstreamBind.empty() && !util::ParseIP(UpstreamBind)) {
    return Error("proxysrv: upstream-bind: not an IP address");
  }
  return Error();
}

Result<std::shared_ptr<Handler>> NewHandler(Config cfg) { return NewHandler(std::move(cfg), {}); }

Result<std::shared_ptr<Handler>> NewHandler(Config cfg, const Extensions& ext) {
  if (Error err = cfg.Validate()) return err;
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
  return h;
}

}  // namespace kelp::proxysrv
