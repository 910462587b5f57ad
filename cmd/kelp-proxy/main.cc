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
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using kelp::cmd::Startup;
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);

  Startup s = kelp::cmd::ReadStartup(args, kelp::cmd::Environ::FromProcess());
  switch (s.outcome) {
    case Startup::Outcome::kFatal:
      kelp::util::Fatal(s.text);
    case Startup::Outcome::kExit:
      writeStderr(s.text);
      return s.status;
    case Startup::Outcome::kRun:
      break;
  }

  kelp::Result<std::shared_ptr<kelp::proxysrv::Handler>> h = kelp::proxysrv::NewHandler(s.cfg, s.ext);
  if (!h.Ok()) kelp::util::Fatal("kelp-proxy: " + h.Err().Message());
  if (s.CheckCert) return kelp::cmd::CheckCert(s.cfg);
  return kelp::cmd::Serve(s, std::move(h).Value());
}
