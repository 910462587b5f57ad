#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/duration.h"
#include "platform/util/error.h"
#include "proxysrv/config.h"

namespace kelp::cmd {

// The environment the process was started with. Entries are "NAME=value"; when a name occurs
// more than once, its first entry counts.
class Environ {
 public:
  Environ() = default;
  explicit Environ(const std::vector<std::string>& entries);
  static Environ FromProcess();

  // The value of name, or nullopt when it is not set.
  std::optional<std::string> Lookup(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The value of name when set and not empty, otherwise fallback.
std::string env(const Environ& e, std::string_view name, std::string_view fallback);

// fallback when name is unset or empty, otherwise its value as a duration. A value that does
// not parse gives the fatal message "kelp-proxy: NAME=\"value\": <parser message>" as error;
// the caller logs it and exits with status 1.
Result<util::Duration> envDur(const Environ& e, std::string_view name, util::Duration fallback);

// 0 when name is unset or empty, otherwise its value as a whole number from 1 to max. Any
// other value gives the fatal message "kelp-proxy: NAME=\"value\": not a whole number from 1
// to max" as error.
Result<int> envCount(const Environ& e, std::string_view name, int max);

// What start-up made of the environment and the command line.
struct Startup {
  enum class Outcome { kRun, kExit, kFatal };
  Outcome outcome = Outcome::kRun;
  int status = 0;        // kExit: 0 after a help request, 2 after a command-line error
  std::string text;      // kExit: written to standard error as is; kFatal: the log message
  proxysrv::Config cfg;  // kRun: the filled record (Realm left empty)
  proxysrv::Extensions ext;  // kRun: from the extensions' variables
  // The service's extensions, from the environment only. KELP_PROXY_METRICS_LISTEN: the
  // metrics listener's host:port; empty: none.
  std::string MetricsListen;
  // KELP_PROXY_CHECK_CERT=1: only load the certificate and key, report, and exit.
  bool CheckCert = false;
};

// Reads the nine options' variables and the extensions' from e, then parses args (args[0] is
// the invocation name; an empty vector parses nothing). Does no I/O and never exits.
Startup ReadStartup(const std::vector<std::string>& args, const Environ& e);

}  // namespace kelp::cmd
