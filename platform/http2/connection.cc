#include "platform/http2/connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/response.h"
#include "platform/http2/answer_fields.h"
#include "platform/http2/cipher.h"
#include "platform/util/log.h"
#include "platform/util/quote.h"
#include "platform/util/stacktrace.h"

namespace kelp::http2 {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int32_t kWindow = 1048576;
// Bytes gathered from nghttp2 for one socket write.
constexpr std::size_t kWriteChunk = 64 * 1024;
// A header block that decodes to this much is an attack, not a large request.
constexpr std::size_t kHeaderBomb = 4 * kMaxHeaderListSize;

// Static trampolines: nghttp2 callbacks to members. They never throw.
#define KELP_GUARD(expr)                 \
  try {                                  \
    return expr;                         \
  } catch (...) {                        \
    return NGHTTP2_ERR_CALLBACK_FAILURE; \
  }

int cbBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  KELP_GUARD(static_cast<H2Conn*>(user)->onBeginHeaders(frame))
}
int cbHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t namelen,
             const uint8_t* value, std::size_t valuelen, uint8_t, void* user) {
  KELP_GUARD(static_cast<H2Conn*>(user)->onHeader(
      frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
      std::string_view(reinterpret_cast<const char*>(value), valuelen)))
}
int cbFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  KELP_GUARD(static_cast<H2Conn*>(user)->onFrameRecv(frame))
}
int cbDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, std::size_t len,
                void* user) {
  KELP_GUARD(static_cast<H2Conn*>(user)->onDataChunk(id, data, len))
}
int cbStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  KELP_GUARD(static_cast<H2Conn*>(user)->onStreamClose(id))
}
int cbFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  KELP_GUARD(static_cast<H2Conn*>(user)->onFrameSend(frame))
}
int cbFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
  KELP_GUARD(static_cast<H2Conn*>(user)->onFrameNotSend(frame))
}

#undef KELP_GUARD

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// The ResponseWriter handed to ServeHTTP for one stream.
class StreamWriter final : public http::ResponseWriter {
 public:
  StreamWriter(H2Conn& c, Stream& s) : c_(c), s_(s) {}
  http::Header& header() override { return s_.Header; }
  void WriteHeader(int status) override { s_.WriteHeader(c_, status); }
  asio::awaitable<std::error_code> Write(asio::const_buffer data) override {
    return s_.Write(c_, data);
  }
  void Abort() override { s_.CutAnswer(c_); }

 private:
  H2Conn& c_;
  Stream& s_;
};

// The request body of one stream; keeps the connection state alive while the handler holds it.
class StreamBody final : public http::BodyReader {
 public:
  StreamBody(std::weak_ptr<H2Conn> c, std::weak_ptr<Stream> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
    auto c = c_.lock();
    auto s = s_.lock();
    if (!c || !s)
      co_return std::pair<std::error_code, std::size_t>{asio::error::connection_aborted, 0};
    auto r = co_await s->Read(*c, buf);
    co_return r;
  }
  void Close() override {
    auto c = c_.lock();
    auto s = s_.lock();
    if (c && s) s->CloseBody(*c);
  }

 private:
  // Weak: the stream owns its request, and the request this body.
  std::weak_ptr<H2Conn> c_;
  std::weak_ptr<Stream> s_;
};

}  // namespace

bool H2Conn::initSession() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cbBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, cbHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cbFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cbDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cbStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cbFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, cbFrameNotSend);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_http_messaging(opt, 1);
  nghttp2_option_set_no_recv_client_magic(opt, 1);
  // Request bodies are acknowledged as the handler reads them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Relayed answers may carry large header blocks.
  nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
  // A header list at the limit in 16 KiB frames needs some 64 CONTINUATIONs.
  nghttp2_option_set_max_continuations(opt, 256);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1048576},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListSize)},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow) == 0;
}

asio::awaitable<void> H2Conn::Run() {
  ctl_.SetState(http::ConnState::kActive);
  if (auto suite = ProhibitedCipherSuite(stream_.native_handle())) {
    co_await reject(*suite);
    co_return;
  }
  if (!initSession()) {
    util::Log("http2: server closing client connection: cannot set up the session");
    co_return;
  }
  bool ok = co_await flush();
  if (!ok) co_return;

  std::string got;
  ok = co_await readPreface(got);
  if (!ok) co_return;
  settings_at_ = Clock::now() + limits_.Settings;
  idle_at_ = Clock::now() + limits_.Idle;
  std::weak_ptr<H2Conn> weak = weak_from_this();
  ctl_.OnShutdown([weak] {
    if (auto c = weak.lock()) c->goAway();
  });
  if (ctl_.ShuttingDown()) goAway();
  if (got.size() > kPreface.size() &&
      !feed(reinterpret_cast<const uint8_t*>(got.data()) + kPreface.size(),
            got.size() - kPreface.size())) {
    finish();
    co_return;
  }
  co_await (reader() || writer() || lifecycle());
  finish();
}

asio::awaitable<bool> H2Conn::writeAll(std::string_view bytes) {
  // Nearly always the socket takes it all at once, and then no timer is needed.
  std::error_code ec = co_await Step(
      writer_alarm_, Clock::now() + limits_.Write,
      [&] {
        std::error_code wec;
        bytes.remove_prefix(stream_.TryWrite(asio::buffer(bytes), wec));
        if (wec) return wec;
        return bytes.empty() ? std::error_code() : std::error_code(asio::error::would_block);
      },
      [&](auto done) { asio::async_write(stream_, asio::buffer(bytes), std::move(done)); });
  co_return !ec;
}

// Sends what nghttp2 has queued; false when the connection cannot go on.
asio::awaitable<bool> H2Conn::flush() {
  while (true) {
    pending_.clear();
    while (pending_.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        util::Log(std::string("http2: server closing client connection: ") +
                  nghttp2_strerror(static_cast<int>(n)));
        co_return false;
      }
      if (n == 0) break;
      pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (pending_.empty()) co_return true;
    bool ok = co_await writeAll(pending_);
    if (!ok) co_return false;
  }
}

asio::awaitable<void> H2Conn::reject(uint16_t suite) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int shift = 12; shift >= 0; shift -= 4) {
    int d = (suite >> shift) & 15;
    if (d != 0 || !hex.empty() || shift == 0) hex.push_back(kHex[d]);
  }
  std::string debug = "Prohibited TLS 1.2 Cipher Suite: " + hex;
  std::size_t len = 8 + debug.size();
  std::string frame = {static_cast<char>(len >> 16),
                       static_cast<char>(len >> 8),
                       static_cast<char>(len),
                       0x07,
                       0x00,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0,  // last stream 0
                       0,
                       0,
                       0,
                       static_cast<char>(NGHTTP2_INADEQUATE_SECURITY)};
  frame += debug;
  co_await writeAll(frame);
}

asio::awaitable<bool> H2Conn::readPreface(std::string& got) {
  std::array<char, 4096> buf;
  const Clock::time_point until = Clock::now() + limits_.Preface;
  while (got.size() < kPreface.size()) {
    std::size_t n = 0;
    std::error_code ec = co_await Step(
        writer_alarm_, until, NoAttempt,
        [&](auto done) { stream_.async_read_some(asio::buffer(buf), std::move(done)); }, {}, &n);
    if (ec == asio::error::timed_out) co_return false;  // the preface limit passed: closed silently
    if (ec) {
      if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
        util::Log("http2: server: error reading preface from client " + addr_ + ": " +
                  ec.message());
      }
      co_return false;
    }
    got.append(buf.data(), n);
  }
  if (std::string_view(got).substr(0, kPreface.size()) != kPreface) {
    util::Log("http2: server: error reading preface from client " + addr_ + ": bogus greeting " +
              util::Quote(std::string_view(got).substr(0, kPreface.size())));
    co_return false;
  }
  co_return true;
}

bool H2Conn::feed(const uint8_t* data, std::size_t n) {
  if (refused_) return true;  // a GOAWAY is on its way; the rest is not looked at
  ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  Wake();
  if (rv >= 0) return true;
  // Floods (CONTINUATION, settings, pings, resets) are the client's fault: tell it so.
  if (rv != NGHTTP2_ERR_NOMEM && rv != NGHTTP2_ERR_CALLBACK_FAILURE &&
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM) == 0) {
    refused_ = true;
    return true;
  }
  util::Log(std::string("http2: server closing client connection: ") +
            nghttp2_strerror(static_cast<int>(rv)));
  return false;
}

asio::awaitable<void> H2Conn::reader() {
  std::vector<uint8_t> buf(16384);
  while (true) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), use_result);
    if (ec) co_return;  // the client went away; nothing to log
    if (!feed(buf.data(), n)) co_return;
  }
}

asio::awaitable<void> H2Conn::writer() {
  while (true) {
    wake_pending_ = false;
    bool ok = co_await flush();
    if (!ok) co_return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // Nothing more to exchange; give the client a moment to read the last frames.
      if (close_at_ == Clock::time_point::max()) {
        close_at_ = Clock::now() + limits_.CloseDelay;
        poke();
      }
    }
    if (wake_pending_) continue;
    co_await writer_alarm_.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return;
  }
}

asio::awaitable<void> H2Conn::lifecycle() {
  while (true) {
    auto now = Clock::now();
    if (settings_at_ <= now) {
      util::Log("timeout waiting for SETTINGS frames from " + addr_);
      co_return;
    }
    if (close_at_ <= now) co_return;
    if (idle_at_ <= now) {
      idle_at_ = Clock::time_point::max();
      goAway();
      continue;
    }
    const Clock::time_point next_stream = resetLateStreams(now);
    life_at_ = std::min({settings_at_, close_at_, idle_at_, next_stream});
    co_await life_.Wait(life_at_);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return;
  }
}

Clock::time_point H2Conn::resetLateStreams(Clock::time_point now) {
  std::vector<std::shared_ptr<Stream>> late;
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, s] : streams_) {
    if (s->State == Answer::kEnded || s->Closed) continue;
    if (s->WriteBy <= now) {
      late.push_back(s);
    } else {
      next = std::min(next, s->WriteBy);
    }
  }
  for (const auto& s : late) Reset(*s, NGHTTP2_INTERNAL_ERROR);
  return next;
}

void H2Conn::Wake() {
  if (done_) return;
  wake_pending_ = true;
  writer_alarm_.Wake();
}

// Ends the connection for every stream still around: their reads and writes fail and their
// requests are cancelled.
void H2Conn::finish() {
  done_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->Closed = true;
    if (s->State != Answer::kEnded && s->State != Answer::kCutting) s->ClientLeft = true;
    s->End(asio::error::connection_aborted);
    if (!s->Running) endRecord(*s);
  }
}

void H2Conn::goAway() {
  if (going_away_ || done_ || session_ == nullptr) return;
  going_away_ = true;
  idle_at_ = Clock::time_point::max();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  Wake();
  poke();
}

// Moves the idle and close deadlines as streams come and go.
void H2Conn::liveChanged() {
  if (done_) return;
  if (!streams_.empty()) {
    idle_at_ = Clock::time_point::max();
    return;
  }
  if (goaway_sent_) {
    close_at_ = std::min(close_at_, Clock::now() + limits_.CloseDelay);
  } else if (!going_away_) {
    idle_at_ = Clock::now() + limits_.Idle;
  }
  poke();
}

Stream* H2Conn::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Conn::Reset(Stream& s, uint32_t code) {
  if (done_) return;
  if (!s.Closed && s.State != Answer::kEnded) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, code);
    Wake();
  }
  s.End(asio::error::connection_reset);
}

void H2Conn::maybeRemove(Stream& s) {
  if (s.Running || !s.Closed) return;
  endRecord(s);
  if (streams_.erase(s.Id) > 0) liveChanged();
}

void H2Conn::Consume(Stream& s, std::size_t n) {
  if (done_ || n == 0) return;
  nghttp2_session_consume(session_, s.Id, n);
  Wake();
}

int H2Conn::onBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>(ex_, frame->hd.stream_id);
  streams_[s->Id] = s;
  liveChanged();
  return 0;
}

int H2Conn::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = find(frame->hd.stream_id);
  if (s == nullptr || s->Blocks == Block::kBadRequest || s->Blocks == Block::kBadTrailers) {
    return 0;
  }
  if (s->Blocks == Block::kTrailers) {
    if (!ValidTrailerField(name, value)) s->Blocks = Block::kBadTrailers;
    return 0;
  }
  if (s->Fields.Field(name, value) == RequestFields::Add::kMalformed) {
    s->Blocks = Block::kBadRequest;
  }
  if (s->Fields.Size() > kHeaderBomb) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  return 0;
}

int H2Conn::onFrameRecv(const nghttp2_frame* frame) {
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && settings_at_ != Clock::time_point::max()) {
        settings_at_ = Clock::time_point::max();
        poke();
      }
      return 0;
    case NGHTTP2_HEADERS: {
      auto it = streams_.find(frame->hd.stream_id);
      if (it == streams_.end()) return 0;
      std::shared_ptr<Stream> s = it->second;
      bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (s->Blocks == Block::kRequest || s->Blocks == Block::kBadRequest) {
        const bool malformed = s->Blocks == Block::kBadRequest;
        s->Blocks = Block::kTrailers;
        if (malformed) {
          Reset(*s, NGHTTP2_PROTOCOL_ERROR);
          return 0;
        }
        startStream(s, end_stream);
        return 0;
      }
      // Trailers must end the stream.
      if (s->Blocks == Block::kBadTrailers || !end_stream) {
        Reset(*s, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      bodyEnd(*s);
      return 0;
    }
    case NGHTTP2_DATA:
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (Stream* s = find(frame->hd.stream_id)) bodyEnd(*s);
      }
      return 0;
    default:
      return 0;
  }
}

void H2Conn::bodyEnd(Stream& s) {
  if (!s.EndUpload()) Reset(s, NGHTTP2_PROTOCOL_ERROR);
}

int H2Conn::onDataChunk(int32_t id, const uint8_t* data, std::size_t len) {
  Stream* s = find(id);
  const bool heads_done =
      s != nullptr && (s->Blocks == Block::kTrailers || s->Blocks == Block::kBadTrailers);
  if (!heads_done || !s->TakesData()) {
    if (!done_) nghttp2_session_consume(session_, id, len);
    return 0;
  }
  if (!s->Append(data, len)) {
    nghttp2_session_consume(session_, id, len);
    Reset(*s, NGHTTP2_PROTOCOL_ERROR);
  }
  return 0;
}

int H2Conn::onStreamClose(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<Stream> s = it->second;
  s->Closed = true;
  if (std::size_t left = s->DropPending(); left > 0) {
    nghttp2_session_consume_connection(session_, left);
  }
  // Before our answer was complete, the client reset the stream.
  // A cut answer is reset by the server itself: the client did not leave.
  if (s->State != Answer::kEnded && s->State != Answer::kCutting) s->ClientLeft = true;
  s->End(asio::error::connection_reset);
  maybeRemove(*s);
  return 0;
}

int H2Conn::onFrameSend(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    if (frame->goaway.error_code == NGHTTP2_NO_ERROR) {
      goaway_sent_ = true;
      liveChanged();
    } else {
      util::Log("http2: server connection error from " + addr_ +
                ": connection error: " + nghttp2_http2_strerror(frame->goaway.error_code));
    }
    return 0;
  }
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end_stream) {
    if (Stream* s = find(frame->hd.stream_id)) answerSent(*s);
  }
  return 0;
}

void H2Conn::answerSent(Stream& s) {
  s.State = Answer::kEnded;
  // The answer is complete while the client still sends: stop the upload.
  if (!nghttp2_session_get_stream_remote_close(session_, s.Id)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_NO_ERROR);
  }
}

int H2Conn::onFrameNotSend(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (Stream* s = find(frame->hd.stream_id)) Reset(*s, NGHTTP2_INTERNAL_ERROR);
  return 0;
}

void H2Conn::beginRecord(Stream& s, bool too_large) {
  auto r = std::make_unique<http::RequestRecord>();
  r->Conn = ctl_.Number();
  r->Client = addr_;
  r->ProtoMajor = 2;
  r->ProtoMinor = 0;
  r->Tls = ctl_.TlsVersion();
  // The method and target of a head too large are not known. The stream keeps the texts
  // the record shows: its fields are cleared at the hand-over.
  const std::optional<std::string>& path = s.Fields.Path;
  if (!too_large && s.Fields.Method) {
    s.RecordMethod = *s.Fields.Method;
    r->Method = s.RecordMethod;
  }
  if (!too_large && path) {
    // A browser's origin-form :path with :scheme http is taken as http://:authority:path.
    if (path->starts_with("/") && s.Fields.Scheme == "http" && s.Fields.Authority) {
      s.RecordTarget = "http://" + *s.Fields.Authority + *path;
    } else {
      s.RecordTarget = *path;
    }
    r->Target = s.RecordTarget;
  }
  r->HeadEnd = Clock::now();
  s.Record = std::move(r);
}

void H2Conn::endRecord(Stream& s) {
  std::unique_ptr<http::RequestRecord> r = std::move(s.Record);
  if (!r) return;
  r->BytesIn = static_cast<uint64_t>(s.Received);
  if (s.ClientLeft) r->Result = http::Outcome::kClientGone;
  r->AnswerEnd = Clock::now();
  r->Time = std::chrono::system_clock::now();
  observer_->RequestDone(*r);
}

void H2Conn::startStream(const std::shared_ptr<Stream>& s, bool end_stream) {
  bool too_large = s->Fields.TooLarge();
  if (observer_) beginRecord(*s, too_large);
  HandOver how;
  if (!too_large) {
    how = BuildRequest(s->Fields, end_stream, s->Req);
    if (how.What == HandOver::Kind::kReset) {
      s->Record.reset();  // no answer: a reset
      Reset(*s, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    if (s->Req.Headers.Has("Content-Length") && s->Req.ContentLength >= 0) {
      s->Declared = s->Req.ContentLength;
    }
  }
  s->Req.Record = s->Record.get();
  s->Head = s->Fields.Method.value_or("") == "HEAD";
  s->Fields = RequestFields();
  s->In = end_stream ? Upload::kEnded : how.NeedsContinue ? Upload::kExpecting : Upload::kOpen;
  s->Req.RemoteAddr = addr_;
  s->Req.Cancel = s->Cancel.slot();
  s->Req.Steps = &s->Alarm();
  s->Req.Body = end_stream ? http::NoBody() : std::make_shared<StreamBody>(weak_from_this(), s);
  s->WriteBy = Clock::now() + limits_.StreamWrite;
  // The lifecycle keeps the limits of all streams; it only needs a word when it waits for
  // something later.
  if (s->WriteBy < life_at_) poke();
  s->Running = true;
  asio::co_spawn(ex_, serveStream(s, std::move(how), too_large), [](std::exception_ptr) {});
}

asio::awaitable<void> H2Conn::serveStream(std::shared_ptr<Stream> s, HandOver how, bool too_large) {
  auto self = shared_from_this();
  StreamWriter w(*this, *s);
  std::string fault;
  bool panicked = false;
  try {
    if (too_large) {
      co_await AnswerHeaderTooLarge(w);
    } else if (how.What == HandOver::Kind::kAnswer400) {
      co_await http::WriteTextError(w, how.Message, 400);
    } else {
      co_await handler_.ServeHTTP(w, s->Req);
    }
  } catch (const std::exception& e) {
    panicked = true;
    fault = e.what();
  } catch (...) {
    panicked = true;
    fault = "unknown exception";
  }
  if (panicked) {
    util::Log("http2: panic serving " + addr_ + ": " + fault + "\n" + util::StackTrace());
    Reset(*s, NGHTTP2_INTERNAL_ERROR);
  } else {
    s->FinishAnswer(*this);
  }
  s->Running = false;
  s->FireCancel();
  s->Req.Body->Close();
  maybeRemove(*s);
}

}  // namespace kelp::http2
