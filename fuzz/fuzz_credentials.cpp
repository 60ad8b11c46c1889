// The shared credentials file. Input: the profile name, a NUL, the file.
// Errors may name the file, the profile and the faulty line's number, but
// never a value: changing a secret's characters must not change the message.
#include <string>

#include "fuzz/fuzz_input.h"
#include "storage/credentials.h"
#include "util/error.h"

using rerizad::fuzz::Fail;

namespace {

const char kPath[] = "/home/u/.aws/credentials";

// Every letter and digit moved on by one: a different secret, same shape.
std::string Rotate(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = c == 'z' ? 'a' : static_cast<char>(c + 1);
    else if (c >= 'A' && c <= 'Z')
      c = c == 'Z' ? 'A' : static_cast<char>(c + 1);
    else if (c >= '0' && c <= '9')
      c = c == '9' ? '0' : static_cast<char>(c + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = rerizad::fuzz::Text(data, size);
  const size_t nul = text.find('\0');
  const std::string profile = nul == std::string::npos ? "default" : text.substr(0, nul);
  const std::string file = nul == std::string::npos ? text : text.substr(nul + 1);

  auto creds = rerizad::storage::ParseCredentialsFile(file, profile, kPath);
  if (creds) return 0;
  const std::string message = rerizad::ErrorText(creds.error());

  // The value of each "key = value" line that sets a credential.
  size_t start = 0;
  while (start < file.size()) {
    const size_t eol = std::min(file.find('\n', start), file.size());
    size_t k = start;
    while (k < eol && (file[k] == ' ' || file[k] == '\t')) ++k;
    start = eol + 1;
    for (const char* key : {"aws_secret_access_key", "aws_session_token", "aws_access_key_id"}) {
      const std::string name = key;
      if (file.compare(k, name.size(), name) != 0) continue;
      size_t eq = k + name.size();
      while (eq < eol && (file[eq] == ' ' || file[eq] == '\t')) ++eq;
      if (eq >= eol || (file[eq] != '=' && file[eq] != ':')) continue;
      std::string changed = file;
      changed.replace(eq + 1, eol - eq - 1, Rotate(file.substr(eq + 1, eol - eq - 1)));
      auto again = rerizad::storage::ParseCredentialsFile(changed, profile, kPath);
      if (!again && rerizad::ErrorText(again.error()) != message)
        Fail("an error message depends on a credential's value", message);
    }
  }
  return 0;
}
