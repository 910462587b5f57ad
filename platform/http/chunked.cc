/*
 * Decodes the chunked coding as a state machine that judges framing byte by byte and copies chunk
 * data in runs. The state and counters stay in the object between calls, so Decode resumes where
 * the last input stopped, even between a CR and its LF. The caller drops Consumed bytes, takes
 * Produced bytes and calls again until Done or Err. A failed decoder stays failed.
 */
#include "platform/http/chunked.h"

#include <algorithm>

namespace kelp::http {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::Decode(std::string_view in, char* out, std::size_t cap) {
  Step step;
  // The byte that broke the coding is not consumed, and Produced still counts data copied earlier
  // in this call.
  auto fail = [&](const char* why) {
    state_ = State::kFailed;
    step.Err = Error(why);
    return step;
  };
  auto endSizeLine = [&] {
    if (size_ == 0) {
      state_ = State::kTrailerStart;
    } else {
      state_ = State::kData;
    }
  };
  size_t& i = step.Consumed;
  while (i < in.size() && state_ != State::kDone) {
    char c = in[i];
    if (state_ == State::kSize || state_ == State::kSizeBlank || state_ == State::kExt ||
        state_ == State::kSizeLF) {
      // Counted before the byte is judged: with a limit of 4096, byte 4096 passes and the next one
      // fails.
      if (limits_.MaxSizeLine > 0 && ++line_ > limits_.MaxSizeLine) {
        return fail("chunk size line too long");
      }
    } else if (state_ == State::kTrailerStart || state_ == State::kTrailerLine ||
               state_ == State::kEndLF) {
      if (limits_.MaxTrailer > 0 && ++trailer_ > limits_.MaxTrailer) {
        return fail("chunked trailer too large");
      }
    }
    switch (state_) {
      case State::kSize: {
        int d = hexDigit(c);
        if (d >= 0) {
          // Sixteen hex digits fill 64 bits, so size_ cannot overflow; leading zeros count too.
          // "1a" gives 1, then 1 * 16 + 10 = 26.
          if (++digits_ > 16) return fail("chunk length too large");
          size_ = size_ * 16 + static_cast<uint64_t>(d);
          ++i;
          break;
        }
        if (digits_ == 0) return fail("malformed chunk length");
        if (isBlank(c)) {
          state_ = State::kSizeBlank;
        } else if (c == ';') {
          state_ = State::kExt;
        } else if (c == '\r') {
          state_ = State::kSizeLF;
        } else if (c == '\n') {
          endSizeLine();
        } else {
          return fail("malformed chunk length");
        }
        ++i;
        break;
      }
      case State::kSizeBlank:
        if (c == ';') {
          state_ = State::kExt;
        } else if (c == '\r') {
          state_ = State::kSizeLF;
        } else if (c == '\n') {
          endSizeLine();
        } else if (!isBlank(c)) {
          return fail("malformed chunk length");
        }
        ++i;
        break;
      case State::kExt:
        if (c == '\r') {
          state_ = State::kSizeLF;
        } else if (c == '\n') {
          endSizeLine();
        }
        ++i;
        break;
      case State::kSizeLF:
        if (c != '\n') return fail("malformed chunk line ending");
        endSizeLine();
        ++i;
        break;
      case State::kData: {
        // A full output stops the decoder only when more data is due, so the framing after a chunk
        // is still read and Done can come with the last data bytes.
        if (step.Produced == cap) return step;
        // With size_ 8 and 3 input bytes left, 3 are copied if they fit and 5 stay due.
        size_t n = std::min<uint64_t>({size_, in.size() - i, cap - step.Produced});
        std::copy_n(in.data() + i, n, out + step.Produced);
        i += n;
        step.Produced += n;
        size_ -= n;
        if (size_ == 0) state_ = State::kDataCR;
        break;
      }
      case State::kDataCR:
      case State::kDataLF:
        if (c == '\r' && state_ == State::kDataCR) {
          state_ = State::kDataLF;
        } else if (c == '\n') {
          state_ = State::kSize;
          // size_ needs no reset: kData is left only once it has reached 0.
          digits_ = 0;
          line_ = 0;
        } else {
          return fail("malformed chunked encoding: missing line end after chunk data");
        }
        ++i;
        break;
      case State::kTrailerStart:
        if (c == '\r') {
          state_ = State::kEndLF;
        } else if (c == '\n') {
          state_ = State::kDone;
        } else {
          state_ = State::kTrailerLine;
        }
        ++i;
        break;
      case State::kTrailerLine:
        if (c == '\n') state_ = State::kTrailerStart;
        ++i;
        break;
      case State::kEndLF:
        if (c != '\n') return fail("malformed chunked encoding: bad trailer end");
        state_ = State::kDone;
        ++i;
        break;
      case State::kDone:
        break;
      case State::kFailed:
        return fail("malformed chunked encoding");
    }
  }
  // Empty input skips the loop, so an earlier failure is reported again here.
  if (state_ == State::kFailed) return fail("malformed chunked encoding");
  step.Done = state_ == State::kDone;
  return step;
}

}  // namespace kelp::http
