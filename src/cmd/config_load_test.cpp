// Loading config.json and global.json: the decoding rules of
// config_file.h and the JSON reader of config_json.h, through Refresh and
// Decode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cmd/config.h"
#include "cmd/errors.h"
#include "util/test_support.h"

namespace rerizad {
namespace {

using test_support::Names;
using test_support::TempDir;
using test_support::WriteFile;

// ---------------------------------------------------------------------------
// Loading config.json

struct S3DecodeCase {
  const char* name;
  std::string document;
  const char* error;  // substring of the error; nullptr for success
  // Expected fields afterwards.
  std::string endpoint;
  std::string region;
  std::string bucket;
  bool debug;
};

TEST(S3ConfigRefresh, DecodesDocuments) {
  // Every case starts from the defaults with bucket "old" and debug on, so
  // that untouched fields are visible.
  const std::string kEp = kDefaultEndpoint;
  const std::vector<S3DecodeCase> cases = {
      {"only bucket", R"({"bucket": "photos"})", nullptr, kEp, "cn-east-1", "photos", true},
      {"all keys",
       R"({"endpoint":"https://e","region":"r","bucket":"b","auditlog":"/a","debug":false})",
       nullptr, "https://e", "r", "b", false},
      {"keys in other case", R"({"EndPoint":"https://e","Region":"r","BUCKET":"b","DEBUG":false})",
       nullptr, "https://e", "r", "b", false},
      // Each key is applied in document order, so the later of two keys that
      // both name the field wins, whichever of them matches exactly.
      {"exact key after folded duplicate", R"({"BUCKET":"folded","bucket":"exact"})", nullptr, kEp,
       "cn-east-1", "exact", true},
      {"folded key after exact duplicate", R"({"bucket":"exact","Bucket":"folded"})", nullptr, kEp,
       "cn-east-1", "folded", true},
      {"dotless i folds to i", "{\"reg\xc4\xb1on\":\"r\"}", nullptr, kEp, "r", "old", true},
      {"unknown keys ignored",
       R"({"colour":"blue","bucket":"b","nested":{"a":[1,2.5e3,true,null]},"buckets":"x"})",
       nullptr, kEp, "cn-east-1", "b", true},
      {"nulls leave fields", R"({"bucket":null,"debug":null,"created_at":null,"region":"r"})",
       nullptr, kEp, "r", "old", true},
      {"top-level null", "null", nullptr, kEp, "cn-east-1", "old", true},
      {"escapes in texts", R"({"bucket":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", nullptr, kEp,
       "cn-east-1", "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", true},
      {"unpaired surrogates", R"({"bucket":"\ud800x\udc00"})", nullptr, kEp, "cn-east-1",
       "\xef\xbf\xbdx\xef\xbf\xbd", true},
      {"invalid utf-8 replaced",
       "{\"bucket\":\"a\xff"
       "b\"}",
       nullptr, kEp, "cn-east-1",
       "a\xef\xbf\xbd"
       "b",
       true},
      // Mismatched values: the error names the field, the other keys apply.
      {"debug as text", R"({"bucket":"b","debug":"yes","region":"r"})",
       "json: cannot unmarshal string into field S3Config.debug of type bool", kEp, "r", "b", true},
      {"number for text", R"({"endpoint":5,"bucket":"b"})",
       "json: cannot unmarshal number into field S3Config.endpoint of type string", kEp,
       "cn-east-1", "b", true},
      {"first mismatch reported", R"({"region":{},"debug":[],"bucket":"b"})",
       "cannot unmarshal object into field S3Config.region of type string", kEp, "cn-east-1", "b",
       true},
      {"top-level array", R"(["bucket"])", "cannot unmarshal array into value of type", kEp,
       "cn-east-1", "old", true},
      // A bad point in time stops the decoding where it stands.
      {"bad time", R"({"bucket":"b","created_at":"yesterday","region":"r"})",
       "parsing time \"yesterday\"", kEp, "cn-east-1", "b", true},
      {"time as number", R"({"updated_at":1,"region":"r"})", "not a JSON string", kEp, "cn-east-1",
       "old", true},
      // Malformed documents change nothing.
      {"empty file", "", "unexpected end of JSON input", kEp, "cn-east-1", "old", true},
      {"truncated", R"({"bucket":"b",)", "unexpected end of JSON input", kEp, "cn-east-1", "old",
       true},
      {"bad value", R"({"bucket":"b","region": x})",
       "invalid character 'x' looking for beginning of value", kEp, "cn-east-1", "old", true},
      {"trailing text", R"({"bucket":"b"} x)", "invalid character 'x' after top-level value", kEp,
       "cn-east-1", "old", true},
      {"missing colon", R"({"bucket" "b"})", "invalid character '\"' after object key", kEp,
       "cn-east-1", "old", true},
      {"missing comma", R"({"bucket":"b" "region":"r"})",
       "invalid character '\"' after object key:value pair", kEp, "cn-east-1", "old", true},
      {"trailing comma", R"({"bucket":"b",})",
       "invalid character '}' looking for beginning of object key string", kEp, "cn-east-1", "old",
       true},
      {"bad literal", R"({"debug":tru})", "invalid character '}' in literal true (expecting 'e')",
       kEp, "cn-east-1", "old", true},
      {"leading zero", R"({"x":01,"bucket":"b"})",
       "invalid character '1' after object key:value pair", kEp, "cn-east-1", "old", true},
      {"bare minus", R"({"x":-,"bucket":"b"})", "invalid character ',' in numeric literal", kEp,
       "cn-east-1", "old", true},
      {"control char in text", "{\"bucket\":\"a\nb\"}", "invalid character '\\n' in string literal",
       kEp, "cn-east-1", "old", true},
      {"bad escape", R"({"bucket":"\x"})", "invalid character 'x' in string escape code", kEp,
       "cn-east-1", "old", true},
      {"bad unicode escape", R"({"bucket":"\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape", kEp, "cn-east-1", "old", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir("config");
    WriteFile(dir.Join("config.json"), tc.document);
    S3Config config = DefaultS3Config();
    config.Bucket = "old";
    config.Debug = true;
    config.WithLocalPath(dir.path());
    Error err = config.Refresh();
    if (tc.error) {
      ASSERT_NE(err, nullptr);
      EXPECT_NE(ErrorText(err).find(tc.error), std::string::npos) << ErrorText(err);
      EXPECT_TRUE(config.IsDefault());
    } else {
      EXPECT_EQ(err, nullptr) << ErrorText(err);
      EXPECT_FALSE(config.IsDefault());
    }
    EXPECT_EQ(config.Endpoint, tc.endpoint);
    EXPECT_EQ(config.Region, tc.region);
    EXPECT_EQ(config.Bucket, tc.bucket);
    EXPECT_EQ(config.Debug, tc.debug);
  }
}

TEST(S3ConfigRefresh, ReadErrorsAndMissingFile) {
  S3Config unbound = DefaultS3Config();
  EXPECT_EQ(unbound.Refresh(), ErrS3ConfigPath);
  VuroConfig unbound_catalogue = DefaultVuroConfig();
  EXPECT_EQ(unbound_catalogue.Refresh(), ErrVuroConfigPath);

  TempDir dir("config");
  S3Config missing = DefaultS3Config();
  missing.Bucket = "kept";
  missing.WithLocalPath(dir.path());
  EXPECT_EQ(missing.Refresh(), nullptr);
  EXPECT_TRUE(missing.IsDefault());
  EXPECT_EQ(missing.Bucket, "kept");
  EXPECT_TRUE(Names(dir.path()).empty()) << "Refresh must not create the file";

  // A folder where the file should be.
  ASSERT_EQ(::mkdir(dir.Join("config.json").c_str(), 0755), 0);
  S3Config folder = DefaultS3Config();
  folder.WithLocalPath(dir.path());
  Error err = folder.Refresh();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrorText(err).find("Is a directory"), std::string::npos) << ErrorText(err);
  EXPECT_TRUE(folder.IsDefault());

  // A folder that is a file: not "missing", an error.
  WriteFile(dir.Join("plain"), "x");
  S3Config not_dir = DefaultS3Config();
  not_dir.WithLocalPath(dir.Join("plain"));
  EXPECT_NE(not_dir.Refresh(), nullptr);
}

// The reader recurses per level: a hostile file nested deeply used to
// exhaust the stack; it is refused instead.
TEST(ConfigDecode, DeepNestingIsRefused) {
  for (const char* open : {"[", "{\"regions\":"}) {
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += open;
    S3Config c = DefaultS3Config();
    EXPECT_EQ(ErrorText(c.Decode(deep)), "exceeded max depth");
    VuroConfig v = DefaultVuroConfig();
    EXPECT_EQ(ErrorText(v.Decode(deep)), "exceeded max depth");
  }
  std::string fine = "{\"bucket\": \"b\", \"x\": ";
  for (int i = 0; i < 500; ++i) fine += "[";
  for (int i = 0; i < 500; ++i) fine += "]";
  fine += "}";
  S3Config c = DefaultS3Config();
  EXPECT_EQ(c.Decode(fine), nullptr);
  EXPECT_EQ(c.Bucket, "b");
}

TEST(S3ConfigRefresh, UnreadableFileIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempDir dir("config");
  WriteFile(dir.Join("config.json"), R"({"bucket":"b"})");
  ASSERT_EQ(::chmod(dir.Join("config.json").c_str(), 0), 0);
  S3Config config = DefaultS3Config();
  config.WithLocalPath(dir.path());
  Error err = config.Refresh();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrorText(err).find("Permission denied"), std::string::npos) << ErrorText(err);
  EXPECT_EQ(config.Bucket, "");
}

TEST(S3ConfigRefresh, TimesRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // as written, as written back
      {"2017-03-01T14:05:09.482113+08:00", "2017-03-01T14:05:09.482113+08:00"},
      {"2020-12-31T23:59:59-05:30", "2020-12-31T23:59:59-05:30"},
      {"2017-03-01T06:05:09.500000000Z", "2017-03-01T06:05:09.5Z"},
      {"2017-03-01T06:05:09.000Z", "2017-03-01T06:05:09Z"},
      {"2017-03-01T06:05:09.123456789+00:00", "2017-03-01T06:05:09.123456789Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    TempDir dir("config");
    WriteFile(dir.Join("config.json"),
              R"({"created_at":")" + in + R"(","updated_at":")" + in + R"("})");
    S3Config config = DefaultS3Config();
    config.WithLocalPath(dir.path());
    ASSERT_EQ(config.Refresh(), nullptr);
    Result<std::string> doc = config.Encode();
    ASSERT_TRUE(doc.ok());
    EXPECT_NE(doc->find("\"created_at\": \"" + out + "\",\n"), std::string::npos) << *doc;
    EXPECT_NE(doc->find("\"updated_at\": \"" + out + "\"\n}"), std::string::npos) << *doc;
  }
}

// ---------------------------------------------------------------------------
// Loading global.json

struct VuroDecodeCase {
  const char* name;
  std::string document;
  const char* error;
  std::vector<RegionData> regions;
};

TEST(VuroConfigRefresh, DecodesRegions) {
  const auto R = [](std::optional<std::string> n, std::optional<std::string> h) {
    return RegionData{std::move(n), std::move(h)};
  };
  const std::vector<RegionData> defaults = DefaultVuroConfig().Regions;
  const std::vector<VuroDecodeCase> cases = {
      {"regions null", R"({"regions":null})", nullptr, {}},
      {"regions empty", R"({"regions":[]})", nullptr, {}},
      {"null entry", R"({"regions":[null]})", nullptr, {R(std::nullopt, std::nullopt)}},
      {"null name",
       R"({"regions":[{"name":null,"host":"https://h"}]})",
       nullptr,
       {R(std::nullopt, "https://h")}},
      {"list replaced whole",
       R"({"regions":[{"name":"cn-south-1"}]})",
       nullptr,
       {R("cn-south-1", std::nullopt)}},
      {"keys in other case",
       R"({"REGIONS":[{"Name":"a","HOST":"https://a"},{"host":"https://b"}]})",
       nullptr,
       {R("a", "https://a"), R(std::nullopt, "https://b")}},
      {"long s folds to s",
       "{\"region\xc5\xbf\":[{\"ho\xc5\xbft\":\"h\"}]}",
       nullptr,
       {R(std::nullopt, "h")}},
      {"no regions key", R"({"created_at":"2017-03-01T14:05:09+08:00"})", nullptr, defaults},
      {"regions as text", R"({"regions":"cn-east-1"})",
       "cannot unmarshal string into field VuroConfig.regions", defaults},
      {"name as number",
       R"({"regions":[{"name":5,"host":"h"},{"name":"b"}]})",
       "cannot unmarshal number into field RegionData.regions.name of type string",
       {R(std::nullopt, "h"), R("b", std::nullopt)}},
      {"entry as text",
       R"({"regions":["a",{"name":"b"}]})",
       "cannot unmarshal string into field VuroConfig.regions",
       {R(std::nullopt, std::nullopt), R("b", std::nullopt)}},
      {"malformed", R"({"regions":[{"name":"a"}})", "invalid character '}' after array element",
       defaults},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir("config");
    WriteFile(dir.Join("global.json"), tc.document);
    VuroConfig config = DefaultVuroConfig();
    config.WithLocalPath(dir.path());
    Error err = config.Refresh();
    if (tc.error) {
      ASSERT_NE(err, nullptr);
      EXPECT_NE(ErrorText(err).find(tc.error), std::string::npos) << ErrorText(err);
      EXPECT_TRUE(config.IsDefault());
    } else {
      EXPECT_EQ(err, nullptr) << ErrorText(err);
      EXPECT_FALSE(config.IsDefault());
    }
    ASSERT_EQ(config.Regions.size(), tc.regions.size());
    for (size_t i = 0; i < tc.regions.size(); ++i) {
      EXPECT_EQ(config.Regions[i].Name, tc.regions[i].Name) << "region " << i;
      EXPECT_EQ(config.Regions[i].Host, tc.regions[i].Host) << "region " << i;
    }
  }
}

}  // namespace
}  // namespace rerizad
