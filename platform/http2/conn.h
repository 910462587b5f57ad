#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "asio.hpp"
#include "platform/http/conn.h"
#include "platform/http/handler.h"
#include "platform/http2/fields.h"
#include "platform/http2/stream.h"
#include "platform/tls/stream.h"
#include "platform/util/async.h"

namespace kelp::http2 {

using tls::TlsStream;

// Limits of an HTTP/2 connection; tests shrink them.
struct Limits {
  std::chrono::steady_clock::duration Preface = std::chrono::seconds(10);
  std::chrono::steady_clock::duration Settings = std::chrono::seconds(2);
  std::chrono::steady_clock::duration StreamWrite = std::chrono::seconds(30);
  std::chrono::steady_clock::duration Idle = std::chrono::seconds(120);
  std::chrono::steady_clock::duration CloseDelay = std::chrono::seconds(1);
};

// Serves a connection whose handshake chose "h2" until it ends. Runs on the connection's
// strand; returns when the connection is done (the caller closes the socket).
asio::awaitable<void> ServeConn(TlsStream& stream, http::ConnControl& ctl, http::Handler& h,
                                const Limits& limits = {});

// Emits the request's cancellation once: a handler left in the slot by an operation that has
// completed since must not be called a second time.
inline void fire(Stream& s) {
  if (s.CancelFired) return;
  s.CancelFired = true;
  s.Cancel.emit(asio::cancellation_type::terminal);
}

inline bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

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
        writer_wake_(ex),
        life_(ex) {}
  ~H2Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  asio::awaitable<void> Run();

  // Used by a stream's writer and body reader, on the strand.
  void WriteHeader(Stream& s, int status);
  asio::awaitable<std::error_code> Write(Stream& s, asio::const_buffer data);
  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(Stream& s,
                                                                asio::mutable_buffer buf);
  void CloseBody(Stream& s);

  // nghttp2 events, reached through the trampolines below.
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

  void wake();
  void poke() { life_.Wake(); }
  void goAway();
  void liveChanged();
  void resetStream(Stream& s, uint32_t code);
  // The one way a stream ends before its answer is complete: its handler's reads and writes
  // fail with why, its waits wake and its request is cancelled.
  void endStream(Stream& s, std::error_code why);
  // Wakes whatever of the stream's handler waits: body reads and writes.
  static void wakeWaits(Stream& s);
  void startStream(const std::shared_ptr<Stream>& s, bool end_stream);
  asio::awaitable<void> serveStream(std::shared_ptr<Stream> s, HandOver how, bool too_large);
  void finishAnswer(Stream& s);
  void commit(Stream& s, bool final);
  void bodyEnd(Stream& s);
  void consume(Stream& s, std::size_t n);
  void maybeRemove(Stream& s);
  Stream* find(int32_t id);

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*);

  TlsStream& stream_;
  http::ConnControl& ctl_;
  http::Handler& handler_;
  const Limits limits_;
  asio::any_io_executor ex_;
  const std::string addr_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // live: open or handler running
  std::string pending_;                                 // bytes on their way to the socket

  Alarm writer_wake_;  // the writer parks here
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
