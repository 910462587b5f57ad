#include "cmd/kelp-proxy/accesslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/kelp-proxy/json_testing.h"

namespace kelp::cmd {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kelp-accesslog-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

http::RequestRecord record(uint64_t conn) {
  http::RequestRecord r;
  r.Conn = conn;
  r.Client = "127.0.0.1:40000";
  r.Method = "GET";
  r.Target = "http://127.0.0.1/x";
  r.Status = 200;
  r.Result = http::Outcome::kRelayed;
  return r;
}

// The conn numbers of the lines of text, each checked as one JSON object.
std::vector<uint64_t> conns(const std::string& text) {
  std::vector<uint64_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto obj = testing::JSONReader(line).Object();
    EXPECT_TRUE(obj) << line;
    if (obj) out.push_back(static_cast<uint64_t>(std::get<double>(obj->at("conn"))));
  }
  return out;
}

TEST(AccessLogTest, OpenFailsWithTheReason) {
  auto log = AccessLog::Open("/nonexistent-dir/access.log");
  ASSERT_FALSE(log.Ok());
  EXPECT_EQ(log.Err().Message(), "open /nonexistent-dir/access.log: No such file or directory");
}

TEST(AccessLogTest, AppendsCreatesWithMode0640AndFlushesOnStop) {
  TempDir dir;
  const std::string path = dir.Path() + "/access.log";
  {
    std::ofstream(path) << "kept\n";
  }
  const std::string fresh = dir.Path() + "/fresh.log";
  const mode_t old_mask = ::umask(077);
  auto created = AccessLog::Open(fresh);
  ::umask(old_mask);
  ASSERT_TRUE(created.Ok());
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A long gathering time: only the stop can have written them.
  auto log = AccessLog::Open(path, {.Gather = 10s});
  ASSERT_TRUE(log.Ok());
  (*log)->Start();
  for (uint64_t i = 1; i <= 100; ++i) (*log)->RequestDone(record(i));
  EXPECT_TRUE((*log)->Stop(1s));
  const std::string text = readFile(path);
  ASSERT_TRUE(text.starts_with("kept\n"));
  std::vector<uint64_t> got = conns(text.substr(5));
  ASSERT_EQ(got.size(), 100u);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_EQ((*log)->Dropped(), 0u);
}

TEST(AccessLogTest, ReopenAfterRenameLosesNothing) {
  TempDir dir;
  const std::string path = dir.Path() + "/access.log";
  auto log = AccessLog::Open(path, {.Gather = 1ms});
  ASSERT_TRUE(log.Ok());
  (*log)->Start();
  uint64_t n = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) (*log)->RequestDone(record(++n));
    ASSERT_EQ(::rename(path.c_str(), (path + "." + std::to_string(round)).c_str()), 0);
    (*log)->Reopen();
    // The writer opens the new file soon after; the next rotation comes later.
    struct stat st{};
    for (int i = 0; i < 200 && ::stat(path.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  for (int i = 0; i < 200; ++i) (*log)->RequestDone(record(++n));
  EXPECT_TRUE((*log)->Stop(1s));
  std::vector<uint64_t> all;
  for (const std::string& f : {path + ".0", path + ".1", path + ".2", path}) {
    for (uint64_t c : conns(readFile(f))) all.push_back(c);
  }
  ASSERT_EQ(all.size(), n);
  for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(all[i], i + 1);
  // The last rename was followed by records, so a new file holds them.
  EXPECT_FALSE(readFile(path).empty());
}

TEST(AccessLogTest, AStuckSinkDropsAndCountsInsteadOfBlocking) {
  TempDir dir;
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto log = AccessLog::Open(fifo, {.MaxRecords = 64, .Gather = 1ms});
  ASSERT_TRUE(log.Ok());
  (*log)->Start();
  // Far more than the pipe and the queue hold, and nobody reads.
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 1; i <= 20000; ++i) (*log)->RequestDone(record(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const uint64_t dropped = (*log)->Dropped();
  EXPECT_GT(dropped, 10000u);
  EXPECT_FALSE((*log)->Stop(200ms));  // still stuck on the pipe

  // The reader comes back: what was kept arrives whole, and the count holds everything else.
  ::fcntl(reader, F_SETFL, 0);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if ((*log)->Stop(10ms)) {
      // The writer is done: what is left in the pipe is all there is.
      ::fcntl(reader, F_SETFL, O_NONBLOCK);
    }
  }
  EXPECT_TRUE((*log)->Stop(1s));
  EXPECT_EQ(conns(text).size() + dropped, 20000u);
  ::close(reader);
}

}  // namespace
}  // namespace kelp::cmd
