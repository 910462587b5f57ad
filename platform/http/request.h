#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "asio.hpp"
#include "platform/http/body.h"
#include "platform/http/header.h"
#include "platform/http/record.h"
#include "platform/util/async.h"
#include "platform/util/url.h"

namespace kelp::http {

// One request as a server hands it to its handler. Owned by the connection (HTTP/1.x) or the
// stream (HTTP/2) that received it; valid until ServeHTTP returns.
struct Request {
  std::string Method;         // as received, letter case kept
  util::URL Target;           // parsed request target; origin form has no scheme and no host
  std::string Host;           // the "Host" field or ":authority"; never in Headers
  Header Headers;             // canonical names, values in received order
  int64_t ContentLength = 0;  // 0 no body, n exact length, -1 undeclared (chunked)
  std::shared_ptr<BodyReader> Body = NoBody();  // the server closes it after ServeHTTP
  // Emits asio::cancellation_type::terminal when the client goes away, the stream is reset or
  // ServeHTTP returns. Give it to the upstream exchange (Client::Do), or bind work to it through
  // co_spawn: a single operation bound directly leaves its handler in the slot after
  // completing, and a later emit runs it.
  asio::cancellation_slot Cancel;
  std::string RemoteAddr;  // client address as "IP:port", IPv6 in square brackets
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  // Set only while a RequestObserver is: the handler writes its decision here (user, target,
  // destination, outcome, the exchange's facts). Null otherwise; the handler then records nothing.
  RequestRecord* Record = nullptr;
  // Where steps taken for the request (the upstream exchange's) wait: the alarm of the
  // connection or stream that received it, on the request's strand. Null: they bring their own.
  Alarm* Steps = nullptr;
};

}  // namespace kelp::http
