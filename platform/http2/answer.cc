/*
 * Turns a handler's status and headers into the field list that nghttp2 sends, and writes plain
 * error answers. EncodeFields must run first, since it lower-cases the names that CompleteFields
 * looks up. ToNV then exposes the finished list without copying the strings, so the list must
 * outlive the array and stay unchanged.
 */
#include "platform/http2/answer.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <ctime>

#include "platform/http/date.h"
#include "platform/http/sniff.h"

namespace kelp::http2 {

namespace {

bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool sendableName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Tab and bytes from 0x80 up pass; CR, LF, NUL and DEL do not. An empty value is sendable.
bool sendableValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has(const Fields& f, std::string_view name) {
  for (const auto& [k, v] : f) {
    if (k == name) return true;
  }
  return false;
}

}  // namespace

Fields EncodeFields(int status, const http::Header& h) {
  static constexpr std::array<std::string_view, 5> kConnectionSpecific = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
  Fields f;
  // HTTP/2 requires pseudo-header fields to come before regular ones, so this goes in first.
  f.emplace_back(":status", std::to_string(status));
  for (const auto& [name, values] : h) {
    if (!sendableName(name)) continue;
    std::string key = lower(name);
    bool skip = false;
    for (std::string_view c : kConnectionSpecific) skip = skip || key == c;
    if (skip) continue;
    for (const std::string& v : values) {
      // Drops only the bad value: the name's other values still go out, each as its own field.
      if (sendableValue(v)) f.emplace_back(key, v);
    }
  }
  return f;
}

void CompleteFields(Fields& f, int status, bool head, std::string_view body, bool done) {
  bool allowed = BodyAllowed(status);
  if (!has(f, "date")) f.emplace_back("date", http::HTTPDateNow());
  if (allowed && !body.empty() && !has(f, "content-type") && !has(f, "content-encoding")) {
    f.emplace_back("content-type",
                   std::string(http::DetectContentType(body.substr(0, http::kSniffLen))));
  }
  // A HEAD answer with no body written gets no length, because 0 could contradict what GET would
  // report. A finished empty 200 to GET gets 0.
  if (done && allowed && !has(f, "content-length") && (!body.empty() || !head)) {
    f.emplace_back("content-length", std::to_string(body.size()));
  }
}

std::vector<nghttp2_nv> ToNV(const Fields& f) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(f.size());
  for (const auto& [k, v] : f) {
    nv.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                  const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(),
                  v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

asio::awaitable<void> AnswerError(http::ResponseWriter& w, std::string message, int code) {
  // A length set for the intended answer would not match the error text.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  message.push_back('\n');
  co_await w.Write(asio::buffer(message));
}

asio::awaitable<void> AnswerHeaderTooLarge(http::ResponseWriter& w) {
  static constexpr std::string_view kBody =
      "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";
  w.WriteHeader(431);
  co_await w.Write(asio::buffer(kBody));
}

std::string StackTrace() {
  std::array<void*, 64> frames;
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  char** names = backtrace_symbols(frames.data(), n);
  std::string out;
  for (int i = 0; i < n && names != nullptr; ++i) {
    std::string line = std::string(names[i]) + "\n";
    // Stops at whole lines, so the text stays within 64 KiB and does not end in half a frame.
    if (out.size() + line.size() > 65536) break;
    out += line;
  }
  // backtrace_symbols makes one allocation for the array and its strings, so one free covers both;
  // null is fine.
  std::free(names);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kelp::http2
