/*
 * Converts text byte by byte, with no locale and no state kept between calls. DecodeUtf8 is the
 * one judge of well-formed UTF-8 here: JsonQuote steps through its input by the lengths it returns
 * and treats 0 as a bad byte. EscapeControls works on single bytes instead, so it needs no valid
 * UTF-8. The two number parsers test for overflow before each multiplication, never after it.
 */
#include "util/text.h"

#include <limits>

namespace rerizad {

namespace {
bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }
}  // namespace

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* code_point) {
  // Gives 0 past the end. No continuation range holds 0, so a sequence cut short fails the same
  // test as a wrong byte.
  auto at = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char b0 = at(0);
  // At the end b0 is 0 too, and without this test it would pass as a NUL character of length 1.
  if (i >= s.size()) return 0;
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  // 0xc0 and 0xc1 could only start overlong forms, so they fall through to the final 0, as do lone
  // continuation bytes. C3 89 gives 3 << 6 | 9 = 0xC9.
  if (InRange(b0, 0xc2, 0xdf)) {
    if (!InRange(at(1), 0x80, 0xbf)) return 0;
    *code_point = (uint32_t{b0} & 0x1f) << 6 | (at(1) & 0x3fu);
    return 2;
  }
  if (InRange(b0, 0xe0, 0xef)) {
    // The second byte carries the limits: after e0, anything below a0 would be a value under 0x800
    // (overlong), and after ed, anything above 9f would be a surrogate.
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    if (!InRange(at(1), lo, hi) || !InRange(at(2), 0x80, 0xbf)) return 0;
    *code_point = (uint32_t{b0} & 0x0f) << 12 | (at(1) & 0x3fu) << 6 | (at(2) & 0x3fu);
    return 3;
  }
  if (InRange(b0, 0xf0, 0xf4)) {
    // Likewise, f0 followed by less than 90 would be a value under 0x10000, and f4 followed by
    // more than 8f one past 0x10FFFF.
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (!InRange(at(1), lo, hi) || !InRange(at(2), 0x80, 0xbf) || !InRange(at(3), 0x80, 0xbf))
      return 0;
    *code_point = (uint32_t{b0} & 0x07) << 18 | (at(1) & 0x3fu) << 12 | (at(2) & 0x3fu) << 6 |
                  (at(3) & 0x3fu);
    return 4;
  }
  return 0;
}

// The length follows from the size of the value alone, which is not checked for being a scalar
// value. 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string JsonQuote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Four hex digits are enough, as no code point escaped here is above 0x2029.
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
          out += "\\u";
          out += kHex[(cp >> 12) & 0xF];
          out += kHex[(cp >> 8) & 0xF];
          out += kHex[(cp >> 4) & 0xF];
          out += kHex[cp & 0xF];
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string EscapeControls(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The comparison is on the unsigned value; as a signed char, a byte from 0x80 up would be
    // negative and count as a control character.
    if ((c >= 0x20 && c != 0x7f) || keep.find(ch) != std::string_view::npos) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
  }
  return out;
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The division rounds down, so the bound is exact. After 1844674407370955161 a digit 5 passes,
    // since (UINT64_MAX - 5) / 10 is that same number; for a digit 6 the bound is one less and the
    // text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<int64_t> ParseInt64(const std::string& text) {
  const auto syntax = [&] {
    return NewError("strconv.ParseInt: parsing \"" + text + "\": invalid syntax");
  };
  size_t i = 0;
  bool negative = false;
  // Takes one sign at most; a second one fails the digit test below.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return syntax();
  // Accumulated as a negative number so that the minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return syntax();
    const int digit = c - '0';
    // kMin + digit cannot overflow, and division towards zero gives the lowest value that still
    // has room for the digit. For 8 that is -922337203685477580, for 9 it is -922337203685477579.
    if (overflow || value < (kMin + digit) / 10) {
      // The scan goes on without adding digits, because a bad byte further along must still give
      // the syntax error.
      overflow = true;
    } else {
      value = value * 10 - digit;
    }
  }
  if (!negative) {
    if (value == kMin) {
      overflow = true;  // one past the largest; -kMin does not fit
    } else {
      value = -value;
    }
  }
  if (overflow) return NewError("strconv.ParseInt: parsing \"" + text + "\": value out of range");
  return value;
}

// The strings are literals, so the caller frees nothing. Not a table for JSON, which has no \a or
// \v.
const char* LetterEscape(uint32_t c) {
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return nullptr;
  }
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Trim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::string();
  // A byte outside `blanks` exists by now, so the search from the end cannot fail. In "  a b \t"
  // the ends are 2 and 4, which gives 3 bytes.
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace rerizad
