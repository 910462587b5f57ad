/*
 * Formats times as HTTP dates in GMT, and keeps the last text per thread so that calls within one
 * second reuse it.
 */
#include "platform/http/date.h"

#include <cstdio>

namespace kelp::http {

std::string FormatHTTPDate(std::time_t t) {
  // Fixed English names, whatever the locale. tm_wday counts from Sunday as 0 and tm_mon from
  // January as 0, so both index directly.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

const std::string& HTTPDateNow() {
  // Per thread, so the hot path takes no lock.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = FormatHTTPDate(now);
    cached_at = now;
  }
  return cached;
}

}  // namespace kelp::http
