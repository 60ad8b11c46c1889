/*
 * Finds an access key pair and an optional session token, first in the environment and otherwise
 * in one profile of a shared credentials file. LoadCredentials chooses the source and the path,
 * the file is read whole, and its lines are fed in order to a SectionReader, whose sections are
 * then searched for the profile. The reader carries state from line to line, so one reader serves
 * one file. The file is parsed completely before the profile is looked up, which means a malformed
 * line in an unrelated section also fails the load.
 */
#include "storage/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/text.h"

namespace rerizad::storage {

namespace {

constexpr const char* kAccessKeyVar = "AWS_ACCESS_KEY_ID";
constexpr const char* kSecretKeyVar = "AWS_SECRET_ACCESS_KEY";
constexpr const char* kSessionTokenVar = "AWS_SESSION_TOKEN";
constexpr const char* kFileVar = "AWS_SHARED_CREDENTIALS_FILE";
constexpr const char* kProfileVar = "AWS_PROFILE";
// 1048576 bytes; a file of exactly this size is still accepted.
constexpr size_t kMaxFileSize = 1 << 20;

constexpr const char* kAccessKeyName = "aws_access_key_id";
constexpr const char* kSecretKeyName = "aws_secret_access_key";
constexpr const char* kSessionTokenName = "aws_session_token";

// Includes "\r", so lines ending in CRLF lose it when stripped. "\n" is not needed, as lines are
// split there beforehand.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Strip(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An unset variable, an empty one and a missing lookup function all give an empty string, so
// callers treat them alike.
std::string EnvValue(const GetEnv& getenv, const char* name) {
  const char* v = getenv ? getenv(name) : nullptr;
  return v ? std::string(v) : std::string();
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The whole file, or an error text naming the path (and never its content).
Result<std::string> ReadCredentialsFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the file type check
  // then rejects. O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // Saved at once, since building the message could change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return NewError("shared credentials file " + path + " does not exist");
    return NewError("cannot open shared credentials file " + path + ": " + SystemErrorText(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return NewError("cannot stat shared credentials file " + path + ": " + SystemErrorText(errno));
  }
  if (S_ISDIR(st.st_mode)) return NewError("shared credentials file " + path + " is a directory");
  if (!S_ISREG(st.st_mode))
    return NewError("shared credentials file " + path + " is not a regular file");
  // An early refusal by the reported size; the loop below checks again because the file can grow
  // while it is read.
  if (static_cast<size_t>(st.st_size) > kMaxFileSize) {
    return NewError("shared credentials file " + path + " is too large");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError("cannot read shared credentials file " + path + ": " +
                      SystemErrorText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileSize)
      return NewError("shared credentials file " + path + " is too large");
  }
  return text;
}

}  // namespace

namespace {

using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;

// The sections of a shared credentials file, read line by line; `where`
// names the file in error texts.
class SectionReader {
 public:
  explicit SectionReader(std::string where) : where_(std::move(where)) {}

  // Takes one line without its newline. The continuation test comes before those for headers and
  // keys, so an indented "[x]" or "a = b" below a key is part of that key's value.
  Error Line(std::string_view raw, size_t lineno) {
    const std::string line_no = std::to_string(lineno);
    const std::string_view line = Strip(raw);
    if (line.empty()) {
      current_key_.clear();  // a blank line ends a value
      return nullptr;
    }
    // Leaves current_key_ alone, so a value can continue after a comment line.
    if (line.front() == '#' || line.front() == ';') return nullptr;

    // Measured on the raw line, because `line` has lost its leading blanks.
    const size_t indent = raw.find_first_not_of(" \t\r\f\v");
    // Strictly deeper than the key: "k = v" followed by "  more" stores "v\nmore", while a line at
    // the key's own indent starts something new.
    if (current_ != nullptr && !current_key_.empty() && indent > key_indent_) {
      (*current_)[current_key_] += "\n" + std::string(line);
      return nullptr;
    }
    current_key_.clear();

    if (line.front() == '[') {
      const size_t close = line.rfind(']');
      // The last bracket counts, so "[a]b]" names the section "a]b" and text after it is ignored.
      // A position below 2 means "[]", an empty name.
      if (close == std::string_view::npos || close < 2) {
        return NewError(where_ + ": line " + line_no + " is not a valid [profile] header");
      }
      const std::string name(line.substr(1, close - 1));
      if (!seen_sections_.insert(name).second) {
        return NewError(where_ + ": line " + line_no + " repeats section [" + name + "]");
      }
      // Creates the section even if no key follows. The pointer stays valid as more sections are
      // added, because std::map does not move its elements.
      current_ = &sections_[name];
      return nullptr;
    }

    // The first of either sign splits the line, so later ones stay in the value: "token = ab=="
    // gives "ab==".
    const size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return NewError(where_ + ": line " + line_no +
                      " is neither a [profile] header, a comment nor a key = value line");
    }
    const std::string key = AsciiLower(Strip(line.substr(0, delim)));
    if (key.empty()) return NewError(where_ + ": line " + line_no + " has no key before its '='");
    if (current_ == nullptr) {
      return NewError(where_ + ": line " + line_no + " sets a key before any [profile] header");
    }
    if (current_->count(key) != 0) {
      return NewError(where_ + ": line " + line_no + " repeats a key of its section");
    }
    (*current_)[key] = std::string(Strip(line.substr(delim + 1)));
    current_key_ = key;
    key_indent_ = indent;
    return nullptr;
  }

  const Sections& sections() const { return sections_; }

 private:
  std::string where_;
  Sections sections_;
  Section* current_ = nullptr;
  std::string current_key_;
  size_t key_indent_ = 0;
  std::set<std::string> seen_sections_;
};

// The key pair (and session token) of `profile` among the file's sections.
Result<Credentials> CredentialsOf(const Sections& sections, const std::string& profile,
                                  const std::string& path) {
  const auto it = sections.find(profile);
  if (it == sections.end()) {
    std::string msg = "profile " + Quoted(profile) + " not found in " + path;
    if (sections.empty()) msg += " (the file has no [profile] sections)";
    return NewError(msg);
  }
  const Section& section = it->second;
  // A key that is absent and one with an empty value both come back empty, and both count as
  // missing below.
  auto get = [&](const char* name) -> std::string {
    const auto found = section.find(name);
    return found == section.end() ? std::string() : found->second;
  };

  Credentials creds;
  creds.access_key_id = get(kAccessKeyName);
  creds.secret_access_key = get(kSecretKeyName);
  creds.session_token = get(kSessionTokenName);
  std::vector<std::string> missing;
  if (creds.access_key_id.empty()) missing.emplace_back(kAccessKeyName);
  if (creds.secret_access_key.empty()) missing.emplace_back(kSecretKeyName);
  if (!missing.empty()) {
    std::string names = missing[0];
    if (missing.size() > 1) names += " and " + missing[1];
    return NewError("profile " + Quoted(profile) + " in " + path + " has no " + names);
  }
  // Continuation lines are legal in the file but not in these three values, so a newline joined in
  // by the reader is an error. Other keys of the section may span lines.
  for (const auto& [name, value] : {std::pair{kAccessKeyName, &creds.access_key_id},
                                    std::pair{kSecretKeyName, &creds.secret_access_key},
                                    std::pair{kSessionTokenName, &creds.session_token}}) {
    if (value->find('\n') != std::string::npos) {
      return NewError("profile " + Quoted(profile) + " in " + path + ": the value of " + name +
                      " spans several lines");
    }
  }
  return creds;
}

}  // namespace

// The same reading as Python's configparser, which botocore uses: "[name]"
// section headers, "key = value" or "key: value" lines with blanks around
// both trimmed and the key lower-cased, whole-line comments starting with
// "#" or ";", and lines indented deeper than a key line continuing its
// value. Keys outside a section, other lines and repeated sections or keys
// are errors. Error texts carry line numbers, never line content.
Result<Credentials> ParseCredentialsFile(const std::string& text, const std::string& profile,
                                         const std::string& path) {
  SectionReader reader("shared credentials file " + path + " (profile " + Quoted(profile) + ")");
  size_t lineno = 0;
  size_t pos = 0;
  // A last line without a newline is still read, and a final newline adds no extra line. Empty
  // text skips the loop and ends in the "not found" error.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw(text.data() + pos, end - pos);
    pos = end + 1;
    if (Error err = reader.Line(raw, ++lineno)) return err;
  }
  return CredentialsOf(reader.sections(), profile, path);
}

Result<Credentials> LoadCredentials(const std::string& home, const GetEnv& getenv) {
  Credentials env;
  env.access_key_id = EnvValue(getenv, kAccessKeyVar);
  env.secret_access_key = EnvValue(getenv, kSecretKeyVar);
  env.session_token = EnvValue(getenv, kSessionTokenVar);
  const bool have_id = !env.access_key_id.empty();
  const bool have_secret = !env.secret_access_key.empty();
  // The pair is enough; the session token may be empty. The file is not touched in this case.
  if (have_id && have_secret) return env;

  // Half a key pair in the environment is passed over, and so is a session
  // token without the pair: the file is looked at next. The error text names
  // the variables only, never their values; the client adds the code.
  std::string prefix = "no valid credentials found: ";
  // True when exactly one half is set, and the message says which. The prefix is kept for the
  // errors below, so they explain both why the environment was passed over and why the file
  // failed.
  if (have_id != have_secret) {
    prefix += std::string("environment variable ") + (have_id ? kAccessKeyVar : kSecretKeyVar) +
              " is set but " + (have_id ? kSecretKeyVar : kAccessKeyVar) + " is not; ";
  } else {
    prefix += std::string("environment variables ") + kAccessKeyVar + "/" + kSecretKeyVar +
              " not set; ";
  }

  std::string path = EnvValue(getenv, kFileVar);
  if (!path.empty()) {
    // Only the "~" is cut off: with home "/h", "~/c" becomes "/h/c". "~user/c" stays as written,
    // and so does "~/c" when home is empty.
    if ((path == "~" || path.rfind("~/", 0) == 0) && !home.empty()) path = home + path.substr(1);
  } else if (home.empty()) {
    return NewError(prefix + "no home directory to find .aws/credentials in and " + kFileVar +
                    " not set");
  } else {
    path = home + "/.aws/credentials";
  }
  std::string profile = EnvValue(getenv, kProfileVar);
  if (profile.empty()) profile = "default";

  Result<std::string> text = ReadCredentialsFile(path);
  // The profile is added here because read errors name just the path; the parser's own texts
  // already include it.
  if (!text.ok()) {
    return NewError(prefix + ErrorText(text.error()) + " (profile " + Quoted(profile) + ")");
  }
  Result<Credentials> creds = ParseCredentialsFile(*text, profile, path);
  if (!creds.ok()) return NewError(prefix + ErrorText(creds.error()));
  return creds;
}

}  // namespace rerizad::storage
