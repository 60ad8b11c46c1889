/*
 * Decides whether a name is skipped, from a prefix and two lists of compiled RE2 patterns. The
 * factories compile the patterns up front, so a bad one surfaces as a PatternError before the
 * caller holds a filter, and IsFiltered then only matches. The prefix is set last, once both lists
 * have compiled.
 */
#include "cmd/filter.h"

#include <re2/re2.h>

namespace rerizad {

namespace {

Result<std::unique_ptr<re2::RE2>> Compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);  // the caller reports the fault itself
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) return Error(std::make_shared<PatternError>(pattern, re->error()));
  return re;
}

// An empty list gives false, while an empty pattern matches every name.
bool AnyMatches(const std::vector<std::unique_ptr<re2::RE2>>& patterns, const std::string& name) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&name](const auto& re) { return re2::RE2::PartialMatch(name, *re); });
}

}  // namespace

// Defined here because destroying the pattern lists needs the full RE2 type, which the header only
// forward-declares.
Filter::Filter() = default;
Filter::~Filter() = default;

bool Filter::IsFiltered(const std::string& name) const {
  // A name shorter than the prefix compares unequal, so "logs" is skipped under the prefix
  // "logs/".
  if (!prefix_.empty() && name.compare(0, prefix_.size(), prefix_) != 0) return true;
  if (include_.empty() && exclude_.empty()) return false;
  // Include must be asked before exclude to rescue a name: with include "keep" and exclude
  // "\.log$", keep.log passes and other.log is skipped.
  if (AnyMatches(include_, name)) return false;
  return AnyMatches(exclude_, name);
}

std::string PatternError::Message() const {
  return "invalid regular expression \"" + pattern_ + "\": " + reason_;
}

const PatternError* AsPatternError(const Error& err) {
  return dynamic_cast<const PatternError*>(err.get());
}

Result<std::unique_ptr<Filter>> NewFilter(const std::vector<std::string>& include,
                                          const std::vector<std::string>& exclude) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<Filter> filter(new Filter());
  for (const std::string& pattern : include) {
    auto re = Compile(pattern);
    if (!re) return re.error();
    filter->include_.push_back(std::move(*re));
  }
  for (const std::string& pattern : exclude) {
    auto re = Compile(pattern);
    if (!re) return re.error();
    filter->exclude_.push_back(std::move(*re));
  }
  return filter;
}

Result<std::unique_ptr<Filter>> NewFilterWithPrefix(const std::string& prefix,
                                                    const std::vector<std::string>& include,
                                                    const std::vector<std::string>& exclude) {
  auto filter = NewFilter(include, exclude);
  if (!filter) return filter;
  (*filter)->prefix_ = prefix;
  return filter;
}

}  // namespace rerizad
