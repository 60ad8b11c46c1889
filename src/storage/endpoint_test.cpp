/*
 * Checks ParseEndpoint against a table that pairs endpoint texts with the origin, base path and
 * Host value each must give.
 */
#include "storage/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rerizad::storage {
namespace {

TEST(ParseEndpoint, OriginBasePathAndHost) {
  struct Case {
    std::string endpoint;
    std::string origin, base_path, host;
  };
  // Port 80 leaves the Host value under http but stays under https, and the origin keeps it in
  // both cases. The last row has its slash inside the query, where it must not start a base path.
  const std::vector<Case> cases = {
      {"s3.example.com", "https://s3.example.com", "", "s3.example.com"},
      {"HTTP://127.0.0.1:9000", "http://127.0.0.1:9000", "", "127.0.0.1:9000"},
      {"http://h:80/", "http://h:80", "", "h"},
      {"https://h:443", "https://h:443", "", "h"},
      {"https://h:80", "https://h:80", "", "h:80"},
      {"http://user:pw@h:8080/base//?x=1#f", "http://h:8080", "/base", "h:8080"},
      {"http://[::1]:9000/s3", "http://[::1]:9000", "/s3", "[::1]:9000"},
      {"http://[::1]", "http://[::1]", "", "[::1]"},
      {"https://h?x=/y", "https://h", "", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Endpoint ep = ParseEndpoint(c.endpoint);
    EXPECT_EQ(ep.origin, c.origin);
    EXPECT_EQ(ep.base_path, c.base_path);
    EXPECT_EQ(ep.host, c.host);
  }
}

}  // namespace
}  // namespace rerizad::storage
