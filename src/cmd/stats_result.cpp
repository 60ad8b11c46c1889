#include "cmd/stats_result.h"

#include <limits>

namespace rerizad {

namespace {

// Decimal 64-bit integer with an optional sign and nothing around it.
rerizad::Error ParseInt64(const std::string& text, int64_t* out) {
  const auto syntax = [&] {
    return NewError("strconv.ParseInt: parsing \"" + text + "\": invalid syntax");
  };
  size_t i = 0;
  bool negative = false;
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
    if (overflow || value < (kMin + digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 - digit;
    }
  }
  if (!negative) {
    if (value == kMin) overflow = true;
    value = -value;
  }
  if (overflow) return NewError("strconv.ParseInt: parsing \"" + text + "\": value out of range");
  *out = value;
  return nullptr;
}

// Every element of that name is decoded in turn; the last one wins.
rerizad::Error DecodeNumber(const storage::XmlNode& item, const char* name,
                            std::optional<int64_t>* field) {
  for (const storage::XmlNode* node : item.Children(name)) {
    int64_t value = 0;
    if (rerizad::Error err = ParseInt64(node->text, &value)) return err;
    *field = value;
  }
  return nullptr;
}

rerizad::Error DecodeItem(const storage::XmlNode& item, StatsData* data) {
  if (rerizad::Error err = DecodeNumber(item, "Date", &data->Date)) return err;
  if (rerizad::Error err = DecodeNumber(item, "Size", &data->Size)) return err;
  if (rerizad::Error err = DecodeNumber(item, "AddtionalDays", &data->Days)) return err;
  for (const storage::XmlNode* node : item.Children("Error")) data->Error = node->text;
  return nullptr;
}

// A series element holds Item children. The first element with items sizes
// the list; a repeated series element fills the entries it reaches again.
rerizad::Error DecodeSeries(const storage::XmlNode& root, const char* name,
                            std::optional<std::vector<StatsData>>* series) {
  for (const storage::XmlNode* element : root.Children(name)) {
    std::vector<const storage::XmlNode*> items = element->Children("Item");
    if (items.empty()) continue;
    if (!*series) series->emplace(items.size());
    for (size_t i = 0; i < items.size() && i < (*series)->size(); ++i) {
      if (rerizad::Error err = DecodeItem(*items[i], &(**series)[i])) return err;
    }
  }
  return nullptr;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length and code point of the well-formed UTF-8 sequence at text[i], or 0
// when none starts there (overlong forms and surrogates are not well formed).
size_t DecodeRune(const std::string& text, size_t i, uint32_t* cp_out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  uint32_t min;
  if (c < 0x80) {
    *cp_out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  *cp_out = cp;
  return n;
}

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

void AppendNumber(std::string& out, const std::optional<int64_t>& value) {
  out += value ? std::to_string(*value) : std::string("null");
}

void AppendItem(std::string& out, const StatsData& item, int depth) {
  out += "{\n";
  Indent(out, depth + 1);
  out += "\"date\": ";
  AppendNumber(out, item.Date);
  out += ",\n";
  Indent(out, depth + 1);
  out += "\"size\": ";
  AppendNumber(out, item.Size);
  if (item.Days) {
    out += ",\n";
    Indent(out, depth + 1);
    out += "\"days\": " + std::to_string(*item.Days);
  }
  if (item.Error) {
    out += ",\n";
    Indent(out, depth + 1);
    out += "\"error_message\": " + JsonQuote(*item.Error);
  }
  out += "\n";
  Indent(out, depth);
  out += "}";
}

void AppendSeries(std::string& out, const std::optional<std::vector<StatsData>>& series,
                  int depth) {
  if (!series) {
    out += "null";
    return;
  }
  if (series->empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < series->size(); ++i) {
    if (i) out += ",\n";
    Indent(out, depth + 1);
    AppendItem(out, (*series)[i], depth + 1);
  }
  out += "\n";
  Indent(out, depth);
  out += "]";
}

}  // namespace

rerizad::Error DecodeStatsResult(const storage::XmlNode& root, StatsResult* out) {
  if (rerizad::Error err = DecodeSeries(root, "Storage", &out->Storage)) return err;
  if (rerizad::Error err = DecodeSeries(root, "Usage", &out->Usage)) return err;
  if (rerizad::Error err = DecodeSeries(root, "Addition", &out->Addition)) return err;
  return DecodeSeries(root, "Egress", &out->Egress);
}

std::string StatsResult::String() const {
  const std::pair<const char*, const std::optional<std::vector<StatsData>>*> keys[] = {
      {"storage", &Storage}, {"usage", &Usage}, {"addition", &Addition}, {"egress", &Egress}};
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, series] : keys) {
    if (!first) out += ",\n";
    first = false;
    Indent(out, 1);
    out += "\"";
    out += key;
    out += "\": ";
    AppendSeries(out, *series, 1);
  }
  out += "\n}";
  return out;
}

std::string JsonQuote(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t n = DecodeRune(text, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    i += n;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
      out += "\\u";
      out += kHex[(cp >> 12) & 0xF];
      out += kHex[(cp >> 8) & 0xF];
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
      continue;
    }
    AppendUtf8(out, cp);
  }
  out += "\"";
  return out;
}

}  // namespace rerizad
