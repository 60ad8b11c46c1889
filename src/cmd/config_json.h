// JSON as config.json and global.json hold it: a reader that keeps an
// object's members in document order, and the pieces the files are written
// with. Only the configuration files use it (config_file.h).
//
// The reader:
//  - in strings, an invalid UTF-8 byte and an unpaired surrogate escape each
//    decode to U+FFFD;
//  - numbers are accepted at any size and precision;
//  - objects and arrays nest at most 1000 deep.
// A syntax error reads "invalid character 'x' <what was expected there>",
// with the byte quoted as QuoteChar shows, or "unexpected end of JSON input".
//
// The reader is our own. nlohmann-json's SAX parser delivers members in
// this order too, but it refuses invalid UTF-8, unpaired surrogates and
// numbers past a double's range, ends a document at a NUL byte, skips a
// byte-order mark, and words its syntax errors in its own way: keeping the
// rules above on it took more code than this reader, code that depends on
// how far that parser reads ahead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace rerizad::config_json {

// ---------------------------------------------------------------------------
// Reading

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonMember;

struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  std::string text;  // a string's decoded contents, or a number as written
  std::string raw;   // a string's bytes between the quotes, as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // document order
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// The kind's name as decoding errors give it ("string", "object", ...).
const char* KindName(JsonKind kind);

// A byte quoted for an error message: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c);

// Reads the whole of `text`, one value with nothing but white space around
// it, into `out`.
Error ReadJson(std::string_view text, JsonValue* out);

// ---------------------------------------------------------------------------
// Writing

std::string JsonString(std::string_view s);
// A string, or null for none.
std::string JsonOptionalString(const std::optional<std::string>& s);
// A point in time in RFC 3339 form, as a string; an error for a year
// outside 0 to 9999.
Result<std::string> JsonTime(const Time& t);

// Builds an object whose members are each on a line of their own.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string* out, int level) : out_(out), level_(level) {
    out_->append("{");
  }
  void Member(const char* key, const std::string& encoded);
  void Close();

 private:
  void Indent(int level) { out_->append(static_cast<size_t>(level) * 4, ' '); }

  std::string* out_;
  int level_;
  bool first_ = true;
};

}  // namespace rerizad::config_json
