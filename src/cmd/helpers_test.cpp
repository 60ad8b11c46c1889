#include "cmd/helpers.h"

#include <gtest/gtest.h>

namespace rerizad {
namespace {

TEST(ParseVuroUri, SplitsHostAndDecodedPath) {
  struct Case {
    const char* text;
    const char* bucket;
    const char* key;
  };
  const Case cases[] = {
      {"vuro://photos", "photos", ""},
      {"vuro://photos/", "photos", ""},
      {"vuro://photos/2016/a.jpg", "photos", "2016/a.jpg"},
      {"vuro://photos/dir/", "photos", "dir/"},
      {"vuro://photos/2016//a.jpg", "photos", "2016//a.jpg"},
      {"vuro://photos/a/../b/./c", "photos", "a/../b/./c"},
      {"vuro://photos/a%20b.jpg", "photos", "a b.jpg"},
      {"vuro://photos/a+b", "photos", "a+b"},
      {"vuro://photos/a.jpg?x=1", "photos", "a.jpg"},
      {"vuro://photos/a.jpg#frag", "photos", "a.jpg"},
      {"vuro://user@photos/k", "photos", "k"},
      {"vuro:///a", "", "a"},
      {"vuro://", "", ""},
      {"photos/a.jpg", "", "photos/a.jpg"},
      {"/a", "", "a"},
      {"vuro://b/%E4%B8%AD", "b", "\xe4\xb8\xad"},
  };
  for (const Case& c : cases) {
    auto got = Helpers::ParseVuroUri(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << ErrorText(got.error());
    EXPECT_EQ(got->bucket, c.bucket) << c.text;
    EXPECT_EQ(got->key, c.key) << c.text;
  }
}

TEST(ParseVuroUri, MalformedTextIsAParseError) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"vuro://a b/k", "parse vuro://a b/k: invalid character \" \" in host name"},
      {"vuro://b/%zz", "parse vuro://b/%zz: invalid URL escape \"%zz\""},
      {"vuro://b/a%2", "parse vuro://b/a%2: invalid URL escape \"%2\""},
      {"vuro://b/k#%x", "parse vuro://b/k#%x: invalid URL escape \"%x\""},
      {"vuro://b{}/k", "parse vuro://b{}/k: invalid character \"{\" in host name"},
      {"vuro://b:x/k", "parse vuro://b:x/k: invalid port \":x\" after host"},
      {"vuro://b/k\n", "parse vuro://b/k\n: net/url: invalid control character in URL"},
      {"://b", "parse ://b: missing protocol scheme"},
  };
  for (const Case& c : cases) {
    auto got = Helpers::ParseVuroUri(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(ErrorText(got.error()), c.message);
    EXPECT_EQ(got->bucket, "");
    EXPECT_EQ(got->key, "");
  }
}

TEST(ResolveBucket, TakesTheHostOfAUriOrTheTrimmedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"  vuro://photos/2016/a.jpg \t", "photos"},
      {"photos", "photos"},
      {"vuro://", ""},
      {"vuro:///a", ""},
      {"", ""},
      {"   ", ""},
      {"VURO://photos/a", "VURO://photos/a"},
      {"a/b", "a/b"},
      {"vuro://a b", "vuro://a b"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Helpers::ResolveBucket(text), want) << text;
}

TEST(ResolveObjectWithBucket, UrisKeepTheirKeyAndBareNamesAreCleaned) {
  struct Case {
    const char* text;
    const char* bucket;
    const char* key;
  };
  const Case cases[] = {
      {"vuro://photos/2016//a.jpg", "photos", "2016//a.jpg"},
      {"vuro://photos/a%20b.jpg", "photos", "a b.jpg"},
      {" vuro://photos/k ", "photos", "k"},
      {"./docs//a.txt", "", "docs/a.txt"},
      {".bashrc", "", "bashrc"},
      {"/abs/a", "", "/abs/a"},
      {".", "", ""},
      {"../a", "", "./a"},
      {"a/b/", "", "a/b"},
      {"vuro://b/%zz", "", "vuro://b/%zz"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    BucketKey got = Helpers::ResolveObjectWithBucket(c.text);
    EXPECT_EQ(got.bucket, c.bucket) << c.text;
    EXPECT_EQ(got.key, c.key) << c.text;
  }
}

TEST(CheckVuroUriSyntax, OnlyUrisThatDoNotParseAreErrors) {
  struct Case {
    const char* text;
    const char* message;  // "" when the text passes
  };
  const Case cases[] = {
      {"vuro://bad name/k", "parse vuro://bad name/k: invalid character \" \" in host name"},
      {"  vuro://b/%zz \t", "parse vuro://b/%zz: invalid URL escape \"%zz\""},
      {"vuro://b:x", "parse vuro://b:x: invalid port \":x\" after host"},
      {"vuro://b/a\x01b", "parse vuro://b/a\x01b: net/url: invalid control character in URL"},
      {"vuro://photos/2016/a.jpg", ""},
      {"vuro://photos", ""},
      {"vuro://", ""},
      {"vuro:///a", ""},
      {" vuro://photos/k\n", ""},
      // Without the exact scheme the text is a plain name, whatever it holds.
      {"VURO://bad name", ""},
      {"bad name/%zz", ""},
      {"s3://bad name", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Error err = Helpers::CheckVuroUriSyntax(c.text);
    EXPECT_EQ(err ? ErrorText(err) : "", c.message) << c.text;
  }
}

TEST(GuessMIMEType, GivenTypeWinsThenExtensionThenOctetStream) {
  struct Case {
    const char* key;
    const char* given;
    const char* want;
  };
  const Case cases[] = {
      {"a.JPG", "", "image/jpeg"},
      {"x/y/photo.png", "", "image/png"},
      {"README", "", "application/octet-stream"},
      {"dir.old/file", "", "application/octet-stream"},
      {"x.png", "image/webp", "image/webp"},
      {"k", "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {"index.html", "", "text/html"},
      {"a.unknownext", "", "application/octet-stream"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Helpers::GuessMIMETypeByKeyWithDefault(c.key, c.given), c.want) << c.key;
}

TEST(EnsureS3Credentions, MissingFileShowsAnExample) {
  Error err = Helpers::EnsureS3Credentions("/nonexistent-dir/.aws/credentials");
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorText(err),
            "Please ensure that you've configured s3 credentials in "
            "/nonexistent-dir/.aws/credentials!\nThe credentials config might look like:\n\n"
            "[default]\naws_access_key_id = <TORVA-ACCESS-KEY>\n"
            "aws_secret_access_key = <TORVA-SECRET-KEY>");
  EXPECT_FALSE(Helpers::EnsureS3Credentions("/tmp"));  // a folder passes
}

}  // namespace
}  // namespace rerizad
