#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "asio.hpp"
#include "platform/http/body.h"
#include "platform/http/header.h"
#include "platform/util/async.h"
#include "platform/util/error.h"
#include "platform/util/url.h"

namespace kelp::httpclient {

// How a Client is built; fixed for its life.
struct ClientSettings {
  // Overall limit of one exchange, from its start to the end of the answer body; zero or
  // negative sets none.
  Clock::duration Timeout = std::chrono::seconds(10);
  // Source address of every upstream connection (port 0); unset lets the system choose.
  std::optional<asio::ip::address> SourceAddr;
  // Idle connections kept per destination (scheme, host, port).
  int MaxIdlePerHost = 2;
  // Connections per destination at once (dialing, in use, idle); an exchange beyond it waits
  // for one, in arrival order, within its time limit. Zero or negative sets none.
  int MaxConnsPerHost = 0;
};

// One request to a destination.
struct OutgoingRequest {
  std::string Method;
  util::URL URL;
  std::string Host;  // authority written as "Host", empty port removed
  http::Header Headers;
  int64_t ContentLength = 0;                                // 0, n or -1 (undeclared)
  std::shared_ptr<http::BodyReader> Body = http::NoBody();  // read by the exchange, then closed
  // When connected, a terminal emission also aborts reads of the answer body (closing the
  // connection); Do itself follows the cancellation of the coroutine that awaits it. Leave
  // unconnected to let body reads follow the reading coroutine's own cancellation.
  asio::cancellation_slot Cancel;
  // Where the exchange's steps and its answer body's reads wait, when given: the alarm of the
  // request that this one relays (it must outlive the answer body and share its strand).
  // Without it the exchange keeps an alarm of its own.
  Alarm* Steps = nullptr;
};

// Builds an outgoing request from method, URL text and body; fails when the text does not
// parse as a URL.
Result<OutgoingRequest> NewRequest(std::string method, std::string_view url,
                                   std::shared_ptr<http::BodyReader> body);
// The same from a URL already parsed, such as a request's target.
OutgoingRequest NewRequest(std::string method, util::URL url,
                           std::shared_ptr<http::BodyReader> body);

// A destination's answer. The caller reads Body and must Close it: a body read to its end
// returns the connection to the pool, one closed earlier closes it.
struct Response {
  int Status = 0;
  http::Header Headers;
  int64_t ContentLength = -1;  // as framed after decoding; -1 unknown
  std::shared_ptr<http::BodyReader> Body;
};

// Errors of reads of an answer body (the time limit, cancellation, broken framing).
enum class BodyError {
  kTimeout = 1,    // the exchange's time limit passed
  kCanceled,       // the request was cancelled
  kUnexpectedEOF,  // the connection ended before the body did
  kChunked,        // malformed chunked coding
  kGzip,           // corrupt or truncated gzip data
  kClosed,         // read after Close
};
const std::error_category& BodyErrorCategory();
std::error_code make_error_code(BodyError e);

class Pool;

// Plain HTTP/1.1 client with a keep-alive pool; never follows redirects. Thread-safe: any
// number of exchanges run at once, on any executors of one io_context.
class Client {
 public:
  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientSettings& settings() const { return settings_; }

  // Performs one exchange on the awaiting coroutine's executor; its sockets belong to that
  // executor's io_context, which must outlive the Client and every answer body. Errors read
  // "Get \"http://u:***@127.0.0.1:8080/x\": cause". Terminal cancellation of the awaiting
  // coroutine aborts it at any stage; it then fails with the cause "context canceled".
  asio::awaitable<Result<Response>> Do(OutgoingRequest req);
  // The same, aborted by a terminal emission on stop instead of the awaiting coroutine's
  // cancellation: one coroutine fewer for a caller that would bind stop to Do anyway.
  asio::awaitable<Result<Response>> Do(OutgoingRequest req, asio::cancellation_slot stop);

 private:
  ClientSettings settings_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace kelp::httpclient

template <>
struct std::is_error_code_enum<kelp::httpclient::BodyError> : std::true_type {};
