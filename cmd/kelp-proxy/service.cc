#include "cmd/kelp-proxy/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "asio.hpp"
#include "cmd/kelp-proxy/memory.h"
#include "cmd/kelp-proxy/systemd.h"
#include "platform/metrics/listener.h"
#include "platform/metrics/metrics.h"
#include "platform/server/listen.h"
#include "platform/server/server.h"
#include "platform/tls/context.h"
#include "platform/util/async.h"
#include "platform/util/counters.h"
#include "platform/util/cpu.h"
#include "platform/util/log.h"

namespace kelp::cmd {

namespace {

constexpr std::string_view kVersion = KELP_VERSION;

// The request observers that are on: the access log, the metrics, both or neither. One() is
// what the server is given: null when neither is on, so requests build no record.
class Observers final : public http::RequestObserver {
 public:
  Observers(http::RequestObserver* a, http::RequestObserver* b) : a_(a), b_(b) {}
  http::RequestObserver* One() {
    if (a_ && b_) return this;
    return a_ ? a_ : b_;
  }
  void RequestDone(const http::RequestRecord& r) override {
    a_->RequestDone(r);
    b_->RequestDone(r);
  }

 private:
  http::RequestObserver* a_;
  http::RequestObserver* b_;
};

// Everything the serving and io threads use. Never destroyed: the process ends while
// abandoned connections may still refer to it.
struct Service {
  Service(const Startup& st, std::shared_ptr<proxysrv::Handler> h, unsigned threads,
          int handed_fd, AccessLog* log)
      : cfg(st.cfg),
        handler(std::move(h)),
        handed(handed_fd),
        metrics(st.MetricsListen.empty() ? nullptr : new metrics::RequestMetrics),
        log(log),
        observers(log, metrics.get()),
        io(static_cast<int>(threads)),
        srv(io, *handler, serverSettings(threads, handed_fd >= 0, observers.One())) {}
  static server::ServerSettings serverSettings(unsigned threads, bool handed,
                                               http::RequestObserver* observer) {
    server::ServerSettings s;
    s.OneIoThread = threads == 1;
    s.LeaveQueued = handed;
    s.Observer = observer;
    return s;
  }
  // The metrics text at a scrape, on the metrics listener's thread.
  std::string scrape() const {
    metrics::Facts f;
    f.Counters = util::SumCounters();
    f.Process = metrics::ReadProcess();
    const int64_t not_after = cert_not_after.load(std::memory_order_acquire);
    if (not_after != kNoCert) f.CertNotAfter = not_after;
    f.Version = kVersion;
    if (log) f.AccessLogDropped = log->Dropped();
    if (handler->Brake) f.AuthThrottled = handler->AuthThrottled();
    return metrics->Text(f);
  }
  static constexpr int64_t kNoCert = INT64_MIN;

  proxysrv::Config cfg;
  std::shared_ptr<proxysrv::Handler> handler;
  int handed;  // the listening socket from the service manager, or -1
  std::unique_ptr<metrics::RequestMetrics> metrics;  // null: no metrics
  std::unique_ptr<metrics::Listener> metrics_listener;
  AccessLog* log;  // null: no access log
  Observers observers;
  // Ready once the listener is open and the certificate loaded, stopping from the start of a
  // stop, never ready again after that.
  enum Phase { kStarting, kReady, kStopping };
  std::atomic<int> phase{kStarting};
  std::atomic<int64_t> cert_not_after{kNoCert};
  asio::io_context io;
  server::Server srv;
};

// The served certificate's notAfter in seconds since the epoch, or Service::kNoCert.
int64_t notAfter(asio::ssl::context& ctx) {
  const X509* cert = SSL_CTX_get0_certificate(ctx.native_handle());
  std::tm tm{};
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    return Service::kNoCert;
  }
  return static_cast<int64_t>(timegm(&tm));
}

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
  Result<asio::ip::tcp::acceptor> listener = s->handed >= 0 ? server::Adopt(s->io, s->handed)
                                                            : server::Listen(s->io, s->cfg.Listen);
  if (!listener.Ok()) util::Fatal("kelp-proxy: serve: " + listener.Err().Message());
  auto ctx = tls::NewServerContext(s->cfg.CertFile, s->cfg.KeyFile);
  if (!ctx.Ok()) util::Fatal("kelp-proxy: serve: " + ctx.Err().Message());
  s->cert_not_after.store(notAfter(**ctx), std::memory_order_release);
  // Connections already wait in the listener's queue; they are served as soon as the accept
  // loop starts below. A stop that began meanwhile keeps it unready.
  int starting = Service::kStarting;
  if (s->phase.compare_exchange_strong(starting, Service::kReady)) Notify("READY=1");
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

int CheckCert(const proxysrv::Config& cfg) {
  auto ctx = tls::NewServerContext(cfg.CertFile, cfg.KeyFile);
  if (!ctx.Ok()) util::Fatal("kelp-proxy: check: " + ctx.Err().Message());
  util::Log("kelp-proxy: check: " + cfg.CertFile + " and " + cfg.KeyFile + " load and match");
  return 0;
}

void BlockServiceSignals() {
  const sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Serve(const Startup& st, std::shared_ptr<proxysrv::Handler> h, AccessLog* log) {
  raiseOpenFileLimit();
  // Read before any other thread starts: it takes its variables out of the environment.
  Result<int> handed = HandedSocket();
  if (!handed.Ok()) util::Fatal("kelp-proxy: serve: " + handed.Err().Message());

  const sigset_t stop_signals = serviceSignals();
  BlockServiceSignals();
  if (log) log->Start();

  static Service* service = nullptr;  // reachable to the end of the process
  // One io thread per core the process may run on. A process confined to one core gains
  // nothing from a second thread but the hand-offs between the two: every wake-up of the other
  // thread costs system calls on the core they share.
  const unsigned n = util::UsableCores();
  service = new Service(st, std::move(h), n, *handed, log);
  Service* s = service;
  if (s->metrics) {
    s->metrics_listener = std::make_unique<metrics::Listener>(
        [s] { return s->scrape(); }, [s] { return s->phase.load() == Service::kReady; });
    if (Error err = s->metrics_listener->Start(st.MetricsListen)) {
      util::Fatal("kelp-proxy: metrics: " + err.Message());
    }
  }

  auto work = asio::make_work_guard(s->io);
  std::vector<std::thread> io_threads;
  asio::co_spawn(s->io, timerAnchor(), asio::detached);
  for (unsigned i = 0; i < n; ++i) io_threads.emplace_back([s] { s->io.run(); });
  Watchdog watchdog(s->io, n);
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
  s->phase = Service::kStopping;
  Notify("STOPPING=1");
  s->srv.Shutdown(std::chrono::seconds(5));
  if (serving_ended.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    serving_thread.join();
  } else {
    serving_thread.detach();
  }

  // Connections still active are abandoned; the io threads stop before the process ends so
  // nothing runs while it tears down.
  watchdog.Stop();
  s->io.stop();
  for (std::thread& t : io_threads) t.join();
  if (log && !log->Stop(std::chrono::seconds(1))) log->Abandon();
  // Answered until here; a scrape cut by the end of the process is repeated by its scraper.
  if (s->metrics_listener) s->metrics_listener->Stop();
  return 0;
}

}  // namespace kelp::cmd
