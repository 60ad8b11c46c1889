// Loading and writing a configuration record's file (ConfigFile in
// config.h), and the decoding rules both records follow (config_file.h).
#include "cmd/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cmd/errors.h"
#include "util/atomic_file.h"
#include "util/path.h"

namespace rerizad {

namespace config_json {

// ---------------------------------------------------------------------------
// Decoding

std::string FoldKey(const std::string& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    const unsigned char next = i + 1 < key.size() ? static_cast<unsigned char>(key[i + 1]) : 0;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC4 && next == 0xB1) {
      out.push_back('i');
      ++i;
    } else if (c == 0xC5 && next == 0xBF) {
      out.push_back('s');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void Decoder::Mismatch(const JsonValue& v, const std::string& owner, const std::string& field,
                       const std::string& type) {
  if (first_) return;
  first_ = NewError(std::string("json: cannot unmarshal ") + KindName(v.kind) + " into field " +
                    owner + "." + field + " of type " + type);
}

Error TopLevelMismatch(const JsonValue& v, const char* type) {
  return NewError(std::string("json: cannot unmarshal ") + KindName(v.kind) +
                  " into value of type " + type);
}

void DecodeText(Decoder& d, const JsonValue& v, std::string* dst, const char* owner,
                const char* field) {
  if (v.kind == JsonKind::Null) return;
  if (v.kind == JsonKind::String)
    *dst = v.text;
  else
    d.Mismatch(v, owner, field, "string");
}

void DecodeOptionalText(Decoder& d, const JsonValue& v, std::optional<std::string>* dst,
                        const char* owner, const char* field) {
  if (v.kind == JsonKind::Null)
    dst->reset();
  else if (v.kind == JsonKind::String)
    *dst = v.text;
  else
    d.Mismatch(v, owner, field, "string");
}

void DecodeBool(Decoder& d, const JsonValue& v, bool* dst, const char* owner, const char* field) {
  if (v.kind == JsonKind::Null) return;
  if (v.kind == JsonKind::Bool)
    *dst = v.boolean;
  else
    d.Mismatch(v, owner, field, "bool");
}

Error DecodeTime(const JsonValue& v, Time* dst) {
  if (v.kind == JsonKind::Null) return nullptr;
  if (v.kind != JsonKind::String) return NewError("Time.UnmarshalJSON: input is not a JSON string");
  std::optional<Time> t = ParseRfc3339(v.raw);
  if (!t)
    return NewError("parsing time \"" + v.raw +
                    "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"" + v.raw +
                    "\" as an RFC 3339 time");
  *dst = *t;
  return nullptr;
}

}  // namespace config_json

// ---------------------------------------------------------------------------
// The file

namespace {

// Reads the whole file. `missing` is set when it does not exist.
Error ReadWholeFile(const std::string& path, std::string* out, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return nullptr;
    }
    return NewSystemError("open", path, errno);
  }
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return NewSystemError("read", path, err);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return nullptr;
}

// Stamps the record's times for a write: UpdatedAt now, CreatedAt the same
// instant on the first write.
void StampTimes(Time* created, Time* updated) {
  const Time now = Time::Now();
  *updated = now;
  if (created->is_zero) *created = now;
}

Error WriteRecord(const std::string& filename, const Result<std::string>& doc) {
  if (!doc) return doc.error();
  if (filename.empty()) return NewSystemError("open", filename, ENOENT);
  return WriteFileAtomic(filename, *doc);
}

// The error of a record bound to no file.
const Error& UnboundError(const S3Config&) { return ErrS3ConfigPath; }
const Error& UnboundError(const VuroConfig&) { return ErrVuroConfigPath; }

}  // namespace

template <class Record>
Record& ConfigFile<Record>::WithLocalPath(const std::string& dir) {
  filename = JoinPath(dir, Record::kFileName);
  return static_cast<Record&>(*this);
}

template <class Record>
Error ConfigFile<Record>::Refresh() {
  if (filename.empty()) return UnboundError(static_cast<const Record&>(*this));
  std::string data;
  bool missing;
  if (Error err = ReadWholeFile(filename, &data, &missing)) return err;
  if (missing) return nullptr;
  if (Error err = Decode(data)) return err;
  isDefault = false;
  return nullptr;
}

template <class Record>
Error ConfigFile<Record>::Decode(const std::string& document) {
  config_json::JsonValue doc;
  if (Error err = config_json::ReadJson(document, &doc)) return err;
  return config_json::DecodeMembers(doc, static_cast<Record*>(this));
}

template <class Record>
Error ConfigFile<Record>::Flush() {
  Record& record = static_cast<Record&>(*this);
  StampTimes(&record.CreatedAt, &record.UpdatedAt);
  return WriteRecord(filename, record.Encode());
}

template class ConfigFile<S3Config>;
template class ConfigFile<VuroConfig>;

}  // namespace rerizad
