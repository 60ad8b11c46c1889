// Storage URIs and key cleaning: ParseUri, the vuro:// helpers, and the
// lexical path cleaning that turns keys into file paths and back.
#include <string>
#include <vector>

#include "cmd/helpers.h"
#include "cmd/uri.h"
#include "fuzz/fuzz_input.h"
#include "util/path.h"

using rerizad::fuzz::Fail;

namespace {

std::vector<std::string> Elements(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// What a clean path looks like: no empty, "." or inner ".." elements.
void CheckClean(const std::string& in, const std::string& clean) {
  if (clean.empty()) Fail("CleanPath gave an empty path", in);
  if (rerizad::CleanPath(clean) != clean) Fail("CleanPath is not idempotent", in);
  const bool rooted = in[0] == '/';
  if (rooted != (clean[0] == '/')) Fail("CleanPath changed whether the path is rooted", in);
  if (clean == "/" || clean == ".") return;
  std::vector<std::string> elems = Elements(rooted ? clean.substr(1) : clean);
  bool leading = !rooted;
  for (const std::string& e : elems) {
    if (e.empty() || e == ".") Fail("CleanPath left an empty or '.' element", in);
    if (e == "..") {
      if (!leading) Fail("CleanPath left a '..' after a name or the root", in);
    } else {
      leading = false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = rerizad::fuzz::Text(data, size);

  auto uri = rerizad::ParseUri(text);
  auto parsed = rerizad::Helpers::ParseVuroUri(text);
  if (uri.ok() != parsed.ok()) Fail("ParseVuroUri and ParseUri disagree", text);
  if (parsed && parsed->bucket != uri->host) Fail("ParseVuroUri changed the host", text);
  rerizad::Helpers::ResolveBucket(text);
  rerizad::Helpers::ResolveObjectWithBucket(text);

  if (!text.empty()) {
    CheckClean(text, rerizad::CleanPath(text));
    // A key joined under a folder: the result is clean.
    const std::string joined = rerizad::JoinPath("/dst", text);
    if (rerizad::CleanPath(joined) != joined) Fail("JoinPath result is not clean", text);
  }
  return 0;
}
