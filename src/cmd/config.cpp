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
// The reader below is our own. nlohmann-json's SAX parser delivers members
// in this order too, but it refuses invalid UTF-8, unpaired surrogates and
// numbers past a double's range, ends a document at a NUL byte, skips a
// byte-order mark, and words its syntax errors in its own way: keeping the
// rules above on it took more code than this reader, code that depends on
// how far that parser reads ahead.
#include "cmd/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  Error Read(JsonValue* out) {
    SkipSpace();
    if (Error err = Value(out, 0)) return err;
    SkipSpace();
    if (!AtEnd()) return Invalid("after top-level value");
    return nullptr;
  }

 private:
  // Deep enough for any configuration; the reader recurses per level, so
  // the limit keeps a hostile file from exhausting the stack.
  static constexpr int kMaxDepth = 1000;

  bool AtEnd() const { return pos_ >= s_.size(); }
  unsigned char Cur() const { return static_cast<unsigned char>(s_[pos_]); }
  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  static Error Eof() { return NewError("unexpected end of JSON input"); }
  Error Invalid(const std::string& where) const {
    return NewError("invalid character " + QuoteChar(Cur()) + " " + where);
  }

  void SkipSpace() {
    while (!AtEnd() && (Cur() == ' ' || Cur() == '\t' || Cur() == '\n' || Cur() == '\r')) ++pos_;
  }

  Error Value(JsonValue* out, int depth) {
    if (AtEnd()) return Eof();
    switch (Cur()) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': out->kind = JsonKind::String; return String(&out->text, &out->raw);
      case 't':
        out->kind = JsonKind::Bool;
        out->boolean = true;
        return Literal("true");
      case 'f':
        out->kind = JsonKind::Bool;
        out->boolean = false;
        return Literal("false");
      case 'n': out->kind = JsonKind::Null; return Literal("null");
      default:
        if (Cur() == '-' || IsDigit(Cur())) return Number(out);
        return Invalid("looking for beginning of value");
    }
  }

  Error Literal(std::string_view word) {
    for (size_t i = 1; i < word.size(); ++i) {
      ++pos_;
      if (AtEnd()) return Eof();
      if (Cur() != static_cast<unsigned char>(word[i]))
        return Invalid("in literal " + std::string(word) + " (expecting " +
                       QuoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
    ++pos_;
    return nullptr;
  }

  Error Number(JsonValue* out) {
    const size_t start = pos_;
    if (Cur() == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(Cur())) return Invalid("in numeric literal");
    }
    if (Cur() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(Cur())) ++pos_;
    }
    if (!AtEnd() && Cur() == '.') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(Cur())) return Invalid("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Cur())) ++pos_;
    }
    if (!AtEnd() && (Cur() == 'e' || Cur() == 'E')) {
      ++pos_;
      if (AtEnd()) return Eof();
      if (Cur() == '+' || Cur() == '-') {
        ++pos_;
        if (AtEnd()) return Eof();
      }
      if (!IsDigit(Cur())) return Invalid("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Cur())) ++pos_;
    }
    out->kind = JsonKind::Number;
    out->text = std::string(s_.substr(start, pos_ - start));
    return nullptr;
  }

  // Reads four hex digits after "\u"; pos_ is on the 'u'.
  Error Hex4(uint32_t* cp) {
    *cp = 0;
    for (int i = 0; i < 4; ++i) {
      ++pos_;
      if (AtEnd()) return Eof();
      const unsigned char c = Cur();
      uint32_t digit;
      if (IsDigit(c))
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return Invalid("in \\u hexadecimal character escape");
      *cp = *cp * 16 + digit;
    }
    return nullptr;
  }

  // True when s_[at..] is "\u" with four hex digits naming a low surrogate.
  bool LowSurrogateAt(size_t at, uint32_t* low) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return false;
    uint32_t v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const unsigned char c = static_cast<unsigned char>(s_[k]);
      if (IsDigit(c))
        v = v * 16 + (c - '0');
      else if (c >= 'a' && c <= 'f')
        v = v * 16 + (c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v = v * 16 + (c - 'A' + 10);
      else
        return false;
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    *low = v;
    return true;
  }

  // Decodes a string; invalid UTF-8 and unpaired surrogates become U+FFFD.
  Error String(std::string* text, std::string* raw) {
    ++pos_;  // opening quote
    const size_t start = pos_;
    text->clear();
    for (;;) {
      if (AtEnd()) return Eof();
      const unsigned char c = Cur();
      if (c == '"') {
        *raw = std::string(s_.substr(start, pos_ - start));
        ++pos_;
        return nullptr;
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c != '\\') {
        uint32_t ignored = 0;
        const size_t n = DecodeUtf8(s_, pos_, &ignored);
        if (n == 0) {
          AppendUtf8(text, 0xFFFD);
          ++pos_;
        } else {
          text->append(s_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      ++pos_;
      if (AtEnd()) return Eof();
      switch (Cur()) {
        case '"': text->push_back('"'); break;
        case '\\': text->push_back('\\'); break;
        case '/': text->push_back('/'); break;
        case 'b': text->push_back('\b'); break;
        case 'f': text->push_back('\f'); break;
        case 'n': text->push_back('\n'); break;
        case 'r': text->push_back('\r'); break;
        case 't': text->push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (Error err = Hex4(&cp)) return err;
          if (cp >= 0xD800 && cp < 0xE000) {
            uint32_t low;
            if (cp < 0xDC00 && LowSurrogateAt(pos_ + 1, &low)) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              cp = 0xFFFD;
            }
          }
          AppendUtf8(text, cp);
          break;
        }
        default: return Invalid("in string escape code");
      }
      ++pos_;
    }
  }

  Error Object(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return NewError("exceeded max depth");
    out->kind = JsonKind::Object;
    ++pos_;  // '{'
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Cur() == '}') {
      ++pos_;
      return nullptr;
    }
    for (;;) {
      if (AtEnd()) return Eof();
      if (Cur() != '"') return Invalid("looking for beginning of object key string");
      std::string key;
      std::string raw;
      if (Error err = String(&key, &raw)) return err;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Cur() != ':') return Invalid("after object key");
      ++pos_;
      SkipSpace();
      JsonValue value;
      if (Error err = Value(&value, depth)) return err;
      out->members.push_back(JsonMember{std::move(key), std::move(value)});
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Cur() == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (Cur() == '}') {
        ++pos_;
        return nullptr;
      }
      return Invalid("after object key:value pair");
    }
  }

  Error Array(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return NewError("exceeded max depth");
    out->kind = JsonKind::Array;
    ++pos_;  // '['
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Cur() == ']') {
      ++pos_;
      return nullptr;
    }
    for (;;) {
      JsonValue value;
      if (Error err = Value(&value, depth)) return err;
      out->items.push_back(std::move(value));
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Cur() == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (Cur() == ']') {
        ++pos_;
        return nullptr;
      }
      return Invalid("after array element");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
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

// Collects the first value that does not fit its field; decoding goes on.
class Decoder {
 public:
  void Mismatch(const JsonValue& v, const std::string& owner, const std::string& field,
                const std::string& type) {
    if (first_) return;
    first_ = NewError(std::string("json: cannot unmarshal ") + KindName(v.kind) + " into field " +
                      owner + "." + field + " of type " + type);
  }
  const Error& first() const { return first_; }

 private:
  Error first_;
};

Error TopLevelMismatch(const JsonValue& v, const char* type) {
  return NewError(std::string("json: cannot unmarshal ") + KindName(v.kind) +
                  " into value of type " + type);
}

void DecodeText(Decoder& d, const JsonValue& v, std::string* dst, const char* owner,
                const char* field) {
  if (v.kind == JsonKind::Null) return;
  if (v.kind == JsonKind::String)
    *dst = v.text;
  else
    d.Mismatch(v, owner, field, "string");
}

void DecodeOptionalText(Decoder& d, const JsonValue& v, std::optional<std::string>* dst,
                        const char* owner, const char* field) {
  if (v.kind == JsonKind::Null)
    dst->reset();
  else if (v.kind == JsonKind::String)
    *dst = v.text;
  else
    d.Mismatch(v, owner, field, "string");
}

void DecodeBool(Decoder& d, const JsonValue& v, bool* dst, const char* owner, const char* field) {
  if (v.kind == JsonKind::Null) return;
  if (v.kind == JsonKind::Bool)
    *dst = v.boolean;
  else
    d.Mismatch(v, owner, field, "bool");
}

// A point in time that cannot be read stops the decoding at once.
Error DecodeTime(const JsonValue& v, Time* dst) {
  if (v.kind == JsonKind::Null) return nullptr;
  if (v.kind != JsonKind::String) return NewError("Time.UnmarshalJSON: input is not a JSON string");
  std::optional<Time> t = ParseRfc3339(v.raw);
  if (!t)
    return NewError("parsing time \"" + v.raw +
                    "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"" + v.raw +
                    "\" as an RFC 3339 time");
  *dst = *t;
  return nullptr;
}

RegionData DecodeRegion(Decoder& d, const JsonValue& v) {
  static const char* const kKeys[] = {"name", "host"};
  RegionData region;
  if (v.kind == JsonKind::Null) return region;
  if (v.kind != JsonKind::Object) {
    d.Mismatch(v, "VuroConfig", "regions", "cmd.RegionData");
    return region;
  }
  for (const auto& [key, value] : v.members) {
    switch (MatchField(key, kKeys)) {
      case 0: DecodeOptionalText(d, value, &region.Name, "RegionData", "regions.name"); break;
      case 1: DecodeOptionalText(d, value, &region.Host, "RegionData", "regions.host"); break;
      default: break;
    }
  }
  return region;
}

Error DecodeS3Config(const JsonValue& doc, S3Config* c) {
  static const char* const kKeys[] = {"endpoint", "region",     "bucket",    "auditlog",
                                      "debug",    "created_at", "updated_at"};
  if (doc.kind == JsonKind::Null) return nullptr;
  if (doc.kind != JsonKind::Object) return TopLevelMismatch(doc, "cmd.S3Config");
  Decoder d;
  for (const auto& [key, v] : doc.members) {
    switch (MatchField(key, kKeys)) {
      case 0: DecodeText(d, v, &c->Endpoint, "S3Config", "endpoint"); break;
      case 1: DecodeText(d, v, &c->Region, "S3Config", "region"); break;
      case 2: DecodeText(d, v, &c->Bucket, "S3Config", "bucket"); break;
      case 3: DecodeText(d, v, &c->Auditlog, "S3Config", "auditlog"); break;
      case 4: DecodeBool(d, v, &c->Debug, "S3Config", "debug"); break;
      case 5:
        if (Error err = DecodeTime(v, &c->CreatedAt)) return err;
        break;
      case 6:
        if (Error err = DecodeTime(v, &c->UpdatedAt)) return err;
        break;
      default: break;
    }
  }
  return d.first();
}

Error DecodeVuroConfig(const JsonValue& doc, VuroConfig* c) {
  static const char* const kKeys[] = {"regions", "created_at", "updated_at"};
  if (doc.kind == JsonKind::Null) return nullptr;
  if (doc.kind != JsonKind::Object) return TopLevelMismatch(doc, "cmd.VuroConfig");
  Decoder d;
  for (const auto& [key, v] : doc.members) {
    switch (MatchField(key, kKeys)) {
      case 0:
        if (v.kind == JsonKind::Null) {
          c->Regions.clear();
        } else if (v.kind == JsonKind::Array) {
          std::vector<RegionData> regions;
          regions.reserve(v.items.size());
          for (const JsonValue& item : v.items) regions.push_back(DecodeRegion(d, item));
          c->Regions = std::move(regions);
        } else {
          d.Mismatch(v, "VuroConfig", "regions", "[]cmd.RegionData");
        }
        break;
      case 1:
        if (Error err = DecodeTime(v, &c->CreatedAt)) return err;
        break;
      case 2:
        if (Error err = DecodeTime(v, &c->UpdatedAt)) return err;
        break;
      default: break;
    }
  }
  return d.first();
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

// Decodes a whole document into `record` through `decode`.
template <class Record, class DecodeFn>
Error DecodeDocument(const std::string& data, Record* record, DecodeFn decode) {
  JsonValue doc;
  if (Error err = JsonReader(data).Read(&doc)) return err;
  return decode(doc, record);
}

// Loads `filename` through `decode`; see S3Config::Refresh.
template <class Record, class DecodeFn>
Error RefreshRecord(const std::string& filename, Record* record, bool* is_default,
                    DecodeFn decode) {
  std::string data;
  bool missing;
  if (Error err = ReadWholeFile(filename, &data, &missing)) return err;
  if (missing) return nullptr;
  if (Error err = DecodeDocument(data, record, decode)) return err;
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
  return RefreshRecord(filename, this, &isDefault, DecodeS3Config);
}

Error S3Config::Decode(const std::string& document) {
  return DecodeDocument(document, this, DecodeS3Config);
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
    const std::string message = "Init audit logger with Failed to open log file " + path + ": " +
                                SystemErrorText(errno) + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): at start-up, before any other thread runs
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
  return RefreshRecord(filename, this, &isDefault, DecodeVuroConfig);
}

Error VuroConfig::Decode(const std::string& document) {
  return DecodeDocument(document, this, DecodeVuroConfig);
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
