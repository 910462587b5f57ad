#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "asio.hpp"
#include "platform/http/conn.h"
#include "platform/http/handler.h"
#include "platform/http2/conn.h"
#include "platform/http2/fields.h"
#include "platform/http2/stream.h"
#include "platform/tls/stream.h"
#include "platform/util/async.h"

namespace kelp::http2 {

// One HTTP/2 connection: the nghttp2 session, its reader and writer, and the state of its
// streams. Owned through shared_ptr by ServeConn and by each stream's coroutine; everything
// runs on the connection's strand.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(TlsStream& stream, http::ConnControl& ctl, http::Handler& h, const Limits& limits,
         const asio::any_io_executor& ex)
      : stream_(stream),
        ctl_(ctl),
        handler_(h),
        limits_(limits),
        ex_(ex),
        addr_(ctl.RemoteAddr()),
        writer_alarm_(ex),
        life_(ex) {}
  ~H2Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  asio::awaitable<void> Run();

  // For the streams, on the strand.
  nghttp2_session* Session() { return session_; }
  // The connection has ended: nothing more is submitted.
  bool Done() const { return done_; }
  // Wakes the writer for what was submitted.
  void Wake();
  void Reset(Stream& s, uint32_t code);
  // The handler has read n bytes of the stream's body: the client may send as many more.
  void Consume(Stream& s, std::size_t n);

  // nghttp2 events, reached through the trampolines.
  int onBeginHeaders(const nghttp2_frame* frame);
  int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame* frame);
  int onDataChunk(int32_t id, const uint8_t* data, std::size_t len);
  int onStreamClose(int32_t id);
  int onFrameSend(const nghttp2_frame* frame);
  int onFrameNotSend(const nghttp2_frame* frame);

 private:
  bool initSession();
  asio::awaitable<bool> flush();
  asio::awaitable<bool> writeAll(std::string_view bytes);
  asio::awaitable<bool> readPreface(std::string& got);
  asio::awaitable<void> reject(uint16_t suite);
  bool feed(const uint8_t* data, std::size_t n);
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> lifecycle();
  // Resets the streams whose answer is late; the next stream limit to wait for.
  Clock::time_point resetLateStreams(Clock::time_point now);
  void finish();

  void poke() { life_.Wake(); }
  void goAway();
  void liveChanged();
  // The answer's END_STREAM went out: the answer is complete.
  void answerSent(Stream& s);
  void bodyEnd(Stream& s);
  void startStream(const std::shared_ptr<Stream>& s, bool end_stream);
  asio::awaitable<void> serveStream(std::shared_ptr<Stream> s, HandOver how, bool too_large);
  void maybeRemove(Stream& s);
  Stream* find(int32_t id);

  TlsStream& stream_;
  http::ConnControl& ctl_;
  http::Handler& handler_;
  const Limits limits_;
  asio::any_io_executor ex_;
  const std::string addr_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // live: open or handler running
  std::string pending_;                                 // bytes on their way to the socket

  // The writer parks here between flushes, and the connection's own socket steps (the
  // preface's reads, the frames' writes) wait here.
  Alarm writer_alarm_;
  bool wake_pending_ = false;
  // The lifecycle coroutine waits here for the earliest of its three time points and the
  // streams' write limits; life_at_ is the time it waits for.
  Alarm life_;
  Clock::time_point life_at_ = Clock::time_point::max();
  Clock::time_point settings_at_ = Clock::time_point::max();
  Clock::time_point idle_at_ = Clock::time_point::max();
  Clock::time_point close_at_ = Clock::time_point::max();
  bool going_away_ = false;
  bool goaway_sent_ = false;
  bool done_ = false;
  bool refused_ = false;  // the session failed on the client's input
};

}  // namespace kelp::http2
