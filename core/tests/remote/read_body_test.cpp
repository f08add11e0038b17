#include <gtest/gtest.h>

#include "kovra/remote.hpp"

namespace kovra::remote {
namespace {

Response reply(long status, std::string_view body) { return Response{status, Bytes(body.begin(), body.end()), {}}; }

TEST(ReadBody, SuccessStatusesAnswerTheBody) {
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
    EXPECT_EQ(body.error().client, ClientFailure::none);
  }
}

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
