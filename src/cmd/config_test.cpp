// Encoding and writing config.json and global.json, the region lookup, the
// built-in defaults and binding, and the audit logger.
#include "cmd/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "util/test_support.h"

namespace rerizad {
namespace {

namespace fs = std::filesystem;
using test_support::Names;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::UmaskScope;
using test_support::WriteFile;

// The function returns a value, so it can only use EXPECT: a text that does not parse records a
// failure, and the test goes on with a default Time instead of reading an empty optional.
Time MustParse(const std::string& text) {
  std::optional<Time> t = ParseRfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// ---------------------------------------------------------------------------
// Encoding and writing

TEST(ConfigEncode, S3ConfigExactText) {
  S3Config config = DefaultS3Config();
  // The two stamps have different offsets and one has a six-digit fraction. The expected text
  // repeats them digit for digit, so encoding must keep zone and fraction rather than convert to
  // UTC.
  config.CreatedAt = MustParse("2017-03-01T14:05:09.482113+08:00");
  config.UpdatedAt = MustParse("2017-03-02T01:00:00-05:00");
  Result<std::string> doc = config.Encode();
  ASSERT_TRUE(doc.ok()) << ErrorText(doc.error());
  EXPECT_EQ(*doc,
            "{\n"
            "    \"endpoint\": \"https://s3-cn-east-1.torvacloud.com\",\n"
            "    \"region\": \"cn-east-1\",\n"
            "    \"bucket\": \"\",\n"
            "    \"auditlog\": \"\",\n"
            "    \"debug\": false,\n"
            "    \"created_at\": \"2017-03-01T14:05:09.482113+08:00\",\n"
            "    \"updated_at\": \"2017-03-02T01:00:00-05:00\"\n"
            "}");

  config.Debug = true;
  config.Bucket = "a<b>&\"c\\d\n\r\t\x01\x1f\x7f";
  config.Auditlog = "\xe2\x80\xa8|\xe2\x80\xa9|\xc3\xa9|\xff|\xed\xa0\x80";
  doc = config.Encode();
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(
      doc->find(
          "    \"bucket\": \"a\\u003cb\\u003e\\u0026\\\"c\\\\d\\n\\r\\t\\u0001\\u001f\x7f\",\n"),
      std::string::npos)
      << *doc;
  // U+2028 and U+2029 escaped, other characters kept, invalid bytes (a lone
  // byte, an encoded surrogate) replaced byte by byte.
  EXPECT_NE(
      doc->find("    \"auditlog\": \"\\u2028|\\u2029|\xc3\xa9|\\ufffd|\\ufffd\\ufffd\\ufffd\",\n"),
      std::string::npos)
      << *doc;
  EXPECT_NE(doc->find("    \"debug\": true,\n"), std::string::npos);
}

TEST(ConfigEncode, VuroConfigExactText) {
  VuroConfig config;
  // Name and Host are optional. A missing one is written as null, which keeps it apart from an
  // empty string, and its key stays in the object. The stamps were never set, and such a Time is
  // written as the first instant of year 1.
  config.Regions = {RegionData{"cn-east-1", "https://s3-cn-east-1.torvacloud.com"},
                    RegionData{std::nullopt, "https://x?a=1&b=<2>"},
                    RegionData{"empty-host", std::nullopt}};
  Result<std::string> doc = config.Encode();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc,
            "{\n"
            "    \"regions\": [\n"
            "        {\n"
            "            \"name\": \"cn-east-1\",\n"
            "            \"host\": \"https://s3-cn-east-1.torvacloud.com\"\n"
            "        },\n"
            "        {\n"
            "            \"name\": null,\n"
            "            \"host\": \"https://x?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "        },\n"
            "        {\n"
            "            \"name\": \"empty-host\",\n"
            "            \"host\": null\n"
            "        }\n"
            "    ],\n"
            "    \"created_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"updated_at\": \"0001-01-01T00:00:00Z\"\n"
            "}");

  // An empty list is encoded as null and not as [], so whatever reads the file has to accept null
  // for this key.
  config.Regions.clear();
  doc = config.Encode();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc,
            "{\n"
            "    \"regions\": null,\n"
            "    \"created_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"updated_at\": \"0001-01-01T00:00:00Z\"\n"
            "}");
}

TEST(ConfigEncode, YearOutOfRangeIsAnError) {
  // DaysFromCivil counts days from 1970-01-01, so times 86400 it gives Unix seconds. This is
  // midnight UTC on 1 January 10000, the first second with a five-digit year.
  const Time year_10000 = Time::FromUnixUtc(DaysFromCivil(10000, 1, 1) * 86400);
  // In UTC this is midnight on 1 January of year 0, which has a valid year. The offset of -3600
  // moves the local clock to 23:00 on the day before, so the year must be checked after the offset
  // is applied.
  Time year_minus_1 = Time::FromUnixUtc(DaysFromCivil(0, 1, 1) * 86400);
  year_minus_1.offset_seconds = -3600;  // 31 December of year -1 in its own zone
  for (const Time& t : {year_10000, year_minus_1}) {
    SCOPED_TRACE(t.unix_seconds);
    S3Config config = DefaultS3Config();
    config.UpdatedAt = t;
    Result<std::string> doc = config.Encode();
    ASSERT_FALSE(doc.ok());
    EXPECT_NE(ErrorText(doc.error()).find("year outside of range"), std::string::npos);
    // The S3 record carries the bad time in UpdatedAt and the catalogue in CreatedAt, so both
    // encoders and both fields take part.
    VuroConfig catalogue;
    catalogue.CreatedAt = t;
    EXPECT_FALSE(catalogue.Encode().ok());
  }
}

TEST(ConfigFlush, WritesFileAndKeepsCreatedAt) {
  TempDir dir("config");
  S3Config first = DefaultS3Config();
  first.WithLocalPath(dir.path());
  first.Bucket = "photos";
  // The exact stamp cannot be known in advance, so the clock is read before and after the flush
  // and the stamp must lie between the two readings.
  const time_t before = std::time(nullptr);
  ASSERT_EQ(first.Flush(), nullptr);
  EXPECT_FALSE(first.CreatedAt.is_zero);
  EXPECT_TRUE(first.CreatedAt == first.UpdatedAt);
  EXPECT_GE(first.UpdatedAt.unix_seconds, before);
  EXPECT_LE(first.UpdatedAt.unix_seconds, std::time(nullptr));

  const std::string written = ReadFile(dir.Join("config.json"));
  // Encoding again after the flush gives the bytes on disk only if Flush put the new stamps into
  // the record as well as into the file.
  Result<std::string> encoded = first.Encode();
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(written, *encoded);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '}') << "no trailing line break";
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.json"}) << "no temp file left";

  // A later run loads the file, flushes again: created_at stays, updated_at moves.
  const Time created = first.CreatedAt;
  // This record starts from the defaults, whose bucket is empty, so "photos" can come only from
  // the file. Refresh has to run before Flush: it brings in the old CreatedAt that the second
  // flush then keeps.
  S3Config second = DefaultS3Config();
  second.WithLocalPath(dir.path());
  ASSERT_EQ(second.Refresh(), nullptr);
  EXPECT_EQ(second.Bucket, "photos");
  EXPECT_TRUE(second.CreatedAt == created);
  ASSERT_EQ(second.Flush(), nullptr);
  EXPECT_TRUE(second.CreatedAt == created);
  const std::string rewritten = ReadFile(dir.Join("config.json"));
  EXPECT_NE(rewritten.find("\"created_at\": \"" + *FormatRfc3339(created) + "\""),
            std::string::npos)
      << rewritten;
  EXPECT_NE(rewritten.find("\"updated_at\": \"" + *FormatRfc3339(second.UpdatedAt) + "\""),
            std::string::npos)
      << rewritten;

  // Same for the catalogue, from the defaults.
  VuroConfig catalogue = DefaultVuroConfig();
  catalogue.WithLocalPath(dir.path());
  ASSERT_EQ(catalogue.Flush(), nullptr);
  // A plain VuroConfig has no regions, so the two found below were read from the file.
  VuroConfig reread;
  reread.WithLocalPath(dir.path());
  ASSERT_EQ(reread.Refresh(), nullptr);
  ASSERT_EQ(reread.Regions.size(), 2u);
  EXPECT_EQ(reread.Regions[1].Name, "cn-north-1");
  EXPECT_EQ(reread.Regions[1].Host, kDefaultNorthEndpoint);
  // Equality after the round trip needs the written text to carry the full precision of the stamp.
  EXPECT_TRUE(reread.CreatedAt == catalogue.CreatedAt);
  EXPECT_EQ(ReadFile(dir.Join("global.json")), *catalogue.Encode());
}

TEST(ConfigFlush, FailuresLeaveFilesAlone) {
  TempDir dir("config");
  // A folder in place of config.json.
  ASSERT_EQ(::mkdir(dir.Join("config.json").c_str(), 0755), 0);
  S3Config config = DefaultS3Config();
  config.WithLocalPath(dir.path());
  // A folder cannot be replaced by a file, so the flush must report an error, and the listing
  // below shows that it also removed anything it made on the way.
  EXPECT_NE(config.Flush(), nullptr);
  EXPECT_TRUE(fs::is_directory(dir.Join("config.json")));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.json"});

  // An encoding error: the existing file keeps its content.
  WriteFile(dir.Join("global.json"), "previous");
  VuroConfig catalogue = DefaultVuroConfig();
  catalogue.WithLocalPath(dir.path());
  // Year 10000 makes Encode fail. The old content survives only if the whole document is encoded
  // before the file is touched.
  catalogue.CreatedAt = Time::FromUnixUtc(DaysFromCivil(10000, 1, 1) * 86400);
  EXPECT_NE(catalogue.Flush(), nullptr);
  EXPECT_EQ(ReadFile(dir.Join("global.json")), "previous");

  // The folder is not created.
  S3Config nowhere = DefaultS3Config();
  nowhere.WithLocalPath(dir.Join("missing"));
  EXPECT_NE(nowhere.Flush(), nullptr);
  EXPECT_FALSE(fs::exists(dir.Join("missing")));

  // Never bound: nothing is written anywhere.
  S3Config unbound = DefaultS3Config();
  EXPECT_NE(unbound.Flush(), nullptr);
}

TEST(ConfigFlush, PermissionBits) {
  struct Case {
    mode_t umask;
    mode_t existing;  // 0: no file before the flush
    mode_t expected;
  };
  // A new file gets 0666 without the umask bits, for example 0666 & ~027 = 0640. In the last row a
  // new file would get 0600, yet the 0664 of the replaced file must come through.
  const Case cases[] = {
      {022, 0, 0644},    {027, 0, 0640},
      {0, 0, 0666},      {022, 0600, 0600},  // a replaced file keeps its mode
      {077, 0664, 0664},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message()
                 << "umask " << std::oct << tc.umask << " existing " << tc.existing);
    TempDir dir("config");
    const std::string path = dir.Join("config.json");
    if (tc.existing) {
      WriteFile(path, "{}");
      // chmod ignores the umask, so the file has exactly the mode of the row.
      ASSERT_EQ(::chmod(path.c_str(), tc.existing), 0);
    }
    S3Config config = DefaultS3Config();
    config.WithLocalPath(dir.path());
    {
      // The umask belongs to the whole process, so the row's value is set around the flush alone,
      // away from the set-up and the checks.
      UmaskScope mask(tc.umask);
      ASSERT_EQ(config.Flush(), nullptr);
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 07777 drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // would fail too.
    EXPECT_EQ(st.st_mode & 07777, tc.expected) << std::oct << (st.st_mode & 07777);
  }
}

// ---------------------------------------------------------------------------
// Region lookup, defaults, binding

TEST(VuroConfigHostByRegion, Lookups) {
  VuroConfig catalogue;
  catalogue.Regions = {RegionData{std::nullopt, "https://unnamed"}, RegionData{"a", "https://a"},
                       RegionData{"b", std::nullopt}, RegionData{"a", "https://a2"},
                       RegionData{"", "https://empty-name"}};
  struct Case {
    const char* name;
    const char* host;
  };
  const Case cases[] = {
      {"a", "https://a"},          // the first of two regions named a
      {"b", ""},                   // found, without a host
      {"A", "https://unnamed"},    // names compare with case; fallback is the first host
      {"zz", "https://unnamed"},   // not found
      {"", "https://empty-name"},  // an empty name is still a name
  };
  for (const Case& tc : cases) EXPECT_EQ(catalogue.HostByRegion(tc.name), tc.host) << tc.name;

  VuroConfig unnamed;
  unnamed.Regions = {RegionData{std::nullopt, std::nullopt}, RegionData{std::nullopt, "https://x"}};
  EXPECT_EQ(unnamed.HostByRegion(""), "") << "regions without a name never match";

  VuroConfig empty;
  EXPECT_EQ(empty.HostByRegion("cn-east-1"), "");

  const VuroConfig defaults = DefaultVuroConfig();
  EXPECT_EQ(defaults.HostByRegion("cn-east-1"), kDefaultEndpoint);
  EXPECT_EQ(defaults.HostByRegion("cn-north-1"), kDefaultNorthEndpoint);
  EXPECT_EQ(defaults.HostByRegion("nowhere"), kDefaultEndpoint);
}

TEST(ConfigDefaults, CurrentRecordsAndBinding) {
  EXPECT_EQ(DefaultS3Config().Endpoint, DefaultVuroConfig().HostByRegion("cn-east-1"));
  EXPECT_NE(std::string(kDefaultEndpoint), kDefaultNorthEndpoint);
  EXPECT_TRUE(DefaultS3Config().IsDefault());
  EXPECT_TRUE(DefaultS3Config().Filename().empty());

  // The two binding functions change these globals and return references to them. The copies are
  // put back at the end so that other tests in the same process find the globals as they were.
  const S3Config saved_config = s3config;
  const VuroConfig saved_catalogue = vuroconfig;
  S3Config& bound = NewS3ConfigWithLocalPath("/home/u//.aws/./");
  EXPECT_EQ(&bound, &s3config);
  EXPECT_EQ(s3config.Filename(), "/home/u/.aws/config.json");
  VuroConfig& bound_catalogue = NewVuroConfigWithLocalPath("rel/.aws");
  EXPECT_EQ(&bound_catalogue, &vuroconfig);
  EXPECT_EQ(vuroconfig.Filename(), "rel/.aws/global.json");
  s3config = saved_config;
  vuroconfig = saved_catalogue;
}

// ---------------------------------------------------------------------------
// Audit logger

TEST(AuditLogger, DiscardsWithoutFolder) {
  S3Config config = DefaultS3Config();
  std::unique_ptr<Logger> logger = config.NewAuditLogger();
  ASSERT_NE(logger, nullptr);
  logger->Info("dropped");  // writes nowhere; must not fail
}

std::string LogNameAt(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char name[64];
  std::strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%S.log", &local);
  return name;
}

TEST(AuditLogger, AppendsToFileNamedAfterLocalTime) {
  TempDir dir("config");
  // Files for the next few seconds exist already: the logger must append.
  const time_t start = std::time(nullptr);
  // The logger takes its name from the clock when it is created, a moment the test does not know.
  // Five names, from start to start + 4, leave room for a slow run.
  for (time_t t = start; t < start + 5; ++t) WriteFile(dir.Join(LogNameAt(t)), "earlier run\n");

  S3Config config = DefaultS3Config();
  config.Auditlog = dir.path() + "/./";
  std::unique_ptr<Logger> logger = config.NewAuditLogger();
  ASSERT_NE(logger, nullptr);
  logger->Info("copied a.txt");
  logger->Warn("ends with a break\n");
  // The logger is destroyed before the files are read, so nothing it holds can still be unwritten.
  logger.reset();

  const std::regex name_re(R"(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.log)");
  const std::regex line_re(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - \[INFO\] - copied a\.txt\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - \[WARN\] - ends with a break\n)");
  int written = 0;
  for (const std::string& name : Names(dir.path())) {
    EXPECT_TRUE(std::regex_match(name, name_re)) << name;
    const std::string content = ReadFile(dir.Join(name));
    if (content == "earlier run\n") continue;
    ++written;
    ASSERT_EQ(content.rfind("earlier run\n", 0), 0u) << "file truncated: " << content;
    // 12 is the length of "earlier run" plus its line break. The rest must match as a whole, so a
    // second line break after the Warn message would fail.
    EXPECT_TRUE(std::regex_match(content.substr(12), line_re)) << content;
  }
  EXPECT_EQ(written, 1);
}

TEST(AuditLoggerDeathTest, MissingFolderExitsWithStatus2) {
  TempDir dir("config");
  S3Config config = DefaultS3Config();
  config.Auditlog = dir.Join("missing");
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run, and
  // matches the pattern against the child's standard error.
  EXPECT_EXIT(config.NewAuditLogger(), testing::ExitedWithCode(2),
              "Init audit logger with Failed to open log file .*/missing/"
              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.log: "
              "No such file or directory");
}

}  // namespace
}  // namespace rerizad
