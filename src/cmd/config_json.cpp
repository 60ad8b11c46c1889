// The JSON reader and writer of the configuration files (config_json.h).
#include "cmd/config_json.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "util/text.h"

namespace rerizad::config_json {

// ---------------------------------------------------------------------------
// Reading

namespace {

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
      const int digit = HexDigitValue(s_[pos_]);
      if (digit < 0) return Invalid("in \\u hexadecimal character escape");
      *cp = *cp * 16 + static_cast<uint32_t>(digit);
    }
    return nullptr;
  }

  // True when s_[at..] is "\u" with four hex digits naming a low surrogate.
  bool LowSurrogateAt(size_t at, uint32_t* low) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return false;
    uint32_t v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int digit = HexDigitValue(s_[k]);
      if (digit < 0) return false;
      v = v * 16 + static_cast<uint32_t>(digit);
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
    return Elements('}', "after object key:value pair", [&]() -> Error {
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
      return nullptr;
    });
  }

  Error Array(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return NewError("exceeded max depth");
    out->kind = JsonKind::Array;
    return Elements(']', "after array element", [&]() -> Error {
      JsonValue value;
      if (Error err = Value(&value, depth)) return err;
      out->items.push_back(std::move(value));
      return nullptr;
    });
  }

  // Reads the elements of an object or an array, from its opening bracket
  // (pos_ is on it) past `close`: `element` reads one, after which a ',' or
  // `close` must follow; anything else is invalid "after" what `after` names.
  template <class Element>
  Error Elements(char close, const char* after, Element element) {
    ++pos_;  // '{' or '['
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Cur() == static_cast<unsigned char>(close)) {
      ++pos_;
      return nullptr;
    }
    for (;;) {
      if (Error err = element()) return err;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Cur() == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (Cur() == static_cast<unsigned char>(close)) {
        ++pos_;
        return nullptr;
      }
      return Invalid(after);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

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

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  char buf[16];
  if (const char* escape = LetterEscape(c)) {
    out += escape;
  } else if (c == '\\') {
    out += "\\\\";
  } else if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  } else if (c >= 0x80 && (c < 0xA0 || c == 0xAD)) {
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  } else {
    AppendUtf8(&out, c);  // the byte read as a Latin-1 character
  }
  out += "'";
  return out;
}

Error ReadJson(std::string_view text, JsonValue* out) { return JsonReader(text).Read(out); }

// ---------------------------------------------------------------------------
// Writing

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

void ObjectWriter::Member(const char* key, const std::string& encoded) {
  out_->append(first_ ? "\n" : ",\n");
  first_ = false;
  Indent(level_ + 1);
  out_->append(JsonQuote(key));
  out_->append(": ");
  out_->append(encoded);
}

void ObjectWriter::Close() {
  if (!first_) {
    out_->append("\n");
    Indent(level_);
  }
  out_->append("}");
}

}  // namespace rerizad::config_json
