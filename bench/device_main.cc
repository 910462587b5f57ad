// device: the model of a switch's small web server (e2e/device.h) as a process of its own.
// Prints "PORT n" once it listens, serves until SIGTERM or SIGINT, then prints one
// "RESULT answered=n accepted=n peak_conns=n" line.
//
//   device [--addr 127.0.0.1] [--port 0] [--backlog 4] [--answer-ms 20] [--keep-alive]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "e2e/device.h"

int main(int argc, char** argv) {
  kelp::e2e::Device::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--keep-alive") {
      o.CloseEach = false;
    } else if (a == "--addr" && v) {
      o.Addr = v, ++i;
    } else if (a == "--port" && v) {
      o.Port = std::atoi(v), ++i;
    } else if (a == "--backlog" && v) {
      o.Backlog = std::atoi(v), ++i;
    } else if (a == "--answer-ms" && v) {
      o.PerAnswer = std::chrono::milliseconds(std::atoi(v)), ++i;
    } else {
      std::fprintf(stderr, "device: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the serving thread starts
  kelp::e2e::Device d(o);
  if (d.Port() == 0) {
    std::fprintf(stderr, "device: cannot listen on %s:%d: %s\n", o.Addr.c_str(), o.Port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("PORT %d\n", d.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("RESULT answered=%zu accepted=%d peak_conns=%d\n", d.Answered().size(), d.Accepted(),
              d.PeakConnections());
  return 0;
}
