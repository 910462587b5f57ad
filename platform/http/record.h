#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelp::http {

// How one answered request ended, from a closed list that the access log writes as a word and
// the metrics use as a label.
enum class Outcome : uint8_t {
  kRelayed,          // the destination's answer went out whole
  kAuthMissing,      // 407: no "Proxy-Authorization" field
  kAuthBad,          // 407: any other failed credential check
  kAuthThrottled,    // 429: the address used up its failed logins
  kNotAbsolute,      // 400: not an absolute http target
  kDestForbidden,    // 403
  kUpstreamFailed,   // 502, or a relayed answer whose body failed
  kUpstreamTimeout,  // 502 or a cut answer, the exchange's time limit passed
  kClientGone,       // the client left before its answer was whole
  kServerAnswer,     // the server's own answers: 400, 417, 431, 501, 505, OPTIONS *
};

// The word for an outcome, as the access log writes it ("auth-bad").
std::string_view OutcomeName(Outcome o);

// What the server and the handler learn about one request that the server read a head for and
// answered. Built only while a RequestObserver is set, so with none the request path does no
// extra work. The connection fills the wire facts, the handler the decision (through
// Request::Record); the connection hands it on once the answer has ended. Client, Method and
// Target are views of texts the connection keeps for the request: valid until the record is
// handed on, so an observer copies what it keeps.
struct RequestRecord {
  using Steady = std::chrono::steady_clock;

  uint64_t Conn = 0;        // number of the client connection in this process, from 1
  std::string_view Client;  // "IP:port", IPv6 in square brackets
  int ProtoMajor = 1;       // 1.0, 1.1 or 2.0
  int ProtoMinor = 1;
  std::string_view Tls;     // "TLSv1.2" or "TLSv1.3" (static text)
  std::optional<std::string> User;         // the name the credentials carried, never the password
  std::optional<std::string_view> Method;  // as received
  std::optional<std::string_view> Target;  // the request target as received, unfiltered
  std::optional<std::string> Dest;  // "ip:port" / "[v6]:port" of an absolute http IP target
  int Status = 0;           // sent to the client; 0 when no answer head was written
  Outcome Result = Outcome::kServerAnswer;
  uint64_t BytesIn = 0;     // request body bytes read from the client
  uint64_t BytesOut = 0;    // answer body bytes written to the client
  Steady::time_point HeadEnd{};      // the request head was read
  Steady::time_point AnswerEnd{};    // the answer ended (or the client left)
  std::chrono::system_clock::time_point Time{};  // wall clock at AnswerEnd
  std::optional<Steady::duration> Upstream;      // exchange start to the answer head
  std::optional<bool> Reused;        // the destination connection came from the pool
};

// Told of every finished request; called on the io thread that served it, so it must not
// block: hand the record to another thread or count it in per-thread counters.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void RequestDone(const RequestRecord& r) = 0;
};

}  // namespace kelp::http
