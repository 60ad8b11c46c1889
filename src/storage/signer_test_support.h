// What the signer's tests share: the time and keys of the generic test
// suites, and reading of files and lines.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "storage/credentials.h"

namespace rerizad::storage::signertest {

namespace fs = std::filesystem;
using Query = std::vector<std::pair<std::string, std::string>>;

// 2015-08-30T12:36:00Z, the signing time of both generic suites.
constexpr int64_t kSuiteTime = 1440938160;
const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

inline std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string ReadOrEmpty(const fs::path& path) { return ReadFile(path).value_or(""); }

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace rerizad::storage::signertest
