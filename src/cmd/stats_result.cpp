/*
 * Fills a StatsResult from a parsed XML reply and renders it as JSON. Decoding descends from the
 * root through series and Item to single numbers, and the first error is handed straight up, so
 * nothing after it is read. Printing descends the same way: the helpers append to one string and
 * pass down a depth that counts indentation steps. Absent values stay empty optionals from
 * decoding to printing, where they become null or are left out.
 */
#include "cmd/stats_result.h"

#include <limits>

#include "util/text.h"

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
  // Catches empty text as well as a lone "+" or "-".
  if (i == text.size()) return syntax();
  // Accumulated as a negative number so that the minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  // Only a flag, so that the loop goes on checking characters: a number that is too long and also
  // contains a letter is reported as invalid syntax, not as out of range.
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return syntax();
    const int digit = c - '0';
    // Tests whether value * 10 - digit would fall below the minimum, without computing it. The
    // division rounds toward zero, which gives the exact limit. At value -922337203685477580,
    // digit 8 gives the limit -922337203685477580 and is accepted, reaching the minimum; digit 9
    // gives -922337203685477579 and is an overflow.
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
  // Without an element of that name the field keeps what it had, which matters when a repeated
  // series fills the same entry again.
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
  // Taken as text, so it cannot fail. An element with empty text still sets the field, and
  // error_message is then printed as an empty string.
  for (const storage::XmlNode* node : item.Children("Error")) data->Error = node->text;
  return nullptr;
}

// A series element holds Item children. The first element with items sizes
// the list; a repeated series element fills the entries it reaches again.
rerizad::Error DecodeSeries(const storage::XmlNode& root, const char* name,
                            std::optional<std::vector<StatsData>>* series) {
  for (const storage::XmlNode* element : root.Children(name)) {
    std::vector<const storage::XmlNode*> items = element->Children("Item");
    // Skipped before the list is created, so a series with no items at all stays absent and prints
    // as null, not [].
    if (items.empty()) continue;
    if (!*series) series->emplace(items.size());
    // The size set by the first element is kept. If that had 2 items and a second element has 3,
    // the third is dropped; if the second has 1, only entry 0 is filled again.
    for (size_t i = 0; i < items.size() && i < (*series)->size(); ++i) {
      if (rerizad::Error err = DecodeItem(*items[i], &(**series)[i])) return err;
    }
  }
  return nullptr;
}

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

void AppendNumber(std::string& out, const std::optional<int64_t>& value) {
  out += value ? std::to_string(*value) : std::string("null");
}

// The caller has already indented the opening brace. Date and size are always written, so each
// optional member can put its comma in front of itself and no comma is left at the end.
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
    // Free text from the reply may hold quotes or line breaks, so it is escaped, unlike the
    // numbers and fixed keys.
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
  // Decoding never leaves an empty list; this serves a result filled in some other way.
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

rerizad::Error DecodeStatsResult(const storage::XmlParseResult& reply, StatsResult* out) {
  // Series read from a document that breaks off may be missing items or
  // whole series; such a reply says nothing reliable.
  if (!reply.complete) return NewError("not well-formed XML: " + reply.fault);
  const storage::XmlNode& root = reply.root;
  // The order decides which error is returned when several series hold a bad number.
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

}  // namespace rerizad
