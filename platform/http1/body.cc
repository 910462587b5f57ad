#include "platform/http1/body.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/http1/connection.h"

namespace kelp::http1 {

asio::awaitable<ReadResult> Body::read(asio::mutable_buffer buf, Clock::time_point until) {
  if (at_end_) co_return ReadResult{asio::error::eof, 0};
  if (err_) co_return ReadResult{err_, 0};
  if (!c_) co_return ReadResult{std::make_error_code(std::errc::bad_file_descriptor), 0};
  if (buf.size() == 0) co_return ReadResult{};
  if (expect_) {
    expect_ = false;
    co_await w_.SendContinue();
    if (!c_) co_return ReadResult{std::make_error_code(std::errc::bad_file_descriptor), 0};
  }
  for (;;) {
    std::string& in = c_->In();
    if (!in.empty()) {
      std::size_t used = 0, produced = 0;
      char* out = static_cast<char*>(buf.data());
      if (chunked_) {
        http::ChunkedDecoder::Step st = dec_.Decode(in, out, buf.size());
        used = st.Consumed;
        produced = st.Produced;
        if (st.Err) err_ = std::make_error_code(std::errc::bad_message);
      } else {
        used = produced =
            std::min<std::size_t>({static_cast<std::size_t>(left_), in.size(), buf.size()});
        std::memcpy(out, in.data(), produced);
        left_ -= static_cast<int64_t>(produced);
      }
      in.erase(0, used);
      if ((chunked_ && dec_.Done()) || (!chunked_ && left_ == 0)) ended();
      received_ += static_cast<int64_t>(produced);
      if (produced > 0) co_return ReadResult{std::error_code(), produced};
      if (err_) co_return ReadResult{err_, 0};
      if (at_end_) co_return ReadResult{asio::error::eof, 0};
      if (!in.empty()) continue;
    }
    std::error_code ec = co_await c_->Fill(until);
    // A reader the handler left behind may wake after the connection has moved on.
    if (!c_) co_return ReadResult{std::make_error_code(std::errc::bad_file_descriptor), 0};
    // A cancelled wait loses no bytes: the body stays readable, for the discard too.
    if (ec == asio::error::operation_aborted && !c_->ReadFailed()) co_return ReadResult{ec, 0};
    if (ec) {
      // The connection ending inside a body cuts it short; that is no end of body.
      err_ = ec == asio::error::eof ? std::make_error_code(std::errc::connection_aborted) : ec;
      co_return ReadResult{err_, 0};
    }
  }
}

void Body::ended() {
  if (at_end_) return;
  at_end_ = true;
  if (c_) c_->BodyEnded();
}

asio::awaitable<bool> Body::Discard(std::size_t limit, Clock::time_point until) {
  expect_ = false;
  std::vector<char> tmp(8192);
  std::size_t total = 0;
  while (!at_end_) {
    std::size_t want = std::min(tmp.size(), limit - total + 1);
    auto [ec, n] = co_await read(asio::buffer(tmp.data(), want), until);
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
    total += n;
    if (total > limit) co_return false;
  }
  co_return true;
}

}  // namespace kelp::http1
