/*
 * Sizes the output for the worst case first, so a single deflate call can take the input and
 * finish the stream.
 */
#pragma once

// Test helper: gzip-compresses data in one go, for tests that need gzip answers.

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelp::testutil {

inline std::string GzipOf(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Frees zlib's state before rc is examined, so the throw below leaks nothing; total_out has
  // already been read by then.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace kelp::testutil
