/*
 * Runs the parser on texts in memory and the full loader on real files in temporary directories
 * with a made-up environment. Both tables pass their results to Check, which compares either the
 * three credential fields or parts of the error text, and searches each expected error for the
 * secrets planted in the fixtures. The loader's cases write their paths with "$T", replaced by the
 * case's own directory just before the call. The process environment is not used for the lookups,
 * so a developer's own AWS variables don't change the outcome.
 */
#include "storage/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rerizad::storage {
namespace {

namespace fs = std::filesystem;

// Every secret the fixtures below use; none may show up in an error text.
const std::vector<std::string> kSecrets = {
    "envSECRETenv", "envTOKENenv",     "defSECRETdef", "defTOKENdef",    "otherSECRETother",
    "altSECRETalt", "strayLINEsecret", "halfSECRET",   "moreSECRETmore",
};

// Finds only the strings listed in kSecrets, so a fixture with a new secret needs its value added
// there, or a leak of it goes unnoticed.
void ExpectNoSecret(const std::string& text, const std::string& name) {
  for (const auto& s : kSecrets) {
    EXPECT_EQ(text.find(s), std::string::npos)
        << name << ": error text leaks \"" << s << "\": " << text;
  }
}

// `creds` decides which half counts: when it is set, error_parts is ignored. An error case with no
// parts would accept any error text that passes the general checks in Check.
struct Want {
  std::optional<Credentials> creds;      // success
  std::vector<std::string> error_parts;  // or: an error containing all of these
};

// A failed ASSERT leaves this function but not the caller's loop, so the remaining cases of a
// table still run; `name` tells which one failed.
void Check(const Result<Credentials>& got, const Want& want, const std::string& name) {
  if (want.creds) {
    // The streamed message is evaluated only when the assertion fails, so error() is read only on
    // a result that holds an error.
    ASSERT_TRUE(got.ok()) << name << ": " << ErrorText(got.error());
    EXPECT_EQ(got->access_key_id, want.creds->access_key_id) << name;
    EXPECT_EQ(got->secret_access_key, want.creds->secret_access_key) << name;
    EXPECT_EQ(got->session_token, want.creds->session_token) << name;
    return;
  }
  // Has to come before error() is called below, since a successful result has no error to read.
  ASSERT_FALSE(got.ok()) << name << ": expected an error";
  const std::string text = ErrorText(got.error());
  // The client names the error code in front of this text.
  EXPECT_EQ(text.find("NoCredentialProviders"), std::string::npos) << name << ": " << text;
  for (const auto& part : want.error_parts) {
    EXPECT_NE(text.find(part), std::string::npos)
        << name << ": \"" << part << "\" missing from: " << text;
  }
  ExpectNoSecret(text, name);
}

const std::string kDefaultFile =
    "[default]\n"
    "aws_access_key_id = AKIDDEFAULT\n"
    "aws_secret_access_key = defSECRETdef\n"
    "\n"
    "[other]\n"
    "aws_access_key_id=AKIDOTHER\n"
    "aws_secret_access_key=otherSECRETother\n";

// Covers the parser alone. Its error cases check line numbers, the path and the profile name in
// the text, but not the whole wording.
TEST(ParseCredentialsFileTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string profile;
    Want want;
  };
  // No such file is opened; the parser only puts the path into its error texts.
  const std::string path = "/home/u/.aws/credentials";
  // In the mixed case the first key is indented by 2 and the next by 0, so the second starts a new
  // key and doesn't continue the first. The token keeps its final '=' because only the first
  // delimiter splits a line. In the last case the indent of 4 is deeper than the key's 0, the
  // value becomes "halfSECRET\nmoreSECRETmore", and the newline makes it an error. The "repeated
  // section" case asks for "other" and still fails, as the whole text is parsed before the profile
  // is looked up.
  const Case cases[] = {
      {"default profile",
       kDefaultFile,
       "default",
       {Credentials{"AKIDDEFAULT", "defSECRETdef", ""}, {}}},
      {"named profile",
       kDefaultFile,
       "other",
       {Credentials{"AKIDOTHER", "otherSECRETother", ""}, {}}},
      {"comments, blanks, colon, case, CRLF, token",
       "# leading comment\r\n"
       "  ; indented comment\r\n"
       "[default]\r\n"
       "  AWS_Access_Key_ID\t:   AKIDMIXED  \r\n"
       "aws_secret_access_key =defSECRETdef\r\n"
       "aws_session_token= defTOKENdef=\r\n"
       "region = us-east-1\r\n",
       "default",
       {Credentials{"AKIDMIXED", "defSECRETdef", "defTOKENdef="}, {}}},
      {"value with = and : kept whole",
       "[p]\naws_access_key_id = A:B\naws_secret_access_key = x=y:z\n",
       "p",
       {Credentials{"A:B", "x=y:z", ""}, {}}},
      {"profile names are case-sensitive",
       kDefaultFile,
       "Default",
       {std::nullopt, {"profile \"Default\" not found", path}}},
      {"profile missing",
       kDefaultFile,
       "nope",
       {std::nullopt, {"profile \"nope\" not found", path}}},
      {"no sections at all",
       "# only a comment\n\n",
       "default",
       {std::nullopt, {"profile \"default\" not found", path, "no [profile] sections"}}},
      {"key before any section",
       "aws_secret_access_key = strayLINEsecret\n[default]\n",
       "default",
       {std::nullopt, {path, "line 1", "before any [profile] header", "\"default\""}}},
      {"line that is no key = value",
       "[default]\naws_access_key_id = A\nstrayLINEsecret\n",
       "default",
       {std::nullopt, {path, "line 3", "\"default\""}}},
      {"unclosed section header",
       "[default\naws_access_key_id = A\n",
       "default",
       {std::nullopt, {path, "line 1"}}},
      {"empty key", "[default]\n = strayLINEsecret\n", "default", {std::nullopt, {path, "line 2"}}},
      {"section without the secret",
       "[default]\naws_access_key_id = A\n",
       "default",
       {std::nullopt, {"profile \"default\"", path, "aws_secret_access_key"}}},
      {"section without either key",
       "[default]\nregion = x\n",
       "default",
       {std::nullopt, {"aws_access_key_id and aws_secret_access_key"}}},
      {"empty values count as missing",
       "[default]\naws_access_key_id =\naws_secret_access_key = halfSECRET\n",
       "default",
       {std::nullopt, {"aws_access_key_id"}}},
      {"repeated section",
       kDefaultFile + "[default]\n",
       "other",
       {std::nullopt, {path, "line 8", "[default]"}}},
      {"repeated key",
       "[default]\naws_access_key_id = A\naws_access_key_id = B\n",
       "default",
       {std::nullopt, {path, "line 3"}}},
      {"indented line continues a value",
       "[default]\naws_access_key_id = A\naws_secret_access_key = halfSECRET\n    moreSECRETmore\n",
       "default",
       {std::nullopt, {"aws_secret_access_key", "several lines"}}},
  };
  for (const auto& c : cases) Check(ParseCredentialsFile(c.text, c.profile, path), c.want, c.name);
}

// A fresh directory tree per case under the system temp directory.
class TempDir {
 public:
  // The process id keeps test processes running side by side apart, and the counter, shared by all
  // objects of the class, keeps directories within one process apart. Process ids get reused, so
  // leftovers under the same name are removed before the directory is made.
  TempDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("rerizad-creds-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // The overload with an error code reports a failed removal through `ec` rather than by an
  // exception, which would end the program if it left a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would own the same directory, and the first of the two to be destroyed would delete it
  // under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Covers the choice of source, path and profile. Check compares the session token as well, so the
// cases with half a pair also prove that a token from the environment is not mixed with keys from
// the file.
TEST(LoadCredentialsTest, Table) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;    // "$T" stands for the temp dir
    std::map<std::string, std::string> files;  // relative path -> content; "/" suffix: a directory
    // False passes an empty string as home, which is different from a home directory that doesn't
    // exist.
    bool has_home = true;                      // home is $T/home
    Want want;
  };
  // Still holds "$T" here, because the directory is made later, once for each case.
  const std::string def_path = "$T/home/.aws/credentials";
  // Two cases give the file variable and a default file together. With "$T/elsewhere/creds" the
  // keys must come from the named file; with "$T/none" the load must fail and not fall back to the
  // default file. "Nothing anywhere" spells out the text from the prefix to the profile, so a
  // change of wording in LoadCredentials shows up there first.
  const Case cases[] = {
      {"environment only",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "envSECRETenv"},
        {"AWS_SESSION_TOKEN", "envTOKENenv"}},
       {},
       true,
       {Credentials{"AKIDENV", "envSECRETenv", "envTOKENenv"}, {}}},
      {"environment wins over the file",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "envSECRETenv"}},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {Credentials{"AKIDENV", "envSECRETenv", ""}, {}}},
      {"only the key id in the environment: the file is used",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SESSION_TOKEN", "envTOKENenv"}},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {Credentials{"AKIDDEFAULT", "defSECRETdef", ""}, {}}},
      {"only the secret in the environment: the file is used",
       {{"AWS_SECRET_ACCESS_KEY", "envSECRETenv"}},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {Credentials{"AKIDDEFAULT", "defSECRETdef", ""}, {}}},
      {"only the secret, with AWS_PROFILE",
       {{"AWS_SECRET_ACCESS_KEY", "envSECRETenv"}, {"AWS_PROFILE", "other"}},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {Credentials{"AKIDOTHER", "otherSECRETother", ""}, {}}},
      {"a session token alone is not used; the file's own token is",
       {{"AWS_SESSION_TOKEN", "envTOKENenv"}},
       {{"home/.aws/credentials",
         "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = defSECRETdef\n"
         "aws_session_token = defTOKENdef\n"}},
       true,
       {Credentials{"AKIDDEFAULT", "defSECRETdef", "defTOKENdef"}, {}}},
      {"empty variables count as unset",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {Credentials{"AKIDDEFAULT", "defSECRETdef", ""}, {}}},
      {"an empty secret beside a key id counts as unset",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", ""}},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {Credentials{"AKIDDEFAULT", "defSECRETdef", ""}, {}}},
      {"only the key id and no file",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}},
       {},
       true,
       {std::nullopt,
        {"no valid credentials found: environment variable AWS_ACCESS_KEY_ID is set but "
         "AWS_SECRET_ACCESS_KEY is not; ",
         def_path, "does not exist"}}},
      {"only the secret and no file",
       {{"AWS_SECRET_ACCESS_KEY", "envSECRETenv"}},
       {},
       true,
       {std::nullopt,
        {"environment variable AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not; ",
         def_path, "does not exist"}}},
      {"file, default profile",
       {},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {Credentials{"AKIDDEFAULT", "defSECRETdef", ""}, {}}},
      {"file, AWS_PROFILE",
       {{"AWS_PROFILE", "other"}},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {Credentials{"AKIDOTHER", "otherSECRETother", ""}, {}}},
      {"AWS_SHARED_CREDENTIALS_FILE",
       {{"AWS_SHARED_CREDENTIALS_FILE", "$T/elsewhere/creds"}},
       {{"home/.aws/credentials", kDefaultFile},
        {"elsewhere/creds",
         "[default]\naws_access_key_id=AKIDALT\naws_secret_access_key=altSECRETalt\n"}},
       true,
       {Credentials{"AKIDALT", "altSECRETalt", ""}, {}}},
      {"AWS_SHARED_CREDENTIALS_FILE with ~",
       {{"AWS_SHARED_CREDENTIALS_FILE", "~/alt"}},
       {{"home/alt", "[default]\naws_access_key_id=AKIDALT\naws_secret_access_key=altSECRETalt\n"}},
       true,
       {Credentials{"AKIDALT", "altSECRETalt", ""}, {}}},
      {"nothing anywhere",
       {},
       {},
       true,
       {std::nullopt,
        {"no valid credentials found: environment variables AWS_ACCESS_KEY_ID/"
         "AWS_SECRET_ACCESS_KEY not set; shared credentials file " +
         def_path + " does not exist (profile \"default\")"}}},
      {"named file missing",
       {{"AWS_SHARED_CREDENTIALS_FILE", "$T/none"}, {"AWS_PROFILE", "work"}},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {std::nullopt, {"$T/none", "does not exist", "profile \"work\""}}},
      {"profile not in the file",
       {{"AWS_PROFILE", "nope"}},
       {{"home/.aws/credentials", kDefaultFile}},
       true,
       {std::nullopt, {"no valid credentials found: ", def_path, "profile \"nope\" not found"}}},
      {"file is a directory",
       {},
       {{"home/.aws/credentials/", ""}},
       true,
       {std::nullopt, {def_path, "is a directory", "profile \"default\""}}},
      {"malformed file",
       {},
       {{"home/.aws/credentials", "[default]\naws_access_key_id = A\nstrayLINEsecret\n"}},
       true,
       {std::nullopt, {def_path, "line 3", "profile \"default\""}}},
      {"section without keys",
       {},
       {{"home/.aws/credentials", "[default]\naws_secret_access_key = halfSECRET\n"}},
       true,
       {std::nullopt, {def_path, "profile \"default\"", "aws_access_key_id"}}},
      {"no home and no file variable",
       {},
       {},
       false,
       {std::nullopt, {"home directory", "AWS_SHARED_CREDENTIALS_FILE"}}},
  };

  for (const auto& c : cases) {
    // Made anew in each round and removed at its end, so no case sees the files of the one before.
    TempDir tmp;
    const std::string t = tmp.path().string();
    // Takes a copy and replaces every "$T" in it: with t = "/tmp/d", "$T/none" becomes
    // "/tmp/d/none". A "~" is left for LoadCredentials to expand.
    auto expand = [&](std::string s) {
      for (size_t p; (p = s.find("$T")) != std::string::npos;) s.replace(p, 2, t);
      return s;
    };
    for (const auto& [rel, content] : c.files) {
      const fs::path p = tmp.path() / rel;
      // The final slash marks a directory to create, which is how a directory ends up where the
      // credentials file is expected; its content string is ignored.
      if (!rel.empty() && rel.back() == '/') {
        fs::create_directories(p);
        continue;
      }
      // An ofstream doesn't create parent directories, so without this the write would fail and
      // the case would see a missing file.
      fs::create_directories(p.parent_path());
      // The stream is a temporary: it is flushed and closed at the end of the statement, before
      // LoadCredentials reads the file. Binary mode writes the content unchanged.
      std::ofstream(p, std::ios::binary) << content;
    }
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = expand(v);
    // Returns null for a name that isn't in the map but a pointer to "" for an empty value, so
    // unset and empty variables reach the loader as different inputs. The pointers stay good
    // because `env` isn't changed after this and outlives the call.
    const GetEnv getenv = [&env](const char* name) -> const char* {
      const auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    // Copied because the table is const and "$T" stands for another directory in each round. The
    // expected credentials contain no paths and need no expanding.
    Want want = c.want;
    for (auto& part : want.error_parts) part = expand(part);
    Check(LoadCredentials(c.has_home ? t + "/home" : "", getenv), want, c.name);
  }
}

// Root reads anything, so the unreadable case only means something for
// other users.
TEST(LoadCredentialsTest, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop reads";
  TempDir tmp;
  const fs::path file = tmp.path() / "creds";
  // Must be written before the permissions are taken away, as opening it for writing would fail
  // afterwards. TempDir can still delete it, since removal depends on the directory's permissions
  // and not the file's.
  std::ofstream(file) << kDefaultFile;
  fs::permissions(file, fs::perms::none);
  const std::string path = file.string();
  // Every other name gives null, so there is no key pair in the environment and the profile falls
  // back to "default". Wrapping the name in a std::string compares the characters, not the
  // pointers.
  const GetEnv getenv = [&path](const char* name) -> const char* {
    return std::string(name) == "AWS_SHARED_CREDENTIALS_FILE" ? path.c_str() : nullptr;
  };
  // The path is absolute, so the home passed here plays no part. The system's reason for the
  // failed open is not checked, only that the text names the file and the profile.
  Check(LoadCredentials(tmp.path().string(), getenv),
        Want{std::nullopt, {path, "profile \"default\""}}, "unreadable file");
}

}  // namespace
}  // namespace rerizad::storage
