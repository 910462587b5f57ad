#include "cmd/kelp-proxy/flags.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/util/quote.h"

extern char** environ;

namespace kelp::cmd {

Environ::Environ(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // Splits at the first '=', so a value may contain more of them: "KELP_PROXY_PASS=p=w" gives
    // "p=w". Entries without any '=' are dropped.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars_.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // keeps the first entry
  }
}

Environ Environ::FromProcess() {
  std::vector<std::string> entries;
  for (char** p = ::environ; p != nullptr && *p != nullptr; ++p) entries.emplace_back(*p);
  return Environ(entries);
}

std::optional<std::string> Environ::Lookup(std::string_view name) const {
  // The map's std::less<> comparator allows searching by string_view without building a temporary
  // string.
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::string env(const Environ& e, std::string_view name, std::string_view fallback) {
  std::optional<std::string> v = e.Lookup(name);
  if (!v || v->empty()) return std::string(fallback);
  return *v;
}

Result<util::Duration> envDur(const Environ& e, std::string_view name, util::Duration fallback) {
  std::optional<std::string> v = e.Lookup(name);
  if (!v || v->empty()) return fallback;
  Result<util::Duration> d = util::ParseDuration(*v);
  if (!d.Ok()) {
    return Error("kelp-proxy: " + std::string(name) + "=" + util::Quote(*v) + ": " +
                 d.Err().Message());
  }
  return d;
}

Result<int> envCount(const Environ& e, std::string_view name, int max) {
  std::optional<std::string> v = e.Lookup(name);
  if (!v || v->empty()) return 0;
  long n = 0;
  bool ok = v->size() <= 9 && std::all_of(v->begin(), v->end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (ok) n = std::stol(*v);
  if (!ok || n < 1 || n > max) {
    return Error("kelp-proxy: " + std::string(name) + "=" + util::Quote(*v) +
                 ": not a whole number from 1 to " + std::to_string(max));
  }
  return static_cast<int>(n);
}

namespace {

// One registered option; exactly one of text and dur is set.
struct Flag {
  std::string name;
  std::string usage;
  // Points into the Config being filled, as dur does, so that record must stay in place until
  // parsing is done.
  std::string* text = nullptr;
  util::Duration* dur = nullptr;
  std::string recorded;  // the field's value in text form at registration
  bool show_default = true;
};

// The command-line option parser: single or double dash, "name=value" or "name value".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Call this after the field has its environment or fallback value, because that value is copied
  // here as the default to list. With KELP_PROXY_USER=bob, "-user carol -h" still lists "bob".
  void Text(std::string name, std::string usage, std::string* field, bool show_default = true) {
    flags_.push_back(Flag{.name = std::move(name),
                          .usage = std::move(usage),
                          .text = field,
                          .recorded = *field,
                          .show_default = show_default});
  }
  void Dur(std::string name, std::string usage, util::Duration* field) {
    // A zero duration is listed without a default, matching how empty text is treated in Usage.
    flags_.push_back(Flag{.name = std::move(name),
                          .usage = std::move(usage),
                          .dur = field,
                          .recorded = util::FormatDuration(*field),
                          .show_default = field->count() != 0});
  }

  // The help listing: the options in byte order of their names.
  std::string Usage() const {
    // Sorts pointers, which leaves flags_ in registration order.
    std::vector<const Flag*> sorted;
    for (const Flag& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out = "Usage of " + program_ + ":\n";
    for (const Flag* f : sorted) {
      out += "  -" + f->name + (f->dur ? " duration" : " string") + "\n    \t" + f->usage;
      if (f->show_default && f->dur) {
        out += " (default " + f->recorded + ")";
      } else if (f->show_default && !f->recorded.empty()) {
        out += " (default " + util::Quote(f->recorded) + ")";
      }
      out += "\n";
    }
    return out;
  }

  // Parses args; on a help request or failure fills out with the exit status and text.
  bool Parse(const std::vector<std::string>& args, std::size_t first, Startup& out) {
    // The loop header has no increment: the body advances i by one for "-name=value" and by two
    // for "-name value".
    for (std::size_t i = first; i < args.size();) {
      const std::string& arg = args[i];
      // The first argument that is not an option ends parsing successfully, and everything after
      // it is ignored. This covers "", "-" and plain words: in "-listen :8443 serve -user bob" the
      // user stays unchanged.
      if (arg.size() < 2 || arg[0] != '-') return true;
      if (arg == "--") return true;
      std::string_view rest(arg);
      rest.remove_prefix(arg[1] == '-' ? 2 : 1);
      // Runs after one or two dashes are removed, so "---listen" leaves "-listen" and is refused,
      // as are "-=x" and "--=x".
      if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
        return fail(out, "bad flag syntax: " + arg);
      }
      ++i;
      std::string name(rest);
      std::optional<std::string> value;
      // Just the first '=' separates, so "-listen=[::]:8443=x" sets "[::]:8443=x". "-user=" gives
      // an empty value, which differs from no value at all.
      if (const std::size_t eq = rest.find('='); eq != std::string_view::npos) {
        name = std::string(rest.substr(0, eq));
        value = std::string(rest.substr(eq + 1));
      }
      Flag* flag = nullptr;
      for (Flag& f : flags_) {
        if (f.name == name) flag = &f;
      }
      if (flag == nullptr) {
        // Help is recognised only after the lookup fails, so a registered option named "h" or
        // "help" would take precedence. Any value given, as in "-help=x", is ignored.
        if (name == "h" || name == "help") {
          out.outcome = Startup::Outcome::kExit;
          out.status = 0;
          out.text = Usage();
          return false;
        }
        return fail(out, "flag provided but not defined: -" + name);
      }
      if (!value) {
        if (i >= args.size()) return fail(out, "flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, so "-user -pass" sets the user to
        // "-pass".
        value = args[i++];
      }
      if (flag->text) {
        *flag->text = *value;
      } else {
        Result<util::Duration> d = util::ParseDuration(*value);
        if (!d.Ok()) {
          return fail(
              out, "invalid value " + util::Quote(*value) + " for flag -" + name + ": parse error");
        }
        *flag->dur = *d;
      }
    }
    return true;
  }

 private:
  // Always returns false, so Parse can report an error and leave in one statement.
  bool fail(Startup& out, const std::string& message) {
    out.outcome = Startup::Outcome::kExit;
    out.status = 2;
    out.text = message + "\n" + Usage();
    return false;
  }

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace

Startup ReadStartup(const std::vector<std::string>& args, const Environ& e) {
  Startup s;
  proxysrv::Config& c = s.cfg;
  // Without an invocation name there is nothing to parse and no name to list.
  FlagSet flags(args.empty() ? "kelp-proxy" : args[0]);

  c.Listen = env(e, "KELP_PROXY_LISTEN", "");
  flags.Text("listen", "bind address, e.g. [2a09:...::2]:8443", &c.Listen);
  c.CertFile = env(e, "KELP_PROXY_CERT", "");
  flags.Text("cert", "TLS certificate PEM (certmonger-issued)", &c.CertFile);
  c.KeyFile = env(e, "KELP_PROXY_KEY", "");
  flags.Text("key", "TLS private key PEM", &c.KeyFile);
  c.User = env(e, "KELP_PROXY_USER", "op");
  flags.Text("user", "Basic proxy-auth user", &c.User);
  // The password is never shown in the listing, whatever the environment holds.
  c.Pass = e.Lookup("KELP_PROXY_PASS").value_or("");
  flags.Text("pass", "Basic proxy-auth password", &c.Pass, /*show_default=*/false);
  c.AllowCIDR = env(e, "KELP_PROXY_ALLOW_CIDR", "172.24.0.0/14");
  flags.Text("allow-cidr", "permitted destination network", &c.AllowCIDR);
  c.UpstreamPort = env(e, "KELP_PROXY_UPSTREAM_PORT", "80");
  flags.Text("upstream-port", "permitted destination port", &c.UpstreamPort);
  c.UpstreamBind = env(e, "KELP_PROXY_UPSTREAM_BIND", "");
  flags.Text("upstream-bind",
             "local source IP for switch-bound connections (e.g. the mgmt gateway)",
             &c.UpstreamBind);
  Result<util::Duration> timeout = envDur(e, "KELP_PROXY_TIMEOUT", std::chrono::seconds(10));
  if (!timeout.Ok()) {
    s.outcome = Startup::Outcome::kFatal;
    s.status = 1;
    s.text = timeout.Err().Message();
    return s;
  }
  c.Timeout = *timeout;
  flags.Dur("timeout", "upstream request timeout", &c.Timeout);
  // Extensions: variables only, no option, so the listing stays as it is. The users file is
  // read by NewHandler, never for a help request.
  s.ext.UsersFile = env(e, "KELP_PROXY_USERS_FILE", "");
  s.ext.AuthThrottle = env(e, "KELP_PROXY_AUTH_THROTTLE", "");

  // A destination can hold no more connections from one source address than it has ports.
  Result<int> dest_conns = envCount(e, "KELP_PROXY_DEST_CONNS", 65535);
  if (!dest_conns.Ok()) {
    s.outcome = Startup::Outcome::kFatal;
    s.status = 1;
    s.text = dest_conns.Err().Message();
    return s;
  }
  s.ext.DestConns = *dest_conns;

  s.MetricsListen = env(e, "KELP_PROXY_METRICS_LISTEN", "");
  const std::string check = env(e, "KELP_PROXY_CHECK_CERT", "");
  if (!check.empty() && check != "1") {
    s.outcome = Startup::Outcome::kFatal;
    s.status = 1;
    s.text = "kelp-proxy: KELP_PROXY_CHECK_CERT=" + util::Quote(check) + ": want 1 or nothing";
    return s;
  }
  s.CheckCert = check == "1";

  flags.Parse(args, 1, s);
  return s;
}

}  // namespace kelp::cmd
