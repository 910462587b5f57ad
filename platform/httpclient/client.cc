#include "platform/httpclient/client.h"

namespace kelp::httpclient {

class Pool {};

Result<OutgoingRequest> NewRequest(std::string method, std::string_view url,
                                   std::shared_ptr<http::BodyReader> body) {
  auto u = util::ParseURL(url);
  if (!u.Ok()) return u.Err();
  OutgoingRequest req;
  req.Method = std::move(method);
  req.URL = std::move(u).Value();
  req.Host = req.URL.Host;
  req.Body = body ? std::move(body) : http::NoBody();
  return req;
}

Client::Client(Settings settings)
    : settings_(std::move(settings)), pool_(std::make_shared<Pool>()) {}

Client::~Client() = default;

asio::awaitable<Result<Response>> Client::Do(OutgoingRequest req) {
  req.Body->Close();
  co_return Error("not implemented");
}

}  // namespace kelp::httpclient
