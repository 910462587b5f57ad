#pragma once

#include <memory>

#include "cmd/kelp-proxy/flags.h"
#include "proxysrv/config.h"

namespace kelp::cmd {

// Runs the TLS service for s.cfg with h as its only handler, and the extensions s asks for,
// until SIGINT or SIGTERM, then shuts down gracefully (5 s at most). Returns the exit status
// (0); fatal failures end the process.
int Serve(const Startup& s, std::shared_ptr<proxysrv::Handler> h);

// Loads cfg's certificate and key as the start does, without listening: 0 and a log line
// when they load and match, else the fatal line "kelp-proxy: check: <error>" (status 1).
int CheckCert(const proxysrv::Config& cfg);

}  // namespace kelp::cmd
