/*
 * Checks the phrases and the body rule of status codes with registered, unregistered and boundary
 * values; the loops trace the code, so a failure names it.
 */
#include "platform/http/status.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::http {
namespace {

TEST(StatusTest, Phrases) {
  struct Case {
    int code;
    std::string_view phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {204, "No Content"},
      {299, "status code 299"},  // no registered phrase
      {304, "Not Modified"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {413, "Content Too Large"},  // the current name, not the older one
      {417, "Expectation Failed"},
      {418, "status code 418"},  // marked unused
      {431, "Request Header Fields Too Large"},
      {502, "Bad Gateway"},
      {505, "HTTP Version Not Supported"},
      {999, "status code 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StatusPhrase(c.code), c.phrase);
  }
  // The bare lookup stays empty for the code that the table above expects as "status code 299".
  EXPECT_EQ(StatusText(299), "");
}

TEST(StatusTest, BodyAllowed) {
  for (int code : {100, 101, 199, 204, 304}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(BodyAllowedForStatus(code));
  }
  // 200, 205, 303 and 305 sit right beside refused codes, so a range widened by one would fail
  // here.
  for (int code : {200, 205, 206, 303, 305, 404, 999}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(BodyAllowedForStatus(code));
  }
}
}  // namespace
}  // namespace kelp::http
