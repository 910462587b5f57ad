#pragma once

#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/http/header.h"
#include "platform/httpclient/wire.h"
#include "platform/util/url.h"

// What a request target and fields become on the way to the destination, checked the way the
// relay builds them: the target as parsed, its request line and head written.
namespace kelp::fuzz {

inline bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         (c != 0 &&
          std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

// A request line of exactly "METHOD SP TARGET SP HTTP/1.1": nothing in method or target that
// could end it early or split it.
inline void CheckRequestLine(std::string_view line) {
  FUZZ_CHECK(line.size() > 11 && line.substr(line.size() - 9) == " HTTP/1.1",
             "request line ends in the version");
  std::string_view front = line.substr(0, line.size() - 9);
  std::size_t sp = front.find(' ');
  FUZZ_CHECK(sp != std::string_view::npos && sp > 0, "request line has a method");
  for (char c : front.substr(0, sp)) FUZZ_CHECK(IsTokenChar(c), "method is a token");
  std::string_view target = front.substr(sp + 1);
  FUZZ_CHECK(!target.empty(), "request line has a target");
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x21 && b != 0x7f, "no space or control byte in the outgoing target");
  }
}

// Every line of a written request head: the request line, then "name: value" lines without a
// line break inside, then one empty line that ends it.
inline void CheckRequestHead(std::string_view head) {
  FUZZ_CHECK(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n",
             "head ends in an empty line");
  std::string_view rest = head.substr(0, head.size() - 2);
  bool first = true;
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "every line ends in CRLF");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, "no bare CR or LF");
    if (first) {
      CheckRequestLine(line);
      first = false;
      continue;
    }
    std::size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "field line has a name");
    for (char c : line.substr(0, colon)) FUZZ_CHECK(IsTokenChar(c), "field name is a token");
    for (char c : line.substr(colon + 2)) {
      auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(b != 0, "no NUL in a field value");
    }
  }
}

// The relay's path for a target that passed the destination check: the URL's text parsed
// again must mean the same (host, request line, credentials), and the head written must be
// clean. Targets the proxy refuses (no http scheme, no host) are left alone.
inline void CheckRelay(std::string_view method, const util::URL& target,
                       const http::Header& headers) {
  if (target.Scheme != "http" || target.Host.empty()) return;
  const std::string text = target.String();
  auto again = util::ParseURL(text);
  FUZZ_CHECK(again.Ok(), "the outgoing URL parses again");
  FUZZ_CHECK(again->Host == target.Host, "the host dialled is the host checked");
  auto split1 = util::SplitHostPort(target.Host);
  auto split2 = util::SplitHostPort(again->Host);
  FUZZ_CHECK(split1.Ok() == split2.Ok(), "host:port splits the same way");
  if (split1.Ok()) {
    FUZZ_CHECK(split1->first == split2->first && split1->second == split2->second,
               "host and port are the same after the round trip");
  }
  // The relay sends the target as parsed: it must mean what its printed text means.
  FUZZ_CHECK(again->RequestURI() == target.RequestURI(), "the same request line either way");
  FUZZ_CHECK(again->HasUser == target.HasUser && again->User == target.User &&
                 again->Password == target.Password,
             "the same credentials either way");
  FUZZ_CHECK(again->String(true) == target.String(true), "the same text in errors");
  const std::string uri = target.RequestURI();
  httpclient::wire::RequestHead rh{.Method = method, .RequestURI = uri, .Host = target.Host};
  auto head = httpclient::wire::WriteRequestHead(rh, headers);
  if (!head.Ok()) return;  // refused before anything is sent
  CheckRequestHead(*head);
}

}  // namespace kelp::fuzz
