/*
 * Checks that check_url lower-cases the host, writes the origin with an explicit port (80 for
 * http, 443 for https), strips IPv6 brackets from the host and drops user info, path and query.
 */
#include "remote/url.hpp"

#include <gtest/gtest.h>

namespace kovra::remote {
namespace {

TEST(CheckUrl, NamesTheHostAndPortAConnectionGoesTo) {
  const struct {
    const char* url;
    const char* origin;
    const char* host;
    unsigned port;
  } cases[] = {
      {"http://Build.Example:8080/x?y", "http://build.example:8080", "build.example", 8080},
      {"https://[::1]/chunks", "https://[::1]:443", "::1", 443},
      {"http://user@10.0.0.5", "http://10.0.0.5:80", "10.0.0.5", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = check_url(c.url);
    // ASSERT rather than EXPECT, since the checks below dereference parts.
    ASSERT_TRUE(parts) << parts.error().message;
    EXPECT_EQ(parts->origin, c.origin);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
  }
}

}  // namespace
}  // namespace kovra::remote
