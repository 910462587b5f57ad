#include "platform/http1/response.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/http/date.h"
#include "platform/http/lex.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"

namespace kelp::http1 {

namespace {

// The status line and the fields this writer may add itself (date, length, type, connection,
// transfer coding).
constexpr std::size_t kOwnFieldsRoom = 192;

// One field line; line breaks inside a value would end the header early, so they become spaces.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t at = out.size();
  out.append(value);
  // Values almost never hold a line break: look for one before walking byte by byte.
  if (std::memchr(value.data(), '\r', value.size()) ||
      std::memchr(value.data(), '\n', value.size())) {
    for (std::size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
  }
  out.append("\r\n");
}

}  // namespace

bool Response::bodyAllowed() const { return http::BodyAllowedForStatus(status_); }

void Response::statusLine(int status) {
  out_.append(atLeast11() || ctx_.ProtoMajor != 1 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out_.append(std::to_string(status)).append(" ").append(http::StatusPhrase(status));
  out_.append("\r\n");
}

void Response::drop(std::string_view name) {
  if (auto f = fixed_.Extract(name)) dropped_.push_back(std::move(*f));
}

void Response::restoreHandlerFields() {
  taken_ = false;
  header_ = fixed_;
  for (const auto& [name, values] : dropped_) header_.SetAsGiven(name, values);
}

void Response::WriteHeader(int status) {
  http::CheckStatus(status);
  if (wrote_header_) return;
  if (status >= 100 && status < 200 && status != 101) {
    // Interim answer: goes out with the next bytes; the final one is still to come.
    if (committed_) return;
    statusLine(status);
    for (const auto& [name, values] : header_) {
      if (!http::IsToken(name)) continue;
      for (std::string_view v : values) appendField(out_, name, v);
    }
    out_.append("\r\n");
    return;
  }
  wrote_header_ = true;
  status_ = status;
  // Taken over, not copied: most handlers never look at their fields again.
  fixed_ = std::move(header_);
  header_ = http::Header();
  taken_ = true;
  // The framing is ours to choose.
  drop("Transfer-Encoding");
  if (status == 204 || (status >= 100 && status < 200)) drop("Content-Length");
  if (status == 304) {
    drop("Content-Type");
    drop("Content-Length");
  }
  if (const auto cl = fixed_.Values("Content-Length")) {
    std::optional<int64_t> n;
    if (cl->size() == 1 && (n = http::ParseContentLength(cl->front()))) {
      declared_ = *n;
    } else {
      // An unusable length would mis-frame the answer; frame it ourselves instead.
      drop("Content-Length");
    }
  }
}

asio::awaitable<std::error_code> Response::Write(asio::const_buffer data) {
  if (!wrote_header_) WriteHeader(200);
  if (failed_) co_return failed_;
  if (cut_) co_return std::make_error_code(std::errc::operation_canceled);
  if (std::error_code ec = sink_.Usable()) co_return failed_ = ec;
  if (!bodyAllowed()) co_return std::make_error_code(std::errc::operation_not_permitted);
  std::string_view p(static_cast<const char*>(data.data()), data.size());
  if (declared_ >= 0 && written_ + static_cast<int64_t>(p.size()) > declared_) {
    co_return std::make_error_code(std::errc::message_size);
  }
  written_ += static_cast<int64_t>(p.size());
  if (isHead()) co_return std::error_code();  // counted, never sent
  if (body_.size() + p.size() <= kAnswerBuffer) {
    body_.append(p);
    co_return std::error_code();
  }
  if (!committed_) {
    // Plain statements: no await inside a condition, which g++ 12 may miscompile.
    committed_ = true;
    std::optional<bool> forced = sink_.BodyForcesCloseNow(false);
    if (!forced) forced = co_await sink_.BodyForcesClose(false);
    commit(false, body_, p, *forced);
  }
  co_return co_await emit(body_, p);
}

asio::awaitable<bool> Response::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (failed_ || sink_.Usable()) co_return false;
  // Fewer bytes than announced: the client can only tell by the connection closing.
  auto short_body = [&] {
    return declared_ >= 0 && !isHead() && bodyAllowed() && written_ != declared_;
  };
  if (short_body() || cut_) close_ = true;
  if (!committed_) {
    // Plain statements: no await inside a condition, which g++ 12 may miscompile.
    committed_ = true;
    std::optional<bool> forced = sink_.BodyForcesCloseNow(true);
    if (!forced) forced = co_await sink_.BodyForcesClose(true);
    // A cut body held whole is framed as if more were to come: no computed length.
    commit(!cut_, body_, {}, *forced);
  }
  if (append(body_, {})) {
    if (std::error_code ec = co_await flush()) co_return false;
  }
  // Without the last chunk every client sees the body end early at the close.
  if (chunked_ && !cut_) out_.append("0\r\n\r\n");
  if (short_body()) close_ = true;
  if (std::error_code ec = co_await flush()) co_return false;
  co_return !close_;
}

asio::awaitable<std::error_code> Response::SendContinue() {
  if (committed_ || failed_) co_return failed_;
  out_.append("HTTP/1.1 100 Continue\r\n\r\n");
  co_return co_await flush();
}

void Response::commit(bool final, std::string_view first, std::string_view more,
                      bool body_forces_close) {
  committed_ = true;
  http::Header& h = fixed_;
  const bool allowed = bodyAllowed();
  std::string_view length_value, type, connection, te;
  std::string length_text;

  const bool add_date = !h.Has("Date");
  bool has_length = declared_ >= 0;
  if (final && allowed && !has_length &&
      (!isHead() || (written_ > 0 && written_ <= static_cast<int64_t>(kAnswerBuffer)))) {
    declared_ = written_;
    has_length = true;
    length_text = std::to_string(written_);
    length_value = length_text;
  }
  if (!h.Has("Content-Type") && !h.Has("Content-Encoding") && allowed &&
      (!first.empty() || !more.empty())) {
    std::string sample(first.substr(0, http::kSniffLen));
    if (sample.size() < http::kSniffLen)
      sample.append(more.substr(0, http::kSniffLen - sample.size()));
    type = http::DetectContentType(sample);
  }

  if (isHead() || !allowed) {
    // no body, no framing of our own
  } else if (has_length) {
    // framed by the length
  } else if (atLeast11() || ctx_.ProtoMajor != 1) {
    chunked_ = true;
    te = "chunked";
  } else {
    close_ = true;  // HTTP/1.0 without a length: the close ends the body
  }

  if (ctx_.Close || h.Get("Connection") == "close" || sink_.ShuttingDown() || status_ == 101) {
    close_ = true;
  }
  if (body_forces_close) close_ = true;
  const bool is10 = ctx_.ProtoMajor == 1 && ctx_.ProtoMinor == 0;
  if (is10) {
    if (!close_ && ctx_.KeepAlive10 && has_length) {
      drop("Connection");
      connection = "keep-alive";
    } else {
      close_ = true;
    }
  }
  if (close_ && !http::HasToken(h.Values("Connection"), "close")) {
    drop("Connection");
    if (!is10) connection = "close";
  }

  // The head and a small first piece of body in one buffer, sized once rather than grown
  // field by field.
  std::size_t need = out_.size() + kOwnFieldsRoom;
  for (const auto& [name, values] : h) {
    for (std::string_view v : values) need += name.size() + v.size() + 4;
  }
  if (first.size() + more.size() < kWriteBuffer) need += first.size() + more.size();
  out_.reserve(need);
  statusLine(status_);
  if (h.Checked()) {
    // As a parser found them: nothing to skip, nothing to mend.
    for (const auto& [name, values] : h) {
      for (std::string_view v : values) out_.append(name).append(": ").append(v).append("\r\n");
    }
  } else {
    for (const auto& [name, values] : h) {
      if (!http::IsToken(name)) continue;
      for (std::string_view v : values) appendField(out_, name, v);
    }
  }
  // Taken only now, past the last wait: the text is this thread's, renewed once a second, and
  // after a wait the coroutine may run on another thread or this one may have renewed it.
  if (add_date) appendField(out_, "Date", http::HTTPDateNow());
  if (!length_value.empty()) appendField(out_, "Content-Length", length_value);
  if (!type.empty()) appendField(out_, "Content-Type", type);
  if (!connection.empty()) appendField(out_, "Connection", connection);
  if (!te.empty()) appendField(out_, "Transfer-Encoding", te);
  out_.append("\r\n");
}

asio::awaitable<std::error_code> Response::emit(std::string_view a, std::string_view b) {
  if (!chunked_ && out_.empty() && a.empty() && b.size() >= kWriteBuffer) {
    // A large block goes out from the caller's buffer, which outlives this call: copying it
    // into the output first would add one more pass over every byte of a large body.
    if (failed_) co_return failed_;
    if (std::error_code ec = co_await sink_.Send(b)) failed_ = ec;
    co_return failed_;
  }
  if (append(a, b)) co_return co_await flush();
  co_return std::error_code();
}

bool Response::append(std::string_view a, std::string_view b) {
  std::size_t n = a.size() + b.size();
  if (n > 0) {
    if (chunked_) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out_.append(size);
    }
    out_.append(a).append(b);
    if (chunked_) out_.append("\r\n");
  }
  body_.clear();
  return out_.size() >= kWriteBuffer;
}

asio::awaitable<std::error_code> Response::flush() {
  if (failed_) co_return failed_;
  if (out_.empty()) co_return std::error_code();
  // The bytes in flight live in this frame; out_ may grow meanwhile.
  std::string data;
  data.swap(out_);
  if (std::error_code ec = co_await sink_.Send(data)) failed_ = ec;
  co_return failed_;
}

}  // namespace kelp::http1
