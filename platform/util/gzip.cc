#include "platform/util/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace kelp::util {

struct GzipInflater::State {
  z_stream z{};
  bool open = false;
  bool failed = false;
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: gzip wrapper only, no raw or zlib streams.
  state_->open = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipInflater::~GzipInflater() {
  if (state_->open) inflateEnd(&state_->z);
}

GzipInflater::Step GzipInflater::Inflate(std::string_view in, char* out, std::size_t cap) {
  Step step;
  State& s = *state_;
  if (!s.open || s.failed) {
    step.Err = Error("gzip: invalid stream");
    return step;
  }
  // Runs also without new input: zlib may hold output of input it has already taken.
  while (step.Produced < cap) {
    if (at_end_ && step.Consumed == in.size()) break;
    if (at_end_) {
      // A new member begins; anything else after a member is corrupt data.
      if (inflateReset(&s.z) != Z_OK) {
        s.failed = true;
        step.Err = Error("gzip: invalid stream");
        return step;
      }
      at_end_ = false;
    }
    std::string_view rest = in.substr(step.Consumed);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    s.z.avail_in = static_cast<uInt>(std::min<std::size_t>(rest.size(), 1u << 30));
    s.z.next_out = reinterpret_cast<Bytef*>(out + step.Produced);
    s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(cap - step.Produced, 1u << 30));
    const uInt in_before = s.z.avail_in;
    const uInt out_before = s.z.avail_out;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    step.Consumed += in_before - s.z.avail_in;
    step.Produced += out_before - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      at_end_ = true;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) break;  // no progress possible with this input and room
    s.failed = true;
    step.Err = Error(std::string("gzip: ") + (s.z.msg ? s.z.msg : "invalid data"));
    return step;
  }
  return step;
}

}  // namespace kelp::util
