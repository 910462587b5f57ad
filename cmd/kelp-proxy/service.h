#pragma once

#include <memory>

#include "cmd/kelp-proxy/accesslog.h"
#include "proxysrv/config.h"

namespace kelp::cmd {

// Runs the TLS service for cfg with h as its only handler until SIGINT or SIGTERM, then shuts
// down gracefully (5 s at most). Returns the exit status (0); fatal failures end the process.
// With log, every answered request is recorded there; SIGUSR1 reopens its file and never
// ends the process, and the stop writes what is queued (1 s at most).
// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and every thread it starts from
// now on, so that only Serve's wait takes them. Called before any thread starts (the hashing
// threads of the handler): a thread that left them unblocked would end the process on them.
void BlockServiceSignals();

int Serve(const proxysrv::Config& cfg, std::shared_ptr<proxysrv::Handler> h,
          AccessLog* log = nullptr);

}  // namespace kelp::cmd
