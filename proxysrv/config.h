#pragma once

#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/httpclient/client.h"
#include "platform/util/duration.h"
#include "platform/util/error.h"
#include "proxysrv/allow.h"
#include "proxysrv/logins.h"
#include "proxysrv/throttle.h"
#include "proxysrv/users.h"

namespace kelp::proxysrv {

// The proxy's settings, passed by value; text fields are used exactly as supplied.
struct Config {
  std::string Listen;
  std::string CertFile;
  std::string KeyFile;
  std::string User;
  std::string Pass;
  std::string AllowCIDR;
  std::string UpstreamPort;
  std::string UpstreamBind;
  std::string Realm;
  util::Duration Timeout{0};

  // The first failing check's "proxysrv: ..." text, or no error.
  Error Validate() const;
};

// Settings beyond the record, each switched on by its own KELP_PROXY_* variable; the defaults
// leave the proxy as without them.
struct Extensions {
  // Connections per destination at once (KELP_PROXY_DEST_CONNS); 0: no limit.
  int DestConns = 0;
  // A file of "name:hash" lines, one login per person (KELP_PROXY_USERS_FILE); empty: the
  // User/Pass pair alone. With it, User and Pass are not required.
  std::string UsersFile{};
  // "N/DURATION" failed logins per client address (KELP_PROXY_AUTH_THROTTLE); empty: no brake.
  std::string AuthThrottle{};
};

// The one request handler, built by NewHandler and never changed afterwards.
struct Handler : http::Handler {
  Allowlist Allow;
  std::string User;
  std::string Pass;
  std::string Realm;
  std::shared_ptr<httpclient::Client> Upstream;
  // Set with a users file: its people, the logins checked lately and the hashing threads. Pass
  // empty then means the User/Pass pair is not accepted.
  std::shared_ptr<const Users> People;
  std::shared_ptr<SuccessCache> Checked;
  std::shared_ptr<HashPool> Hashing;
  // Set with the brake on guessing.
  std::shared_ptr<Throttle> Brake;

  // Requests answered 429 so far.
  uint64_t AuthThrottled() const { return Brake ? Brake->RefusedCount() : 0; }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
};

// Validates cfg and builds the Handler with the defaults applied to it (never to cfg).
Result<std::shared_ptr<Handler>> NewHandler(Config cfg);
// The same with the extensions' settings.
Result<std::shared_ptr<Handler>> NewHandler(Config cfg, const Extensions& ext);

}  // namespace kelp::proxysrv
