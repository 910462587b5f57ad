#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.h"

namespace kelp::http2 {

// The announced SETTINGS_MAX_HEADER_LIST_SIZE; a larger request header list is answered 431.
inline constexpr std::size_t kMaxHeaderListSize = 1048576 + 320;

// One request header block as it arrives, field by field, checked as it grows.
class RequestFields {
 public:
  enum class Add { kOk, kMalformed };

  // Takes one field of the block (names as on the wire). Malformed: the stream must be reset
  // with PROTOCOL_ERROR. Fields past the list size limit are counted but not kept.
  Add Field(std::string_view name, std::string_view value);

  bool TooLarge() const { return size_ > kMaxHeaderListSize; }
  // Decoded size so far: names, values and 32 bytes per field.
  std::size_t Size() const { return size_; }

  // Pseudo-fields; nullopt when absent.
  std::optional<std::string> Method, Scheme, Authority, Path;
  // Regular fields in received order, names lower case.
  std::vector<std::pair<std::string, std::string>> Regular;

 private:
  std::size_t size_ = 0;
  bool seen_regular_ = false;
};

// Checks a trailer field: no pseudo-fields, valid name and value.
bool ValidTrailerField(std::string_view name, std::string_view value);

// What the server does with a complete request header block.
struct HandOver {
  enum class Kind {
    kServe,      // hand r to ServeHTTP
    kAnswer400,  // answer 400 with Message through the error-answer form
    kReset,      // reset the stream with PROTOCOL_ERROR
  };
  Kind What = Kind::kServe;
  std::string Message;
  bool NeedsContinue = false;  // the client sent "Expect: 100-continue"
};

// Fills Method, Target, Host, Headers and ContentLength of r from a header block that is not
// too large. end_stream: the HEADERS frame ended the stream, so no body follows.
HandOver BuildRequest(const RequestFields& f, bool end_stream, http::Request& r);

}  // namespace kelp::http2
