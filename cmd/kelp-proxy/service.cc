#include "cmd/kelp-proxy/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "asio.hpp"
#include "cmd/kelp-proxy/memory.h"
#include "platform/server/listen.h"
#include "platform/server/server.h"
#include "platform/tls/context.h"
#include "platform/util/async.h"
#include "platform/util/cpu.h"
#include "platform/util/log.h"

namespace kelp::cmd {

namespace {

// Everything the serving and io threads use. Never destroyed: the process ends while
// abandoned connections may still refer to it.
struct Service {
  Service(const proxysrv::Config& c, std::shared_ptr<proxysrv::Handler> h, unsigned threads,
          http::RequestObserver* observer)
      : cfg(c),
        handler(std::move(h)),
        io(static_cast<int>(threads)),
        srv(io, *handler, serverSettings(threads, observer)) {}
  static server::ServerSettings serverSettings(unsigned threads,
                                               http::RequestObserver* observer) {
    server::ServerSettings s;
    s.OneIoThread = threads == 1;
    s.Observer = observer;
    return s;
  }
  proxysrv::Config cfg;
  std::shared_ptr<proxysrv::Handler> handler;
  asio::io_context io;
  server::Server srv;
};

// Keeps a timer due within the next second in the reactor's queue for the life of the process.
// The reactor re-arms its timer descriptor (a system call) whenever a new timer becomes the
// earliest; with this one always earlier, the per-request time limits (5 s and longer) never
// are, so at low load arming them costs no system call. One wake-up a second is its price.
asio::awaitable<void> timerAnchor() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::seconds(1));
    co_await t.async_wait(use_result);
  }
}

// Lets thousands of connections fit.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void serving(Service* s) {
  util::Log("kelp-proxy: listening on " + s->cfg.Listen + ", allow=" + s->cfg.AllowCIDR);
  if (s->srv.ShuttingDown()) return;
  Result<asio::ip::tcp::acceptor> listener = server::Listen(s->io, s->cfg.Listen);
  if (!listener.Ok()) util::Fatal("kelp-proxy: serve: " + listener.Err().Message());
  auto ctx = tls::NewServerContext(s->cfg.CertFile, s->cfg.KeyFile);
  if (!ctx.Ok()) util::Fatal("kelp-proxy: serve: " + ctx.Err().Message());
  if (Error err = s->srv.Serve(std::move(*listener), std::move(*ctx))) {
    util::Fatal("kelp-proxy: serve: " + err.Message());
  }
}

// Blocked in every thread, so they stay pending until sigwait takes one: the first stop
// signal starts the shutdown, later ones wait unseen and change nothing. SIGUSR1 (logrotate's
// "reopen") is taken the same way, so it never ends the process.
sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void BlockServiceSignals() {
  const sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Serve(const proxysrv::Config& cfg, std::shared_ptr<proxysrv::Handler> h, AccessLog* log) {
  raiseOpenFileLimit();

  const sigset_t stop_signals = serviceSignals();
  BlockServiceSignals();
  if (log) log->Start();

  static Service* service = nullptr;  // reachable to the end of the process
  // One io thread per core the process may run on. A process confined to one core gains
  // nothing from a second thread but the hand-offs between the two: every wake-up of the other
  // thread costs system calls on the core they share.
  const unsigned n = util::UsableCores();
  service = new Service(cfg, std::move(h), n, log);
  Service* s = service;

  auto work = asio::make_work_guard(s->io);
  std::vector<std::thread> io_threads;
  asio::co_spawn(s->io, timerAnchor(), asio::detached);
  for (unsigned i = 0; i < n; ++i) io_threads.emplace_back([s] { s->io.run(); });
  // Joined after the shutdown when it has ended, so the process never exits while that thread
  // is still tearing down (its TLS library state would be reported as leaked).
  auto serving_done = std::make_shared<std::promise<void>>();
  std::future<void> serving_ended = serving_done->get_future();
  std::thread serving_thread([s, serving_done] {
    serving(s);
    serving_done->set_value();
  });

  // Waits for a stop signal. Meanwhile, here and not on an io thread, the memory a burst has
  // freed goes back to the system once the process has become quiet.
  TrimPolicy trim;
  const timespec tick{1, 0};
  for (;;) {
    const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig == SIGUSR1) {
      if (log) log->Reopen();
      continue;
    }
    if (sig >= 0) break;
    if (errno == EAGAIN && trim.Tick(ProcessCPU())) TrimHeap();
  }
  s->srv.Shutdown(std::chrono::seconds(5));
  if (serving_ended.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    serving_thread.join();
  } else {
    serving_thread.detach();
  }

  // Connections still active are abandoned; the io threads stop before the process ends so
  // nothing runs while it tears down.
  s->io.stop();
  for (std::thread& t : io_threads) t.join();
  if (log && !log->Stop(std::chrono::seconds(1))) log->Abandon();
  return 0;
}

}  // namespace kelp::cmd
