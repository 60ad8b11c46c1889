// Loading and writing config.json and global.json, the region lookup and the
// audit-logger factory.
//
// Both files are JSON documents, decoded into the records by these rules:
//  - members are applied in document order; a key names a field when it
//    equals the field's name, or else equals it without regard to case;
//  - a key given twice is applied twice, so the later value wins;
//  - null leaves a field as it is, except that it empties the region list
//    and a region's name or host;
//  - a value of the wrong type leaves its field alone; the rest of the
//    document is still applied and the first such value is the error;
//  - a point in time that cannot be read stops the decoding where it stands;
//  - a document that is not well-formed JSON changes nothing;
//  - in strings, an invalid UTF-8 byte and an unpaired surrogate escape each
//    decode to U+FFFD;
//  - numbers are accepted at any size and precision;
//  - objects and arrays nest at most 1000 deep.
// A syntax error reads "invalid character 'x' <what was expected there>",
// with the byte quoted as QuoteChar shows, or "unexpected end of JSON input".
//
// The parsing is nlohmann-json's SAX parser, which reports members in
// document order, duplicates included. PrepareInput covers the points where
// its rules differ from the ones above; DocumentHandler decodes the events
// and words the syntax error.
#include "cmd/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "cmd/errors.h"
#include "util/atomic_file.h"
#include "util/path.h"
#include "util/text.h"

namespace rerizad {

namespace {

// ---------------------------------------------------------------------------
// Reading JSON

using Json = nlohmann::json;

enum class JsonKind { Null, Bool, Number, String, Array, Object };

const char* KindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "bool";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
  }
  return "value";
}

// A byte quoted for an error message: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  char buf[16];
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else if (c >= 0x80 && (c < 0xA0 || c == 0xAD)) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        AppendUtf8(&out, c);  // the byte read as a Latin-1 character
      }
  }
  out += "'";
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads four hex digits at s[at..]; false when they are not there.
bool Hex4At(std::string_view s, size_t at, uint32_t* value) {
  if (at + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    if (IsDigit(c)) v = v * 16 + static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = v * 16 + static_cast<uint32_t>(c - 'A' + 10);
    else return false;
  }
  *value = v;
  return true;
}

// The bytes handed to the parser, each with the offset in the document of
// the byte it stands for.
struct ParserInput {
  std::string bytes;
  std::vector<size_t> origin;
};

// The document adjusted where nlohmann's parser and this format disagree,
// so that the parser accepts what the format accepts, stops on the byte
// where the format finds an error, and decodes strings the same way:
//  - in a string, an invalid UTF-8 byte becomes U+FFFD, and the digits of an
//    unpaired surrogate escape become FFFD; the parser refuses both;
//  - outside strings, of a run of digits only the first is kept, or the
//    first two when the first is 0 (a 0 ends the integer part, so the next
//    digit starts another token). The parser refuses a number that
//    overflows a double, such as 1e400 or 400 digits; the format accepts
//    it, and never uses a number's value;
//  - outside strings, a NUL byte, which the parser takes for the end of the
//    input, and a 0xEF at the start, which it takes for the start of a byte
//    order mark to skip, become 0x01, which it refuses anywhere;
//  - a blank follows the document, so that the parser reads one byte past a
//    number at the very end too, as it does past any other number.
// Strings are told from the rest by quotes and escapes alone. Up to the byte
// where parsing fails that agrees with the parser's tokens, and the parser
// reads nothing past that byte.
ParserInput PrepareInput(std::string_view s) {
  ParserInput in;
  in.bytes.reserve(s.size() + 1);
  in.origin.reserve(s.size() + 1);
  const auto put = [&in](char c, size_t at) {
    in.bytes.push_back(c);
    in.origin.push_back(at);
  };
  const auto copy = [&](size_t from, size_t n) {
    for (size_t k = from; k < from + n && k < s.size(); ++k) put(s[k], k);
  };
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string) {
      if (IsDigit(c)) {
        size_t end = i + 1;
        while (end < s.size() && IsDigit(s[end])) ++end;
        copy(i, c == '0' && end - i > 1 ? 2 : 1);
        i = end;
      } else if (c == '\0' || (i == 0 && c == '\xEF')) {
        put('\x01', i++);
      } else {
        in_string = c == '"';
        put(c, i++);
      }
      continue;
    }
    if (c == '\\') {
      uint32_t cp = 0, low = 0;
      if (i + 1 < s.size() && s[i + 1] == 'u' && Hex4At(s, i + 2, &cp) && cp >= 0xD800 &&
          cp <= 0xDFFF) {
        if (cp < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
            Hex4At(s, i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
          copy(i, 12);  // a surrogate pair
          i += 12;
        } else {
          copy(i, 2);
          for (size_t k = 0; k < 4; ++k) put("FFFD"[k], i + 2 + k);
          i += 6;
        }
      } else {
        copy(i, 2);  // the escaped byte never ends the string
        i += 2;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      uint32_t ignored = 0;
      const size_t n = DecodeUtf8(s, i, &ignored);
      if (n == 0) {
        for (char b : {'\xEF', '\xBF', '\xBD'}) put(b, i);
        ++i;
      } else {
        copy(i, n);
        i += n;
      }
      continue;
    }
    in_string = c != '"';
    put(c, i++);
  }
  put(' ', s.size());
  return in;
}

// An iterator over the parser's bytes that notes the index of each byte the
// parser reads: the handler learns from it where the token just read ends.
class ReadTracker {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReadTracker(const std::string& bytes, size_t at, size_t* last_read)
      : bytes_(&bytes), at_(at), last_read_(last_read) {}

  reference operator*() const {
    *last_read_ = at_;
    return (*bytes_)[at_];
  }
  ReadTracker& operator++() {
    ++at_;
    return *this;
  }
  ReadTracker operator++(int) {
    ReadTracker before = *this;
    ++at_;
    return before;
  }
  bool operator==(const ReadTracker& other) const { return at_ == other.at_; }

 private:
  const std::string* bytes_;
  size_t at_;
  size_t* last_read_;
};

// ---------------------------------------------------------------------------
// Decoding into the records

// A key folded for the case-insensitive match: ASCII letters lowered, and
// the two non-ASCII letters whose upper case is an ASCII letter (dotless i,
// long s) replaced by it.
std::string FoldKey(const std::string& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    const unsigned char next = i + 1 < key.size() ? static_cast<unsigned char>(key[i + 1]) : 0;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC4 && next == 0xB1) {
      out.push_back('i');
      ++i;
    } else if (c == 0xC5 && next == 0xBF) {
      out.push_back('s');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The index of the field named by `key` among the lower-case `names`, or -1.
template <size_t N>
int MatchField(const std::string& key, const char* const (&names)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  const std::string folded = FoldKey(key);
  for (size_t i = 0; i < N; ++i)
    if (folded == names[i]) return static_cast<int>(i);
  return -1;
}

constexpr const char* kS3Keys[] = {"endpoint", "region",     "bucket",    "auditlog",
                                   "debug",    "created_at", "updated_at"};
constexpr const char* kVuroKeys[] = {"regions", "created_at", "updated_at"};
constexpr const char* kRegionKeys[] = {"name", "host"};

// A value as the parser reports it: a scalar, or the start of an object or
// an array.
struct JsonValue {
  explicit JsonValue(JsonKind k = JsonKind::Null, bool b = false) : kind(k), boolean(b) {}

  JsonKind kind;
  bool boolean;
  const std::string* text = nullptr;  // a string's decoded contents
  std::string_view raw;               // a string's bytes between the quotes, as written
};

// Decodes the parser's events into an S3Config or a VuroConfig, and words
// the syntax error when the parser stops at one.
class DocumentHandler final : public nlohmann::json_sax<Json> {
 public:
  DocumentHandler(std::string_view doc, const ParserInput& input, const size_t* last_read,
                  S3Config* s3, VuroConfig* vuro)
      : doc_(doc), input_(input), last_read_(last_read), s3_(s3), vuro_(vuro) {}

  // Why the document is not well-formed, or nullptr.
  const Error& syntax_error() const { return syntax_error_; }
  // The error the values left once applied, or nullptr.
  Error decode_error() const { return stop_ ? stop_ : mismatch_; }

  bool null() override { return Scalar(JsonValue{}); }
  bool boolean(bool value) override { return Scalar(JsonValue{JsonKind::Bool, value}); }
  bool number_integer(number_integer_t) override { return Number(); }
  bool number_unsigned(number_unsigned_t) override { return Number(); }
  bool number_float(number_float_t, const string_t&) override { return Number(); }
  bool binary(binary_t&) override { return true; }  // not produced from JSON text

  // The parser has just read the closing quote.
  bool string(string_t& value) override {
    const size_t close = LastRead();
    const size_t open = NextTokenStart();
    JsonValue v(JsonKind::String);
    v.text = &value;
    v.raw = doc_.substr(open + 1, close - open - 1);
    Place(v);
    Advance(After::kValue, close + 1);
    return true;
  }

  bool start_object(std::size_t) override { return Open(JsonKind::Object); }
  bool start_array(std::size_t) override { return Open(JsonKind::Array); }

  bool key(string_t& name) override {
    Frame& f = stack_.back();
    switch (f.slot) {
      case Slot::kS3Config: f.field = MatchField(name, kS3Keys); break;
      case Slot::kVuroConfig: f.field = MatchField(name, kVuroKeys); break;
      case Slot::kRegion: f.field = MatchField(name, kRegionKeys); break;
      default: f.field = -1; break;
    }
    Advance(After::kKey, LastRead() + 1);
    return true;
  }

  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    syntax_error_ = SyntaxError();
    return false;
  }

 private:
  // Objects and arrays nested deeper are refused: "exceeded max depth".
  static constexpr size_t kMaxDepth = 1000;

  // What the parser accepted last.
  enum class After { kNothing, kOpen, kKey, kValue };

  // Where the contents of an object or array go.
  enum class Slot { kNone, kS3Config, kVuroConfig, kRegionList, kRegion };

  struct Frame {
    Frame(bool is_object, Slot contents) : object(is_object), slot(contents) {}

    bool object;
    Slot slot;
    int field = -1;                   // an object's current member, by index of its key
    std::vector<RegionData> regions;  // a region list so far
  };

  // ---- Positions

  // The offset in the document of the byte the parser read last.
  size_t LastRead() const { return input_.origin[*last_read_]; }

  size_t SkipSpace(size_t i) const {
    while (i < doc_.size() && IsSpace(doc_[i])) ++i;
    return i;
  }

  // Where the token after the last accepted one starts: past blanks and a
  // separator.
  size_t NextTokenStart() const {
    size_t i = SkipSpace(end_);
    if (i < doc_.size() && (doc_[i] == ':' || doc_[i] == ',')) i = SkipSpace(i + 1);
    return i;
  }

  void Advance(After after, size_t end) {
    after_ = after;
    end_ = end;
  }

  // ---- Events

  bool Scalar(const JsonValue& v) {
    Place(v);
    Advance(After::kValue, LastRead() + 1);
    return true;
  }

  // The parser has read the byte after the number.
  bool Number() {
    Place(JsonValue{JsonKind::Number});
    Advance(After::kValue, LastRead());
    return true;
  }

  bool Open(JsonKind kind) {
    if (stack_.size() >= kMaxDepth) {
      syntax_error_ = NewError("exceeded max depth");
      return false;
    }
    const Slot slot = Place(JsonValue{kind});
    stack_.emplace_back(kind == JsonKind::Object, slot);
    Advance(After::kOpen, LastRead() + 1);
    return true;
  }

  bool Close() {
    if (stack_.back().slot == Slot::kRegionList) vuro_->Regions = std::move(stack_.back().regions);
    stack_.pop_back();
    Advance(After::kValue, LastRead() + 1);
    return true;
  }

  // ---- Decoding

  // Applies a value where it stands; for an object or array, returns where
  // its contents go.
  Slot Place(const JsonValue& v) {
    if (stack_.empty()) {
      if (v.kind == JsonKind::Object) return s3_ ? Slot::kS3Config : Slot::kVuroConfig;
      if (v.kind != JsonKind::Null)
        mismatch_ = NewError(std::string("json: cannot unmarshal ") + KindName(v.kind) +
                             " into value of type " + (s3_ ? "cmd.S3Config" : "cmd.VuroConfig"));
      return Slot::kNone;
    }
    if (stop_) return Slot::kNone;
    Frame& f = stack_.back();
    switch (f.slot) {
      case Slot::kNone:
        break;
      case Slot::kS3Config:
        switch (f.field) {
          case 0: DecodeText(v, &s3_->Endpoint, "S3Config", "endpoint"); break;
          case 1: DecodeText(v, &s3_->Region, "S3Config", "region"); break;
          case 2: DecodeText(v, &s3_->Bucket, "S3Config", "bucket"); break;
          case 3: DecodeText(v, &s3_->Auditlog, "S3Config", "auditlog"); break;
          case 4:
            if (v.kind == JsonKind::Bool) s3_->Debug = v.boolean;
            else if (v.kind != JsonKind::Null) Mismatch(v, "S3Config", "debug", "bool");
            break;
          case 5: DecodeTime(v, &s3_->CreatedAt); break;
          case 6: DecodeTime(v, &s3_->UpdatedAt); break;
          default: break;
        }
        break;
      case Slot::kVuroConfig:
        switch (f.field) {
          case 0:
            if (v.kind == JsonKind::Array) return Slot::kRegionList;
            if (v.kind == JsonKind::Null) vuro_->Regions.clear();
            else Mismatch(v, "VuroConfig", "regions", "[]cmd.RegionData");
            break;
          case 1: DecodeTime(v, &vuro_->CreatedAt); break;
          case 2: DecodeTime(v, &vuro_->UpdatedAt); break;
          default: break;
        }
        break;
      case Slot::kRegionList:
        f.regions.emplace_back();
        if (v.kind == JsonKind::Object) return Slot::kRegion;
        if (v.kind != JsonKind::Null) Mismatch(v, "VuroConfig", "regions", "cmd.RegionData");
        break;
      case Slot::kRegion: {
        RegionData& region = stack_[stack_.size() - 2].regions.back();
        if (f.field == 0) DecodeText(v, &region.Name, "RegionData", "regions.name");
        if (f.field == 1) DecodeText(v, &region.Host, "RegionData", "regions.host");
        break;
      }
    }
    return Slot::kNone;
  }

  // Notes the first value that does not fit its field.
  void Mismatch(const JsonValue& v, const char* owner, const char* field, const char* type) {
    if (mismatch_) return;
    mismatch_ = NewError(std::string("json: cannot unmarshal ") + KindName(v.kind) +
                         " into field " + owner + "." + field + " of type " + type);
  }

  void DecodeText(const JsonValue& v, std::string* dst, const char* owner, const char* field) {
    if (v.kind == JsonKind::String) *dst = *v.text;
    else if (v.kind != JsonKind::Null) Mismatch(v, owner, field, "string");
  }

  void DecodeText(const JsonValue& v, std::optional<std::string>* dst, const char* owner,
                  const char* field) {
    if (v.kind == JsonKind::String) *dst = *v.text;
    else if (v.kind == JsonKind::Null) dst->reset();
    else Mismatch(v, owner, field, "string");
  }

  // A point in time is read from the string as written, escapes and all; one
  // that cannot be read stops the decoding.
  void DecodeTime(const JsonValue& v, Time* dst) {
    if (v.kind == JsonKind::Null) return;
    if (v.kind != JsonKind::String) {
      stop_ = NewError("Time.UnmarshalJSON: input is not a JSON string");
      return;
    }
    const std::string raw(v.raw);
    std::optional<Time> t = ParseRfc3339(raw);
    if (!t) {
      stop_ = NewError("parsing time \"" + raw +
                       "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"" + raw +
                       "\" as an RFC 3339 time");
      return;
    }
    *dst = *t;
  }

  // ---- Syntax errors

  static Error Eof() { return NewError("unexpected end of JSON input"); }
  Error Invalid(size_t at, const std::string& where) const {
    return NewError("invalid character " + QuoteChar(static_cast<unsigned char>(doc_[at])) + " " +
                    where);
  }

  // The parser stopped at the token after the last one it accepted, or
  // inside it. What the grammar expects there names the error; inside a
  // token, the offending byte is the one the parser read last.
  Error SyntaxError() const {
    size_t i = SkipSpace(end_);
    if (after_ == After::kNothing) return AtValue(i);
    if (after_ == After::kOpen) return stack_.back().object ? AtKey(i) : AtValue(i);
    if (i >= doc_.size()) return Eof();
    if (after_ == After::kKey) {
      if (doc_[i] != ':') return Invalid(i, "after object key");
      return AtValue(SkipSpace(i + 1));
    }
    if (stack_.empty()) return Invalid(i, "after top-level value");
    const bool object = stack_.back().object;
    if (doc_[i] != ',')
      return Invalid(i, object ? "after object key:value pair" : "after array element");
    i = SkipSpace(i + 1);
    return object ? AtKey(i) : AtValue(i);
  }

  Error AtKey(size_t i) const {
    if (i >= doc_.size()) return Eof();
    if (doc_[i] != '"') return Invalid(i, "looking for beginning of object key string");
    return InString(i);
  }

  Error AtValue(size_t i) const {
    if (i >= doc_.size()) return Eof();
    switch (doc_[i]) {
      case '"': return InString(i);
      case 't': return InLiteral(i, "true");
      case 'f': return InLiteral(i, "false");
      case 'n': return InLiteral(i, "null");
      default:
        if (doc_[i] == '-' || IsDigit(doc_[i])) return InNumber(i);
        return Invalid(i, "looking for beginning of value");
    }
  }

  // The token at `start` is refused at the byte the parser read last.

  Error InLiteral(size_t start, std::string_view word) const {
    const size_t at = LastRead();
    if (at >= doc_.size()) return Eof();
    return Invalid(at, "in literal " + std::string(word) + " (expecting " +
                           QuoteChar(static_cast<unsigned char>(word[at - start])) + ")");
  }

  Error InNumber(size_t start) const {
    const size_t at = LastRead();
    if (at >= doc_.size()) return Eof();
    if (at == start + 1) return Invalid(at, "in numeric literal");  // after the '-'
    if (doc_[at - 1] == '.') return Invalid(at, "after decimal point in numeric literal");
    return Invalid(at, "in exponent of numeric literal");
  }

  Error InString(size_t start) const {
    const size_t at = LastRead();
    if (at >= doc_.size()) return Eof();
    for (size_t k = start + 1; k < at;) {
      if (doc_[k] != '\\') {
        ++k;
      } else if (k + 1 == at) {
        return Invalid(at, "in string escape code");
      } else if (doc_[k + 1] == 'u') {
        if (at < k + 6) return Invalid(at, "in \\u hexadecimal character escape");
        k += 6;
      } else {
        k += 2;
      }
    }
    return Invalid(at, "in string literal");  // a control character
  }

  std::string_view doc_;
  const ParserInput& input_;
  const size_t* last_read_;
  S3Config* s3_;
  VuroConfig* vuro_;

  std::vector<Frame> stack_;
  After after_ = After::kNothing;
  size_t end_ = 0;  // the offset just past the last accepted token

  Error syntax_error_;
  Error mismatch_;
  Error stop_;
};

// Decodes a whole document into `record`: all of it, or nothing when the
// document is not well-formed.
template <class Record>
Error DecodeDocument(std::string_view doc, Record* record) {
  const ParserInput input = PrepareInput(doc);
  size_t last_read = 0;
  Record decoded = *record;
  S3Config* s3 = nullptr;
  VuroConfig* vuro = nullptr;
  if constexpr (std::is_same_v<Record, S3Config>) s3 = &decoded;
  else vuro = &decoded;
  DocumentHandler handler(doc, input, &last_read, s3, vuro);
  if (!Json::sax_parse(ReadTracker(input.bytes, 0, &last_read),
                       ReadTracker(input.bytes, input.bytes.size(), &last_read), &handler))
    return handler.syntax_error();
  *record = std::move(decoded);
  return handler.decode_error();
}

// Reads the whole file. `missing` is set when it does not exist.
Error ReadWholeFile(const std::string& path, std::string* out, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return nullptr;
    }
    return NewSystemError("open", path, errno);
  }
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return NewSystemError("read", path, err);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return nullptr;
}

// Loads `filename` into `record`; see S3Config::Refresh.
template <class Record>
Error RefreshRecord(const std::string& filename, Record* record, bool* is_default) {
  std::string data;
  bool missing;
  if (Error err = ReadWholeFile(filename, &data, &missing)) return err;
  if (missing) return nullptr;
  if (Error err = DecodeDocument(data, record)) return err;
  *is_default = false;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Writing JSON

std::string JsonString(std::string_view s) { return JsonQuote(s); }

std::string JsonOptionalString(const std::optional<std::string>& s) {
  return s ? JsonString(*s) : std::string("null");
}

Result<std::string> JsonTime(const Time& t) {
  std::optional<std::string> text = FormatRfc3339(t);
  if (!text)
    return NewError(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
        "range [0,9999]");
  return JsonString(*text);
}

// Builds an object whose members are each on a line of their own.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string* out, int level) : out_(out), level_(level) {
    out_->append("{");
  }
  void Member(const char* key, const std::string& encoded) {
    out_->append(first_ ? "\n" : ",\n");
    first_ = false;
    Indent(level_ + 1);
    out_->append(JsonQuote(key));
    out_->append(": ");
    out_->append(encoded);
  }
  void Close() {
    if (!first_) {
      out_->append("\n");
      Indent(level_);
    }
    out_->append("}");
  }

 private:
  void Indent(int level) { out_->append(static_cast<size_t>(level) * 4, ' '); }

  std::string* out_;
  int level_;
  bool first_ = true;
};

std::string EncodeRegions(const std::vector<RegionData>& regions) {
  if (regions.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < regions.size(); ++i) {
    out.append(i == 0 ? "\n" : ",\n");
    out.append(8, ' ');
    ObjectWriter region(&out, 2);
    region.Member("name", JsonOptionalString(regions[i].Name));
    region.Member("host", JsonOptionalString(regions[i].Host));
    region.Close();
  }
  out.append("\n    ]");
  return out;
}

// Stamps the record's times for a write: UpdatedAt now, CreatedAt the same
// instant on the first write.
void StampTimes(Time* created, Time* updated) {
  const Time now = Time::Now();
  *updated = now;
  if (created->is_zero) *created = now;
}

Error WriteRecord(const std::string& filename, const Result<std::string>& doc) {
  if (!doc) return doc.error();
  if (filename.empty()) return NewSystemError("open", filename, ENOENT);
  return WriteFileAtomic(filename, *doc);
}

}  // namespace

// ---------------------------------------------------------------------------
// S3Config

S3Config& S3Config::WithLocalPath(const std::string& dir) {
  filename = JoinPath(dir, "config.json");
  return *this;
}

Error S3Config::Refresh() {
  if (filename.empty()) return ErrS3ConfigPath;
  return RefreshRecord(filename, this, &isDefault);
}

Error S3Config::Decode(const std::string& document) {
  return DecodeDocument(document, this);
}

Result<std::string> S3Config::Encode() const {
  Result<std::string> created = JsonTime(CreatedAt);
  if (!created) return created.error();
  Result<std::string> updated = JsonTime(UpdatedAt);
  if (!updated) return updated.error();
  std::string out;
  ObjectWriter object(&out, 0);
  object.Member("endpoint", JsonString(Endpoint));
  object.Member("region", JsonString(Region));
  object.Member("bucket", JsonString(Bucket));
  object.Member("auditlog", JsonString(Auditlog));
  object.Member("debug", Debug ? "true" : "false");
  object.Member("created_at", *created);
  object.Member("updated_at", *updated);
  object.Close();
  return out;
}

Error S3Config::Flush() {
  StampTimes(&CreatedAt, &UpdatedAt);
  return WriteRecord(filename, Encode());
}

std::unique_ptr<Logger> S3Config::NewAuditLogger() const {
  if (Auditlog.empty()) return Logger::Discard();
  const time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%S.log", &local);
  const std::string path = JoinPath(Auditlog, name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::string message = "Init audit logger with Failed to open log file " + path +
                                ": " + SystemErrorText(errno) + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    std::exit(2);
  }
  return std::make_unique<Logger>(fd, /*colour=*/false, /*owns_fd=*/true,
                                  Logger::Controls::kOneLine);
}

// ---------------------------------------------------------------------------
// VuroConfig

VuroConfig& VuroConfig::WithLocalPath(const std::string& dir) {
  filename = JoinPath(dir, "global.json");
  return *this;
}

Error VuroConfig::Refresh() {
  if (filename.empty()) return ErrVuroConfigPath;
  return RefreshRecord(filename, this, &isDefault);
}

Error VuroConfig::Decode(const std::string& document) {
  return DecodeDocument(document, this);
}

Result<std::string> VuroConfig::Encode() const {
  Result<std::string> created = JsonTime(CreatedAt);
  if (!created) return created.error();
  Result<std::string> updated = JsonTime(UpdatedAt);
  if (!updated) return updated.error();
  std::string out;
  ObjectWriter object(&out, 0);
  object.Member("regions", EncodeRegions(Regions));
  object.Member("created_at", *created);
  object.Member("updated_at", *updated);
  object.Close();
  return out;
}

Error VuroConfig::Flush() {
  StampTimes(&CreatedAt, &UpdatedAt);
  return WriteRecord(filename, Encode());
}

std::string VuroConfig::HostByRegion(const std::string& name) const {
  for (const RegionData& region : Regions)
    if (region.Name && *region.Name == name) return region.Host.value_or("");
  if (Regions.empty()) return "";
  return Regions.front().Host.value_or("");
}

}  // namespace rerizad
