/*
 * Turns a parsed usage-statistics reply into a StatsResult and prints that result as JSON.
 * Decoding goes from root to series to item to number, and the first error passes straight back
 * up, ending the decode. Printing follows the same nesting, with each helper appending to one
 * shared string and taking the depth at which its closing bracket belongs.
 */
#include "cmd/stats_result.h"

#include "util/text.h"

namespace rerizad {

namespace {

// Every element of that name is decoded in turn; the last one wins.
rerizad::Error DecodeNumber(const storage::XmlNode& item, const char* name,
                            std::optional<int64_t>* field) {
  // A missing element means no pass through the loop, so the field stays unset and no error
  // arises.
  for (const storage::XmlNode* node : item.Children(name)) {
    Result<int64_t> value = ParseInt64(node->text);
    if (!value) return value.error();
    *field = *value;
  }
  return nullptr;
}

rerizad::Error DecodeItem(const storage::XmlNode& item, StatsData* data) {
  if (rerizad::Error err = DecodeNumber(item, "Date", &data->Date)) return err;
  if (rerizad::Error err = DecodeNumber(item, "Size", &data->Size)) return err;
  // The element name is matched as spelled here; changing the spelling would leave Days unset
  // without an error.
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
    // Skipping an element without items keeps the series absent, so it prints as null, not [].
    if (items.empty()) continue;
    // The size is fixed once: if the first element has 3 items and a second has 5, the second
    // overwrites entries 0 to 2 and its last two items are dropped.
    if (!*series) series->emplace(items.size());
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

// The caller has already indented the opening brace; `depth` places the closing one.
void AppendItem(std::string& out, const StatsData& item, int depth) {
  out += "{\n";
  Indent(out, depth + 1);
  out += "\"date\": ";
  AppendNumber(out, item.Date);
  out += ",\n";
  Indent(out, depth + 1);
  out += "\"size\": ";
  AppendNumber(out, item.Size);
  // Optional fields write their comma before themselves, so no comma trails when they are absent.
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

rerizad::Error DecodeStatsResult(const storage::XmlParseResult& reply, StatsResult* out) {
  // Series read from a document that breaks off may be missing items or
  // whole series; such a reply says nothing reliable.
  if (!reply.complete) return NewError("not well-formed XML: " + reply.fault);
  const storage::XmlNode& root = reply.root;
  if (rerizad::Error err = DecodeSeries(root, "Storage", &out->Storage)) return err;
  if (rerizad::Error err = DecodeSeries(root, "Usage", &out->Usage)) return err;
  if (rerizad::Error err = DecodeSeries(root, "Addition", &out->Addition)) return err;
  return DecodeSeries(root, "Egress", &out->Egress);
}

std::string StatsResult::String() const {
  // The order of this table is the key order of the output; pointers avoid copying the series.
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
    // Depth 1 puts the closing bracket at 2 blanks, item braces at 4 and item fields at 6.
    AppendSeries(out, *series, 1);
  }
  out += "\n}";
  return out;
}

}  // namespace rerizad
