// The record printer: Quote must escape everything that is not printable
// and lose nothing, and a name inside a record never adds a line.
#include <string>

#include "fuzz/fuzz_input.h"
#include "storage/printer.h"
#include "storage/records.h"
#include "util/text.h"

using rerizad::fuzz::Fail;

namespace {

// Reads back a quoted text: the escapes Quote writes, nothing more.
bool Unquote(const std::string& q, std::string* out) {
  // The size test is needed because a lone quote is both the front and the back of its text.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      out->push_back(q[i]);
      continue;
    }
    // Moves on to the escape letter and rejects a backslash that has only the closing quote after
    // it: in a text of quote, backslash, quote, i becomes 2 and 2 + 1 reaches the size 3.
    if (++i + 1 >= q.size()) return false;
    const char e = q[i];
    size_t digits = 0;
    switch (e) {
      // Inside the switch, continue goes on with the outer loop; only x, u and U break out to the
      // digit reading below.
      case 'a': out->push_back('\a'); continue;
      case 'b': out->push_back('\b'); continue;
      case 'f': out->push_back('\f'); continue;
      case 'n': out->push_back('\n'); continue;
      case 'r': out->push_back('\r'); continue;
      case 't': out->push_back('\t'); continue;
      case 'v': out->push_back('\v'); continue;
      case '"':
      case '\\': out->push_back(e); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return false;
    }
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      // Keeps each digit before the closing quote. For \x41 in quotes the size is 6 and i is 2, so
      // the digits sit at 3 and 4 and the quote at 5.
      if (i + 1 + k + 1 > q.size() - 1) return false;
      int h = rerizad::HexDigitValue(q[i + 1 + k]);
      if (h < 0) return false;
      // At most eight hex digits are read, which fit 32 bits exactly.
      v = v * 16 + static_cast<uint32_t>(h);
    }
    // Stops on the last digit, as the loop's own step moves past it.
    i += digits;
    // An x escape stands for one raw byte, while u and U name a code point that may take several
    // bytes.
    if (e == 'x') {
      out->push_back(static_cast<char>(v));
    } else {
      rerizad::AppendUtf8(out, v);
    }
  }
  return true;
}

size_t Lines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = rerizad::fuzz::Text(data, size);
  const std::string quoted = rerizad::storage::printer::Quote(text);
  if (rerizad::fuzz::HasControl(quoted)) Fail("Quote let a control character through", text);
  std::string back;
  if (!Unquote(quoted, &back)) Fail("Quote wrote an escape it cannot be read back from", quoted);
  if (back != text) Fail("Quote lost or changed bytes", quoted);

  rerizad::storage::ObjectEntry entry, plain;
  entry.Key = text;
  entry.ETag = text;
  entry.StorageClass = text;
  plain.Key = plain.ETag = plain.StorageClass = "x";
  rerizad::storage::ListObjectsOutput page, plain_page;
  // Both pages have the same number of entries and the same fields set, so the text is the only
  // thing that can make their line counts differ.
  page.Contents = std::vector<rerizad::storage::ObjectEntry>{entry, entry, entry, entry};
  page.Prefix = text;
  plain_page.Contents = std::vector<rerizad::storage::ObjectEntry>{plain, plain, plain, plain};
  plain_page.Prefix = "x";
  if (Lines(rerizad::storage::FormatRecord(page)) !=
      Lines(rerizad::storage::FormatRecord(plain_page)))
    Fail("a name added a line to a printed record", text);
  return 0;
}
