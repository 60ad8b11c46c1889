// The name filter of the copy command: a name prefix plus include and exclude
// patterns (RE2 syntax, unanchored), asked about one local path or object key
// at a time by the copy engines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace re2 {
class RE2;
}

namespace rerizad {

// What the copy engines see of a filter.
class FilterFunc {
 public:
  virtual ~FilterFunc() = default;
  // True when the name is to be skipped.
  virtual bool IsFiltered(const std::string& name) const = 0;
  // The prefix every name must begin with; empty for none.
  virtual const std::string& Prefix() const = 0;
};

class Filter : public FilterFunc {
 public:
  ~Filter() override;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // In order: a name outside a non-empty prefix is skipped; with no patterns
  // nothing else is; a name matching an include pattern passes; a name
  // matching an exclude pattern is skipped; anything else passes.
  bool IsFiltered(const std::string& name) const override;
  const std::string& Prefix() const override { return prefix_; }

 private:
  Filter();
  friend Result<std::unique_ptr<Filter>> NewFilter(const std::vector<std::string>& include,
                                                   const std::vector<std::string>& exclude);
  friend Result<std::unique_ptr<Filter>> NewFilterWithPrefix(
      const std::string& prefix, const std::vector<std::string>& include,
      const std::vector<std::string>& exclude);

  std::string prefix_;
  std::vector<std::unique_ptr<re2::RE2>> include_;
  std::vector<std::unique_ptr<re2::RE2>> exclude_;
};

// The error of a pattern that does not compile.
class PatternError : public ErrorBase {
 public:
  PatternError(std::string pattern, std::string reason)
      : pattern_(std::move(pattern)), reason_(std::move(reason)) {}
  // invalid regular expression "<pattern>": <reason>
  std::string Message() const override;
  const std::string& pattern() const { return pattern_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string pattern_;
  std::string reason_;
};

// The PatternError behind an error value, or null.
const PatternError* AsPatternError(const Error& err);

// Compiles the include patterns, then the exclude patterns, each in order;
// the first pattern that does not compile gives a PatternError.
Result<std::unique_ptr<Filter>> NewFilter(const std::vector<std::string>& include,
                                          const std::vector<std::string>& exclude);
// NewFilter, then the prefix.
Result<std::unique_ptr<Filter>> NewFilterWithPrefix(const std::string& prefix,
                                                    const std::vector<std::string>& include,
                                                    const std::vector<std::string>& exclude);

}  // namespace rerizad
