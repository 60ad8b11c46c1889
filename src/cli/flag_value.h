// What the text of a flag's value means, read the way Go's strconv reads
// it: a boolean flag's value and a number flag's value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rerizad::cli {

// Boolean texts in the form that Go's strconv.ParseBool accepts: 1, t, T,
// TRUE, true, True and 0, f, F, FALSE, false, False.
std::optional<bool> ParseBoolText(std::string_view s);

// A whole number the way Go's strconv.ParseInt(s, 0, 64) reads it: optional
// sign, then decimal, 0x hex, 0o or leading-0 octal, or 0b binary digits,
// with underscores as digit separators; nullopt for anything else or a
// value outside int64.
std::optional<int64_t> ParseIntText(std::string_view s);

}  // namespace rerizad::cli
