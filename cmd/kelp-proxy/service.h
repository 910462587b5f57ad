#pragma once

#include <memory>

#include "cmd/kelp-proxy/accesslog.h"
#include "cmd/kelp-proxy/flags.h"
#include "proxysrv/config.h"

namespace kelp::cmd {

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and every thread it starts from
// now on, so that only Serve's wait takes them. Called before any thread starts (the hashing
// threads of the handler): a thread that left them unblocked would end the process on them.
void BlockServiceSignals();

// Runs the TLS service for s.cfg with h as its only handler, and the extensions s asks for,
// until SIGINT or SIGTERM, then shuts down gracefully (5 s at most). Returns the exit status
// (0); fatal failures end the process. With log, every answered request is recorded there;
// SIGUSR1 reopens its file and never ends the process, and the stop writes what is queued
// (1 s at most).
int Serve(const Startup& s, std::shared_ptr<proxysrv::Handler> h, AccessLog* log = nullptr);

// Loads cfg's certificate and key as the start does, without listening: 0 and a log line
// when they load and match, else the fatal line "kelp-proxy: check: <error>" (status 1).
int CheckCert(const proxysrv::Config& cfg);

}  // namespace kelp::cmd
