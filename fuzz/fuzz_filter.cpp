// The copy filter: pattern compilation and matching. Input, split at NUL
// bytes: prefix, include pattern, exclude pattern, then names to match.
#include <memory>
#include <string>
#include <vector>

#include "cmd/filter.h"
#include "fuzz/fuzz_input.h"

using rerizad::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = rerizad::fuzz::Parts(data, size);
  // Pads a short input with empty strings, so "a" becomes "a", "", "" and the three fixed parts
  // exist. It must come before the reference to parts[0], which a later resize could leave
  // dangling.
  parts.resize(std::max<size_t>(parts.size(), 3));
  const std::string& prefix = parts[0];
  std::vector<std::string> include, exclude;
  // An empty part means no pattern at all, not a pattern that is empty.
  if (!parts[1].empty()) include.push_back(parts[1]);
  if (!parts[2].empty()) exclude.push_back(parts[2]);

  auto filter = rerizad::NewFilterWithPrefix(prefix, include, exclude);
  if (!filter) {
    const rerizad::PatternError* pattern = rerizad::AsPatternError(filter.error());
    if (!pattern) Fail("a filter failed without naming its pattern", parts[1] + "|" + parts[2]);
    if (pattern->pattern() != parts[1] && pattern->pattern() != parts[2])
      Fail("the failing pattern is not one that was given", pattern->pattern());
    return 0;
  }
  for (size_t i = 3; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const bool filtered = (*filter)->IsFiltered(name);
    // This compare is a starts-with test; a name shorter than the prefix compares unequal and so
    // counts as outside it.
    if (name.compare(0, prefix.size(), prefix) != 0 && !filtered)
      Fail("a name outside the prefix passed the filter", name);
    // With no patterns the prefix alone decides, so here both directions are checked.
    if (include.empty() && exclude.empty() && name.compare(0, prefix.size(), prefix) == 0 &&
        filtered)
      Fail("a name under the prefix was dropped with no patterns", name);
  }
  return 0;
}
