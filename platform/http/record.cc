#include "platform/http/record.h"

namespace kelp::http {

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kRelayed: return "relayed";
    case Outcome::kAuthMissing: return "auth-missing";
    case Outcome::kAuthBad: return "auth-bad";
    case Outcome::kAuthThrottled: return "auth-throttled";
    case Outcome::kNotAbsolute: return "not-absolute";
    case Outcome::kDestForbidden: return "dest-forbidden";
    case Outcome::kUpstreamFailed: return "upstream-failed";
    case Outcome::kUpstreamTimeout: return "upstream-timeout";
    case Outcome::kClientGone: return "client-gone";
    case Outcome::kServerAnswer: return "server-answer";
  }
  return "server-answer";
}

}  // namespace kelp::http
