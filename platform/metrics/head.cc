#include "platform/metrics/head.h"

#include "platform/http/lex.h"

namespace kelp::metrics {

namespace {

// Whether a comma list holds word, in any letter case.
bool listHas(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (http::EqualFold(http::TrimOWS(list.substr(0, comma)), word)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The next line without its ending; false when none is left.
bool nextLine(std::string_view& rest, std::string_view& line) {
  std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return true;
}

}  // namespace

HeadStatus ParseHead(std::string_view buf, std::size_t limit, Head* out,
                     std::size_t* searched) {
  // The end of the head: the first empty line. A line feed is judged with the two bytes after
  // it, so the last two bytes of an incomplete head are looked at again next time.
  std::size_t end = std::string_view::npos;
  const std::size_t from = searched != nullptr ? *searched : 0;
  for (std::size_t lf = buf.find('\n', from); lf != std::string_view::npos;
       lf = buf.find('\n', lf + 1)) {
    if (lf + 1 < buf.size() && buf[lf + 1] == '\n') {
      end = lf + 2;
      break;
    }
    if (lf + 2 < buf.size() && buf[lf + 1] == '\r' && buf[lf + 2] == '\n') {
      end = lf + 3;
      break;
    }
    if (lf + 1 > limit) break;
  }
  if (end == std::string_view::npos) {
    if (searched != nullptr) *searched = buf.size() < 2 ? 0 : buf.size() - 2;
    return buf.size() >= limit ? HeadStatus::kTooLarge : HeadStatus::kIncomplete;
  }
  if (end > limit) return HeadStatus::kTooLarge;

  std::string_view rest = buf.substr(0, end), line;
  nextLine(rest, line);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return HeadStatus::kBad;
  Head h;
  h.Method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!http::IsToken(h.Method) || target.empty() || target[0] != '/') return HeadStatus::kBad;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return HeadStatus::kBad;
  }
  if (version == "HTTP/1.1") {
    h.KeepAlive = true;
  } else if (version != "HTTP/1.0") {
    return HeadStatus::kBad;
  }
  h.Path = target.substr(0, target.find('?'));

  bool close = false, keep_alive = false;
  while (nextLine(rest, line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !http::IsToken(line.substr(0, colon))) {
      return HeadStatus::kBad;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = http::TrimOWS(line.substr(colon + 1));
    if (!http::ValidFieldValue(value)) return HeadStatus::kBad;
    if (http::EqualFold(name, "transfer-encoding")) return HeadStatus::kBad;
    if (http::EqualFold(name, "content-length") && value != "0") return HeadStatus::kBad;
    if (http::EqualFold(name, "connection")) {
      close = close || listHas(value, "close");
      keep_alive = keep_alive || listHas(value, "keep-alive");
    }
  }
  if (close) {
    h.KeepAlive = false;
  } else if (keep_alive) {
    h.KeepAlive = true;
  }
  h.Length = end;
  *out = h;
  return HeadStatus::kComplete;
}

}  // namespace kelp::metrics
