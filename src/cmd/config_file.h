// What config.json and global.json have alike, for the files that decode
// and encode each record (config.cpp for S3Config, config_regions.cpp for
// VuroConfig); the loading and writing of a record's file is ConfigFile's
// (config_file.cpp).
//
// Both files are JSON documents (config_json.h), decoded into the records
// by these rules:
//  - members are applied in document order; a key names a field when it
//    equals the field's name, or else equals it without regard to case;
//  - a key given twice is applied twice, so the later value wins;
//  - null leaves a field as it is, except that it empties the region list
//    and a region's name or host;
//  - a value of the wrong type leaves its field alone; the rest of the
//    document is still applied and the first such value is the error;
//  - a point in time that cannot be read stops the decoding where it stands;
//  - a document that is not well-formed JSON changes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cmd/config.h"
#include "cmd/config_json.h"
#include "util/error.h"
#include "util/time.h"

namespace rerizad::config_json {

// ---------------------------------------------------------------------------
// Decoding

// A key folded for the case-insensitive match: ASCII letters lowered, and
// the two non-ASCII letters whose upper case is an ASCII letter (dotless i,
// long s) replaced by it.
std::string FoldKey(const std::string& key);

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
                const std::string& type);
  const Error& first() const { return first_; }

 private:
  Error first_;
};

// A document that is not an object (nor null) where a record is expected.
Error TopLevelMismatch(const JsonValue& v, const char* type);

void DecodeText(Decoder& d, const JsonValue& v, std::string* dst, const char* owner,
                const char* field);
// A string, or null to empty the field.
void DecodeOptionalText(Decoder& d, const JsonValue& v, std::optional<std::string>* dst,
                        const char* owner, const char* field);
void DecodeBool(Decoder& d, const JsonValue& v, bool* dst, const char* owner, const char* field);
// A point in time that cannot be read stops the decoding at once.
Error DecodeTime(const JsonValue& v, Time* dst);

// The members of a whole document, into the record (config.cpp,
// config_regions.cpp).
Error DecodeMembers(const JsonValue& doc, S3Config* c);
Error DecodeMembers(const JsonValue& doc, VuroConfig* c);

// ---------------------------------------------------------------------------
// Encoding

// A record's document: the members `members` writes, then created_at and
// updated_at. A time that cannot be written is the error, and nothing is.
template <class MembersFn>
Result<std::string> EncodeRecord(const Time& created_at, const Time& updated_at,
                                 MembersFn members) {
  Result<std::string> created = JsonTime(created_at);
  if (!created) return created.error();
  Result<std::string> updated = JsonTime(updated_at);
  if (!updated) return updated.error();
  std::string out;
  ObjectWriter object(&out, 0);
  members(object);
  object.Member("created_at", *created);
  object.Member("updated_at", *updated);
  object.Close();
  return out;
}

}  // namespace rerizad::config_json
