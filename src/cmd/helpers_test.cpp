/*
 * Checks the command-line helpers: splitting storage URIs, resolving bucket and key arguments,
 * guessing content types, the credentials check and reading numeric flags. All tests but the
 * credentials one walk a table of inputs with their expected outcomes, so a new rule is usually
 * pinned by adding a row. The flag tests build a cli::Context from raw flag texts and fold the
 * outcome, value or error text, into one string, so that a single comparison covers both. Error
 * texts are compared whole, which means that rewording a message in the helpers breaks rows here.
 */
#include "cmd/helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "transfer/options.h"

namespace rerizad {
namespace {

// Exactly one slash between host and path is dropped, and the rest of the path is kept as written:
// doubled slashes, dot segments and a trailing slash all survive, since they can be part of a key.
// Percent escapes are decoded but "+" stays a plus, and user info, query and fragment are
// discarded. Text without a scheme has no bucket and goes into the key, so "photos/a.jpg" is a key
// and not bucket "photos".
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
    // ASSERT ends the whole test at the first text that fails to parse, so later rows are not run,
    // while the EXPECT checks below let the loop go on.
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
    // A failed result can still be read through and must then hold an empty bucket and key, not
    // the half that was split before the fault.
    EXPECT_EQ(got->bucket, "");
    EXPECT_EQ(got->key, "");
  }
}

// White space at the ends goes first, then only text starting with the exact lower-case scheme is
// split. Anything else comes back whole, even with a slash in it: "a/b" is returned as "a/b" and
// not cut to "a". An empty bucket is a success here, which leaves it to the caller to refuse it or
// to put in a default.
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
  };
  for (const auto& [text, want] : cases) {
    Result<std::string> got = Helpers::ResolveBucket(text);
    ASSERT_TRUE(got.ok()) << text << ": " << ErrorText(got.error());
    EXPECT_EQ(*got, want) << text;
  }
}

// Keys from URIs pass through unchanged, but bare names are treated as local-style paths. The
// expected values fit a path clean-up followed by the loss of one leading dot: "./docs//a.txt"
// becomes "docs/a.txt", ".bashrc" becomes "bashrc", and "../a" becomes "./a". A leading slash
// stays on a bare name, unlike in ParseVuroUri, where "/a" gives the key "a".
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
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Result<BucketKey> got = Helpers::ResolveObjectWithBucket(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << ErrorText(got.error());
    EXPECT_EQ(got->bucket, c.bucket) << c.text;
    EXPECT_EQ(got->key, c.key) << c.text;
  }
}

// Both resolvers parse a storage URI once: one that does not parse is their
// error, and a text without the exact scheme is a plain name.
TEST(ResolveBucketAndObject, OnlyUrisThatDoNotParseAreErrors) {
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
    Result<std::string> bucket = Helpers::ResolveBucket(c.text);
    EXPECT_EQ(ErrorText(bucket.error()), c.message) << c.text;
    Result<BucketKey> object = Helpers::ResolveObjectWithBucket(c.text);
    EXPECT_EQ(ErrorText(object.error()), c.message) << c.text;
  }
}

// A given type is returned untouched, parameters included, even when the extension disagrees. The
// extension is matched without regard to case and is looked for in the last path segment only, so
// the dot in "dir.old/file" does not count.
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

// A context holding flag values as the command line left them: raw texts
// by the flag's main name.
cli::Context WithFlags(std::map<std::string, std::vector<std::string>> values) {
  // The map is taken by value and moved on, so passing a row's flags leaves the table itself
  // intact.
  return cli::Context({}, std::move(values), [] {});
}

// An explicit zero is refused rather than read as "use the default"; only an absent flag gives 1
// job and 16 MiB parts. Flag values accept a hexadecimal prefix, so "0x10" means 16 jobs. The
// error shows the parsed number and not the raw text, which is why "-0" is reported as "0".
TEST(ReadTransferFlags, GivenValuesOutOfRangeZeroIncludedAreRefused) {
  const std::string jobs_range = "for flag -jobs: from 1 to 256";
  const std::string part_range = "for flag -part-size: from 5 to 5120 (MiB)";
  struct Case {
    std::map<std::string, std::vector<std::string>> flags;
    std::string want;  // "jobs N, part M MiB" when accepted, else the error's text
  };
  const Case cases[] = {
      {{}, "jobs 1, part 16 MiB"},
      {{{"jobs", {"1"}}}, "jobs 1, part 16 MiB"},
      {{{"jobs", {"256"}}, {"part-size", {"5120"}}}, "jobs 256, part 5120 MiB"},
      {{{"jobs", {"0x10"}}, {"part-size", {"5"}}}, "jobs 16, part 5 MiB"},
      {{{"jobs", {"0"}}}, "invalid value \"0\" " + jobs_range},
      {{{"jobs", {"-0"}}}, "invalid value \"0\" " + jobs_range},
      {{{"jobs", {"-1"}}}, "invalid value \"-1\" " + jobs_range},
      {{{"jobs", {"257"}}}, "invalid value \"257\" " + jobs_range},
      // A repeated flag: the last value counts.
      {{{"jobs", {"5", "0"}}}, "invalid value \"0\" " + jobs_range},
      {{{"jobs", {"0", "5"}}}, "jobs 5, part 16 MiB"},
      {{{"part-size", {"0"}}}, "invalid value \"0\" " + part_range},
      {{{"part-size", {"-16"}}}, "invalid value \"-16\" " + part_range},
      {{{"part-size", {"4"}}}, "invalid value \"4\" " + part_range},
      {{{"part-size", {"5121"}}}, "invalid value \"5121\" " + part_range},
      // The jobs are looked at first.
      {{{"jobs", {"0"}}, {"part-size", {"0"}}}, "invalid value \"0\" " + jobs_range},
  };
  for (const Case& c : cases) {
    std::string trace;
    // back() needs a non-empty list, so a row must give at least one value for each flag it names.
    for (const auto& [name, values] : c.flags) trace += name + "=" + values.back() + " ";
    SCOPED_TRACE(trace);
    TransferOptions out;
    Error err = Helpers::ReadTransferFlags(WithFlags(c.flags), &out);
    // The part size is divided back into MiB for the text; integer division would hide a remainder
    // smaller than one MiB.
    const std::string got = err ? ErrorText(err)
                                : "jobs " + std::to_string(out.jobs) + ", part " +
                                      std::to_string(out.part_size / kMiB) + " MiB";
    EXPECT_EQ(got, c.want);
  }
}

// The variable is parsed more strictly than the flag: decimal digits only, with no blanks, sign or
// prefix, so "0x10" is refused here though --jobs takes it. Its errors quote the raw text, which
// also covers values too long for any integer type.
TEST(ReadTransferFlags, RerizadJobsSetsTheDefaultAndTheFlagWins) {
  const std::string var_range = "for RERIZAD_JOBS: from 1 to 256";
  struct Case {
    const char* variable;           // nullptr: unset
    std::vector<std::string> flag;  // empty: --jobs not given
    std::string want;               // the jobs, else the error's text
  };
  const Case cases[] = {
      {nullptr, {}, "1"},
      {"", {}, "1"},  // empty counts as unset
      {"4", {}, "4"},
      {"1", {}, "1"},
      {"256", {}, "256"},
      {"016", {}, "16"},  // decimal, a leading zero is no octal prefix
      {"0", {}, "invalid value \"0\" " + var_range},
      {"257", {}, "invalid value \"257\" " + var_range},
      {"-3", {}, "invalid value \"-3\" " + var_range},
      {"ten", {}, "invalid value \"ten\" " + var_range},
      {"4x", {}, "invalid value \"4x\" " + var_range},
      {" 4", {}, "invalid value \" 4\" " + var_range},
      {"0x10", {}, "invalid value \"0x10\" " + var_range},
      {"99999999999999999999", {}, "invalid value \"99999999999999999999\" " + var_range},
      // The flag wins over the variable, valid or not.
      {"4", {"8"}, "8"},
      {"ten", {"8"}, "8"},
      {"0", {"2"}, "2"},
      // and the flag's own range is still the flag's.
      {"4", {"0"}, "invalid value \"0\" for flag -jobs: from 1 to 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("RERIZAD_JOBS=") + (c.variable ? c.variable : "(unset)") +
                 (c.flag.empty() ? "" : " -j " + c.flag.back()));
    std::map<std::string, std::vector<std::string>> flags;
    if (!c.flag.empty()) flags["jobs"] = c.flag;
    std::vector<std::string> asked;
    // Stands in for the process environment, so the test neither depends on it nor changes it, and
    // records each name asked for so that the reads can be checked afterwards.
    const auto getenv = [&](const char* name) -> const char* {
      asked.emplace_back(name);
      return std::string(name) == "RERIZAD_JOBS" ? c.variable : nullptr;
    };
    TransferOptions out;
    Error err = Helpers::ReadTransferFlags(WithFlags(flags), &out, getenv);
    EXPECT_EQ(err ? ErrorText(err) : std::to_string(out.jobs), c.want);
    if (!err) {
      EXPECT_EQ(out.part_size / kMiB, 16u);  // the part size is left alone
    }
    if (c.flag.empty()) {
      // Comparing the whole list also pins that the variable is read exactly once and that no
      // other one is consulted, including in the rows that end in an error.
      EXPECT_EQ(asked, std::vector<std::string>{"RERIZAD_JOBS"});
    } else {
      EXPECT_TRUE(asked.empty());  // the flag given, the variable is not read
    }
  }
}

TEST(ReadNumberFlag, AbsentGivesTheDefaultAndTheRangeHoldsAtBothEnds) {
  const std::string range = "for flag -max-keys: from 0 to 2147483647";
  struct Case {
    std::vector<std::string> given;  // empty: the flag is absent
    std::string want;                // the value, else the error's text
  };
  const Case cases[] = {
      {{}, "-7"},  // the default handed over
      {{"0"}, "0"},
      {{"1000"}, "1000"},
      {{"2147483647"}, "2147483647"},
      {{"2147483648"}, "invalid value \"2147483648\" " + range},
      {{"-1"}, "invalid value \"-1\" " + range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.empty() ? "absent" : c.given.back());
    std::map<std::string, std::vector<std::string>> flags;
    if (!c.given.empty()) flags["max-keys"] = c.given;
    // The default of -7 lies outside the range on purpose of the check: it comes back unchanged,
    // so the range applies to given values only. The upper end is the largest signed 32-bit
    // number, and one more, 2147483648, must be refused instead of wrapping to a negative value.
    Result<int64_t> got = Helpers::ReadNumberFlag(WithFlags(flags), "max-keys", 0, 2147483647, -7);
    EXPECT_EQ(got.ok() ? std::to_string(*got) : ErrorText(got.error()), c.want);
  }
}

}  // namespace
}  // namespace rerizad
