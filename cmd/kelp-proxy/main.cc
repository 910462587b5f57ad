#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "cmd/kelp-proxy/flags.h"
#include "cmd/kelp-proxy/service.h"
#include "platform/util/log.h"
#include "proxysrv/config.h"

namespace {

void writeStderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the text, as stderr is the only place it could go.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using kelp::cmd::Startup;
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);

  const kelp::cmd::Environ env = kelp::cmd::Environ::FromProcess();
  Startup s = kelp::cmd::ReadStartup(args, env);
  switch (s.outcome) {
    case Startup::Outcome::kFatal:
      kelp::util::Fatal(s.text);
    case Startup::Outcome::kExit:
      writeStderr(s.text);
      return s.status;
    case Startup::Outcome::kRun:
      break;
  }

  kelp::cmd::BlockServiceSignals();
  kelp::Result<std::shared_ptr<kelp::proxysrv::Handler>> h = kelp::proxysrv::NewHandler(s.cfg, s.ext);
  if (!h.Ok()) kelp::util::Fatal("kelp-proxy: " + h.Err().Message());
  if (s.CheckCert) return kelp::cmd::CheckCert(s.cfg);

  // Never destroyed: its writer may still be on its way when the process ends.
  static kelp::cmd::AccessLog* log = nullptr;
  const std::string log_to = kelp::cmd::env(env, "KELP_PROXY_ACCESS_LOG", "");
  if (!log_to.empty()) {
    auto opened = kelp::cmd::AccessLog::Open(log_to);
    if (!opened.Ok()) kelp::util::Fatal("kelp-proxy: access log: " + opened.Err().Message());
    log = std::move(opened).Value().release();
  }
  return kelp::cmd::Serve(s, std::move(h).Value(), log);
}
