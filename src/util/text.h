// UTF-8, JSON and number text helpers shared by the configuration files,
// the usage statistics output, the reply decoders and the record printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rerizad {

// Decodes the UTF-8 sequence at s[i]: returns its length and stores its code
// point, or returns 0 when the byte there does not start a well-formed,
// shortest-form sequence of a scalar value (overlong forms, surrogates and
// values past U+10FFFF are refused byte by byte).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* code_point);

// The value of a decimal number written as ASCII digits only ("0042" is
// 42); nullopt for an empty text, any other byte, or a value past 2^64 - 1.
std::optional<uint64_t> ParseDecimal(std::string_view text);

// The value of a decimal 64-bit integer with an optional sign and nothing
// else around it ("-12", "+7"); the error reads "strconv.ParseInt: parsing
// "<text>": invalid syntax" or "...: value out of range".
Result<int64_t> ParseInt64(const std::string& text);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int HexDigitValue(char c);

// The text with the ASCII letters A to Z in lower case; every other byte,
// also of UTF-8 sequences, stays as it is (header names, URL schemes).
std::string AsciiLower(std::string_view text);

// The text without the bytes of `blanks` at its start and end. The default
// is C's white space; an HTTP header's blanks are kHttpBlanks.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kHttpBlanks = " \t\r\n";
std::string Trim(std::string_view text, std::string_view blanks = kWhiteSpace);

// Appends the UTF-8 encoding of a code point.
void AppendUtf8(std::string* out, uint32_t cp);

// The C escape of a control character that has a letter of its own (a
// backslash and a, b, f, n, r, t or v); nullptr for any other.
const char* LetterEscape(uint32_t c);

// A JSON string literal: quotes, backslash escapes, control characters as
// \u00XX, and <, >, &, U+2028 and U+2029 escaped so the text is safe inside
// HTML; bytes that are not valid UTF-8 become \ufffd.
std::string JsonQuote(std::string_view text);

// The text with its control characters (below 0x20, and 0x7f) written as
// \n, \r, \t or \xHH, except the ones named in `keep`; every other byte,
// also of invalid UTF-8, stays as it is. Names from the outside (keys,
// file names) pass through this before they reach a log line, so that a
// line break in a name cannot start a line of its own.
std::string EscapeControls(std::string_view text, std::string_view keep = {});

}  // namespace rerizad
