#include "cmd/uri.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "util/text.h"

namespace rerizad {

namespace {

bool IsHex(char c) { return HexDigitValue(c) >= 0; }

// Characters a host may hold as they are (besides letters and digits).
bool HostCharAllowed(unsigned char c) {
  // Sub-delimiters, unreserved marks and what a host's brackets and quotes hold.
  constexpr std::string_view kMarks = "-_.~!$&'()*+,;=:[]<>\"";
  // Bytes from 0x80 up pass as they are, so a host in UTF-8 needs no escapes.
  return std::isalnum(c) || c >= 0x80 ||
         kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-decoding; `host` also refuses characters a host may not hold.
Result<std::string> Unescape(const std::string& s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first and keeps both digit reads inside the string: "%4" fails at
      // once, while "%41" gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return NewError("invalid URL escape \"" + s.substr(i, 3) + "\"");
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (host && !HostCharAllowed(static_cast<unsigned char>(c)))
      return NewError("invalid character \"" + std::string(1, c) + "\" in host name");
    out += c;
  }
  return out;
}

bool ValidPort(const std::string& port) {
  // The port text still has its colon: "", ":" and ":8080" pass, ":80a" does not. The number's
  // size is not checked.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (size_t i = 1; i < port.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) return false;
  return true;
}

bool ValidUserinfoByte(unsigned char c) {
  constexpr std::string_view kMarks = "-._:~!$&'()*+,;=%@";
  return std::isalnum(c) || kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidUserinfo(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return ValidUserinfoByte(static_cast<unsigned char>(c)); });
}

Result<std::string> ParseHost(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    // Inside brackets colons belong to the address, so only what follows the last "]" is taken as
    // a port: "[::1]:9000" gives ":9000". The port stays part of the returned host.
    size_t close = host.rfind(']');
    if (close == std::string::npos) return NewError("missing ']' in host");
    std::string port = host.substr(close + 1);
    if (!ValidPort(port)) return NewError("invalid port \"" + port + "\" after host");
    return Unescape(host, true);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    std::string port = host.substr(colon);
    if (!ValidPort(port)) return NewError("invalid port \"" + port + "\" after host");
  }
  return Unescape(host, true);
}

// Cuts the scheme off `rest` into `uri`: a letter, then letters, digits,
// "+", "-" or ".", up to ":". A text that does not start so keeps its scheme
// empty.
Error TakeScheme(std::string& rest, ParsedUri& uri) {
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      uri.scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }
  return nullptr;
}

// Cuts "//authority" off `rest`, leaving the path after it: the userinfo
// checked and dropped, the host into `uri`.
Error TakeAuthority(std::string& rest, ParsedUri& uri) {
  uri.has_authority = true;
  std::string authority = rest.substr(2);
  size_t slash = authority.find('/');
  std::string after;
  if (slash != std::string::npos) {
    after = authority.substr(slash);
    authority.resize(slash);
  }
  size_t at = authority.rfind('@');
  std::string host_text = authority;
  if (at != std::string::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return NewError("net/url: invalid userinfo");
    host_text = authority.substr(at + 1);
  }
  auto host = ParseHost(host_text);
  if (!host) return host.error();
  uri.host = *host;
  rest = after;
  return nullptr;
}

Error Fail(const std::string& text, const Error& reason) {
  return NewError("parse " + text + ": " + ErrorText(reason));
}

}  // namespace

Result<ParsedUri> ParseUri(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return Fail(text, NewError("net/url: invalid control character in URL"));

  std::string rest = text;
  // The fragment is cut off, but its escapes must still be well-formed.
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return Fail(text, frag.error());
    rest.resize(hash);
  }

  ParsedUri uri;
  if (Error err = TakeScheme(rest, uri)) return Fail(text, err);

  size_t q = rest.find('?');
  if (q != std::string::npos) rest.resize(q);

  if (!uri.scheme.empty() && !rest.empty() && rest[0] != '/') {
    return uri;  // opaque form such as "vuro:photos": no host, no path
  }

  if (rest.rfind("//", 0) == 0) {
    if (Error err = TakeAuthority(rest, uri)) return Fail(text, err);
  } else if (uri.scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
      return Fail(text, NewError("first path segment in URL cannot contain colon"));
  }

  auto path = Unescape(rest, false);
  if (!path) return Fail(text, path.error());
  uri.path = *path;
  return uri;
}

}  // namespace rerizad
