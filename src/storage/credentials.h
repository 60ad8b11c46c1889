// Where the storage client's keys come from: AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN) in the environment when
// both are set and not empty, else the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else home/.aws/credentials) in the profile
// AWS_PROFILE or "default".
#pragma once

#include <functional>
#include <string>

#include "util/error.h"

namespace rerizad::storage {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when none
};

// Environment lookup, replaceable in tests.
using GetEnv = std::function<const char*(const char*)>;

// Loads the credentials; when no source gives a key pair, the error names
// where it looked (the caller supplies the error code). Never puts a secret
// in an error text.
Result<Credentials> LoadCredentials(const std::string& home, const GetEnv& getenv);

// Parses the INI text of a shared credentials file for one profile.
Result<Credentials> ParseCredentialsFile(const std::string& text, const std::string& profile,
                                         const std::string& path);

}  // namespace rerizad::storage
