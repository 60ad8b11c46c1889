// Splitting of URI text by the generic syntax of RFC 3986, as the storage
// URIs need it: scheme, user information, host, percent-decoded path; the
// query and fragment are cut off.
#pragma once

#include <string>

#include "util/error.h"

namespace rerizad {

struct ParsedUri {
  std::string scheme;
  std::string host;  // percent-decoded
  std::string path;  // percent-decoded
  bool has_authority = false;
};

// A parse error's text is "parse <text>: <reason>".
Result<ParsedUri> ParseUri(const std::string& text);

}  // namespace rerizad
