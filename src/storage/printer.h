// FormatRecord: the text form of a request or reply record, as users see it
// after "OK\n" and in failure messages.
//
//   {
//     Bucket: "photos",
//     Key: "a.jpg"
//   }
//
// Fields print in declaration order; unset optional fields are skipped;
// lists of up to three elements print inline; texts are quoted and escaped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "storage/body.h"
#include "util/time.h"

namespace rerizad::storage {

namespace printer {

// Quoted text with backslash escapes for '"', '\\', control and
// non-printable characters (Go %q style, UTF-8 aware).
std::string Quote(const std::string& text);

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(std::declval<const T&>().ForEachField(
                       [](const char*, const auto&) {}))>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Whether a field value holds something to print.
template <class T>
bool IsSet(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v.has_value();
  } else if constexpr (std::is_pointer_v<T>) {
    return v != nullptr;
  } else {
    return true;
  }
}

void Indent(std::string& out, int depth);

template <class T>
void Render(std::string& out, const T& v, int depth);

inline void RenderValue(std::string& out, const std::string& v, int) { out += Quote(v); }
inline void RenderValue(std::string& out, const char* v, int) {
  if (v == nullptr) {
    out += "<invalid value>";
  } else {
    out += Quote(v);
  }
}
inline void RenderValue(std::string& out, bool v, int) { out += v ? "true" : "false"; }
inline void RenderValue(std::string& out, int64_t v, int) { out += std::to_string(v); }
inline void RenderValue(std::string& out, int v, int) { out += std::to_string(v); }
inline void RenderValue(std::string& out, const Time& v, int) { out += FormatTimeWithZone(v); }
void RenderValue(std::string& out, const BodySource* v, int depth);
inline void RenderValue(std::string& out, BodySource* v, int depth) {
  RenderValue(out, static_cast<const BodySource*>(v), depth);
}
// Raw bytes: "<binary> len N".
inline void RenderValue(std::string& out, const std::vector<unsigned char>& v, int) {
  out += "<binary> len " + std::to_string(v.size());
}

// Braces around members, each on a line of its own as "name: value":
// `for_each` hands every member to the function it is given.
template <class ForEach>
void RenderMembers(std::string& out, int depth, ForEach&& for_each) {
  out += "{\n";
  bool first = true;
  for_each([&](const auto& name, const auto& value) {
    if (!first) out += ",\n";
    first = false;
    Indent(out, depth + 2);
    out += name;
    out += ": ";
    Render(out, value, depth + 2);
  });
  out += "\n";
  Indent(out, depth);
  out += "}";
}

template <class V>
void RenderValue(std::string& out, const std::map<std::string, V>& m, int depth) {
  RenderMembers(out, depth, [&](const auto& member) {
    for (const auto& [key, value] : m) member(key, value);
  });
}

template <class E>
void RenderValue(std::string& out, const std::vector<E>& list, int depth) {
  if (list.size() > 3) {
    out += "[\n";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ",\n";
      Indent(out, depth + 2);
      Render(out, list[i], depth + 2);
    }
    out += "\n";
    Indent(out, depth);
    out += "]";
    return;
  }
  out += "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    Render(out, list[i], depth + 2);
  }
  out += "]";
}

template <class T>
void Render(std::string& out, const T& v, int depth) {
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "<invalid value>";
    } else {
      Render(out, *v, depth);
    }
  } else if constexpr (IsRecord<T>::value) {
    RenderMembers(out, depth, [&](const auto& member) {
      v.ForEachField([&](const char* name, const auto& field) {
        if (IsSet(field)) member(name, field);
      });
    });
  } else {
    RenderValue(out, v, depth);
  }
}

}  // namespace printer

template <class T>
std::string FormatRecord(const T& value) {
  std::string out;
  printer::Render(out, value, 0);
  return out;
}

}  // namespace rerizad::storage
