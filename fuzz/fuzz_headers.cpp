// Reply headers: the decoders of HEAD/GET/PUT/DELETE/create replies and the
// date parsers they use. Input: "Name: value" lines.
#include <string>

#include "fuzz/fuzz_input.h"
#include "storage/decode.h"
#include "storage/printer.h"
#include "util/time.h"

namespace storage = rerizad::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = rerizad::fuzz::Text(data, size);
  storage::Headers headers;
  size_t start = 0;
  // The bound includes text.size(), so an empty input or the end after a final newline gives one
  // empty line, which has no colon and is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Only the first colon splits: "a:b:c" gives the name "a" and the value "b:c".
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Drops a single space, so further leading blanks stay in the value the parsers see.
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      headers.items.emplace_back(line.substr(0, colon), value);
      // Each value goes through all three date parsers whatever its header name; the results are
      // dropped, since only a crash matters here.
      rerizad::ParseHttpDate(value);
      rerizad::ParseIso8601(value);
      rerizad::ParseRfc3339(value);
    }
    start = end + 1;
  }

  if (auto head = storage::DecodeHeadObject(headers)) storage::FormatRecord(*head);
  if (auto get = storage::DecodeGetObject(headers)) storage::FormatRecord(*get);
  storage::FormatRecord(storage::DecodePutObject(headers));
  storage::FormatRecord(storage::DecodeDeleteObject(headers));
  storage::FormatRecord(storage::DecodeCreateBucket(headers));
  for (const auto& [name, value] : headers.items) storage::CanonicalHeaderName(name);
  return 0;
}
