#include "storage/transport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace rerizad::storage {
namespace {

TEST(ChooseCaLocation, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string file;  // expected
    std::string dir;   // expected
  };
  const Case cases[] = {
      {"nothing set: libcurl's default", {}, "", ""},
      {"AWS_CA_BUNDLE", {{"AWS_CA_BUNDLE", "/a/bundle.pem"}}, "/a/bundle.pem", ""},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", "/s/cert.pem"}}, "/s/cert.pem", ""},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", "/s/certs"}}, "", "/s/certs"},
      {"AWS_CA_BUNDLE wins over both",
       {{"AWS_CA_BUNDLE", "/a/bundle.pem"}, {"SSL_CERT_FILE", "/s/cert.pem"},
        {"SSL_CERT_DIR", "/s/certs"}},
       "/a/bundle.pem", ""},
      {"SSL_CERT_FILE wins over SSL_CERT_DIR",
       {{"SSL_CERT_FILE", "/s/cert.pem"}, {"SSL_CERT_DIR", "/s/certs"}}, "/s/cert.pem", ""},
      {"an empty AWS_CA_BUNDLE is unset",
       {{"AWS_CA_BUNDLE", ""}, {"SSL_CERT_FILE", "/s/cert.pem"}}, "/s/cert.pem", ""},
      {"empty files fall through to the folder",
       {{"AWS_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "/s/certs"}}, "",
       "/s/certs"},
      {"everything empty", {{"AWS_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       "", ""},
      {"other variables are not read",
       {{"CURL_CA_BUNDLE", "/c/bundle.pem"}, {"SSL_CERT", "/x"}, {"AWS_CA_PATH", "/y"}}, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaLocation got = ChooseCaLocation([&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.file, c.file);
    EXPECT_EQ(got.dir, c.dir);
  }
}

}  // namespace
}  // namespace rerizad::storage
