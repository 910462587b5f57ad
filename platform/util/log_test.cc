/*
 * Checks the log line's format, its wholeness under concurrent callers, and the exit status of
 * Fatal. The first two tests swap descriptor 2 for a temporary file, call Log, then read that file
 * back; the last lets googletest run Fatal in a child process and match the child's standard
 * error.
 */
#include "platform/util/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelp::util {
namespace {

// Sends standard error to a temporary file while alive; Text() reads what was written.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    std::string out;
    // Descriptor 2 shares this file's offset, so rewinding moves the write position too: call
    // Text() once the writers are done.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST(LogTest, LineFormat) {
  StderrCapture cap;
  Log("kelp-proxy: hello \"x\"");
  const std::string text = cap.Text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} kelp-proxy: hello "x"\n)")))
      << text;
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 50;
  const std::string payload(3000, 'p');  // longer than small atomic pipe writes
  StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Log("t" + std::to_string(t) + " " + payload);
    });
  }
  for (std::thread& th : threads) th.join();
  std::istringstream in(cap.Text());
  const std::regex stamp_re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t\d )");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // The stamp takes 20 characters (10 + 1 + 8 + 1) and "t0 " takes 3, so the payload starts at
    // 23; thread numbers must stay one digit long.
    ASSERT_EQ(line.size(), 20 + 3 + payload.size()) << "line " << lines;
    ASSERT_TRUE(std::regex_match(line.substr(0, 23), stamp_re)) << "line " << lines;
    ASSERT_EQ(line.substr(23), payload) << "line " << lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LogTest, FatalLogsAndExitsWithOne) {
  EXPECT_EXIT(Fatal("kelp-proxy: boom"), testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} kelp-proxy: boom\n");
}

}  // namespace
}  // namespace kelp::util
