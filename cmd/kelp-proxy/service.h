#pragma once

#include <memory>

#include "cmd/kelp-proxy/flags.h"
#include "proxysrv/config.h"

namespace kelp::cmd {

// Runs the TLS service for s.cfg with h as its only handler, and the extensions s asks for,
// until SIGINT or SIGTERM, then shuts down gracefully (5 s at most). Returns the exit status
// (0); fatal failures end the process.
int Serve(const Startup& s, std::shared_ptr<proxysrv::Handler> h);

}  // namespace kelp::cmd
