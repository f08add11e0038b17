/*
 * Tests read_body, which turns a Response into either its body or an Error. The tests expect
 * statuses 200 to 299 to return the body. Every other status should give "http N" followed by the
 * trimmed text of the body, or just "http N" when nothing is left. HTML error pages should shrink
 * to their title or first line of text, cut to a bounded length. A failure while reading the body
 * should win over any status.
 */
#include <gtest/gtest.h>

#include "kovra/remote.hpp"

namespace kovra::remote {
namespace {

// The third member is left empty, meaning the body was read without error.
Response reply(long status, std::string_view body) { return Response{status, Bytes(body.begin(), body.end()), {}}; }

TEST(ReadBody, SuccessStatusesAnswerTheBody) {
  // 299 is the highest status read as success; 199 and 300 below are failures.
  for (long status : {200L, 201L, 204L, 299L}) {
    auto body = read_body(reply(status, status == 204 ? "" : "payload"));
    ASSERT_TRUE(body) << status;
    EXPECT_EQ(as_text(*body), status == 204 ? "" : "payload");
  }
}

TEST(ReadBody, OtherStatusesFailWithTheTrimmedText) {
  struct Case {
    long status;
    std::string body;
    std::string message;
  };
  // Trimming covers Unicode spaces as well as ASCII ones, and invalid UTF-8 bytes are each
  // replaced with the replacement character. A body that trims to nothing, as for 500 and 502,
  // leaves no colon in the message.
  const Case cases[] = {
      {404, "no such build\n", "http 404: no such build"},
      {500, "", "http 500"},
      {500, " \t\r\n ", "http 500"},
      {199, "early", "http 199: early"},
      {300, "", "http 300"},
      {304, "", "http 304"},
      {403, "\xC2\xA0 denied \xE3\x80\x80", "http 403: denied"},                  // Unicode spaces trimmed
      {400, "bad \xFF\xFE body", "http 400: bad \xEF\xBF\xBD\xEF\xBF\xBD body"},  // each invalid byte replaced
      {502, "\xE2\x80\xA8", "http 502"},
  };
  for (const auto& c : cases) {
    auto body = read_body(reply(c.status, c.body));
    ASSERT_FALSE(body) << c.status;
    EXPECT_EQ(body.error().message, c.message);
    EXPECT_EQ(body.error().kind, ErrorKind::general);
    // A status failure is a general error and is not marked as a client failure.
    EXPECT_EQ(body.error().client, ClientFailure::none);
  }
}

// A proxy's or server's HTML error page reads as its title, or its first
// line of text, in one line of bounded length.
TEST(ReadBody, AnHtmlErrorPageIsShownByItsTitle) {
  // The page's title wins over its h1 and its server line.
  const std::string nginx =
      "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
      "<center><h1>413 Request Entity Too Large</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n"
      "</body>\r\n</html>\r\n";
  // A 300-character title is cut to 157 characters followed by a single ellipsis character.
  const std::string long_title = "<!DOCTYPE html><title>" + std::string(300, 'x') + "</title>";
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string message;
  };
  // clang-format off
  const Case cases[] = {
      {"nginx's page", 413, nginx, "http 413: 413 Request Entity Too Large"},
      {"title over lines, with entities", 502,
       "<!doctype html>\n<HTML><HEAD><TITLE>\n  Bad\n  Gateway &amp; co &#33;</TITLE></HEAD></HTML>",
       "http 502: Bad Gateway & co !"},
      {"no title: the first line of text", 503,
       "<html><head><style>p{}</style></head><body>\n\n<h1>Service  Unavailable</h1>\n<p>later</p></body></html>",
       "http 503: Service Unavailable"},
      {"a header element is text", 500, "<html><body><header>Oops</header></body></html>", "http 500: Oops"},
      {"a page without text", 500, "<html><head><title> </title></head><body></body></html>", "http 500"},
      {"a long title is cut", 500, long_title, "http 500: " + std::string(157, 'x') + "\xE2\x80\xA6"},
      {"text that is not a page stays whole", 400, "<b>bold</b> claim\nline two",
       "http 400: <b>bold</b> claim\nline two"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Names the case in any failure, since the cases are checked in a loop.
    SCOPED_TRACE(c.name);
    auto body = read_body(reply(c.status, c.body));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, c.message);
  }
}

// A read error set on the response decides the result even at status 200, and the partial body is
// not returned.
TEST(ReadBody, FailureWhileReadingWinsOverTheStatus) {
  for (long status : {200L, 500L}) {
    Response response = reply(status, "partial");
    response.body_error = Error::os(ECONNRESET);
    auto body = read_body(std::move(response));
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is_os(ECONNRESET));
  }
}

}  // namespace
}  // namespace kovra::remote
