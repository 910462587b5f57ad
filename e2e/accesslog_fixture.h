#pragma once

// What the access log's end-to-end tests share: reading the records a run wrote, and a proxy
// with a destination that answers every request at once, loaded with bursts of HTTP/2 streams.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/kelp-proxy/json_testing.h"
#include "e2e/h2client.h"
#include "e2e/harness.h"

namespace kelp::e2e {

using cmd::testing::JSONNull;
using cmd::testing::JSONObject;
using cmd::testing::JSONReader;
using cmd::testing::JSONValue;

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line of text as a record; a line that is no valid JSON object fails the test.
inline std::vector<JSONObject> records(const std::string& text) {
  std::vector<JSONObject> out;
  for (const std::string& line : lines(text)) {
    std::optional<JSONObject> obj = JSONReader(line).Object();
    EXPECT_TRUE(obj) << "not one JSON object: " << line.substr(0, 300);
    if (obj) out.push_back(std::move(*obj));
  }
  return out;
}

class AccessLogLifecycle : public testing::Test {
 protected:
  bool Start(Proxy::Options opts) {
    origin_ = std::make_unique<Origin>([](const Received&) {
      return Origin::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    });
    opts.Args = {"-upstream-port", std::to_string(origin_->Port())};
    std::string err;
    proxy_ = Proxy::Start(opts, &err);
    EXPECT_TRUE(proxy_) << err;
    return proxy_ != nullptr;
  }
  // Starts the proxy logging to standard output, a pipe nobody reads; false on failure.
  bool StartWithStoppedReader() {
    const std::string fifo = dir_.Path() + "/out";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
    reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0) return false;
    Proxy::Options opts;
    opts.Env = {"KELP_PROXY_ACCESS_LOG=-"};
    opts.Wrap = {"/bin/sh", "-c", "exec \"$@\" >" + fifo, "sh"};
    return Start(opts);
  }
  // The count of the n-th "dropped N records" line (from 1) on standard error, once it came
  // within limit; -1 otherwise.
  long DroppedLine(int n, std::chrono::milliseconds limit) {
    constexpr std::string_view kLine = "kelp-proxy: access log: dropped ";
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      const std::string err = proxy_->Stderr();
      std::size_t at = 0;
      for (int i = 0; i < n && at != std::string::npos; ++i) {
        at = err.find(kLine, i == 0 ? 0 : at + 1);
      }
      if (at != std::string::npos && err.find(" records\n", at) != std::string::npos) {
        return std::atol(err.c_str() + at + kLine.size());
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return -1;
  }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
  }

  // n requests as HTTP/2 streams on one connection, up to 100 at once; how many got 200.
  int Burst(int n) {
    std::string err;
    auto c = H2Client::Dial(proxy_->Port(), &err);
    if (!c || !c->Start()) return 0;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin_->Port()) + "/";
    const std::string auth = "Basic " + Base64("op:" + proxy_->Opts().Pass);
    int ok = 0;
    for (int done = 0; done < n;) {
      std::vector<int32_t> ids;
      for (int i = 0; i < 100 && done + i < n; ++i) {
        ids.push_back(c->Submit({{":method", "GET"}, {":scheme", "http"},
                                 {":authority", "127.0.0.1"}, {":path", target},
                                 {"proxy-authorization", auth}}));
      }
      for (int32_t id : ids) ok += c->Await(id).Status == 200;
      done += static_cast<int>(ids.size());
    }
    return ok;
  }
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Proxy> proxy_;
  TempDir dir_;
  int reader_ = -1;
};


}  // namespace kelp::e2e
