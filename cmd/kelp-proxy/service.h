#pragma once

#include <memory>

#include "proxysrv/config.h"

namespace kelp::cmd {

// Runs the TLS service for cfg with h as its only handler until SIGINT or SIGTERM, then shuts
// down gracefully (5 s at most). Returns the exit status (0); fatal failures end the process.
int Serve(const proxysrv::Config& cfg, std::shared_ptr<proxysrv::Handler> h);

}  // namespace kelp::cmd
