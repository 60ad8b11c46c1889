// The client configuration (config.json) and the region catalogue
// (global.json) in the user's .aws folder, and the audit-logger factory.
//
// Where each part is: the file of a record, loaded and written whole, in
// config_file.cpp (the decoding rules in config_file.h); the JSON reader and
// writer in config_json.h; S3Config's members in config.cpp, VuroConfig's in
// config_regions.cpp; the audit logger in audit_logger.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "util/error.h"
#include "util/time.h"

namespace rerizad {

struct RegionData {
  std::optional<std::string> Name;
  std::optional<std::string> Host;
};

// What both records have alike: the record of a file in the .aws folder
// (Record::kFileName), loaded from it and written back whole; `Record`
// names its own members, and its CreatedAt, UpdatedAt and Encode.
template <class Record>
class ConfigFile {
 public:
  // Binds the record to dir/<its file name>.
  Record& WithLocalPath(const std::string& dir);
  // Loads the bound file; a missing file is not an error.
  Error Refresh();
  // Stamps UpdatedAt (and CreatedAt on the first write) and writes the
  // record to its file through a temporary file and a rename.
  Error Flush();
  bool IsDefault() const { return isDefault; }
  const std::string& Filename() const { return filename; }

  // Fills the record from a document, as Refresh does with the file's
  // bytes. Members the document names are overwritten even when a later
  // member fails to decode.
  Error Decode(const std::string& document);

 private:
  std::string filename;
  bool isDefault = true;
};

class S3Config : public ConfigFile<S3Config> {
 public:
  static constexpr const char* kFileName = "config.json";
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string Auditlog;
  bool Debug = false;
  Time CreatedAt;
  Time UpdatedAt;

  // The audit logger of one copy run: a discarding logger when Auditlog is
  // empty; otherwise a logger appending to Auditlog/<local time>.log. When
  // that file cannot be opened the process stops with status 2.
  std::unique_ptr<Logger> NewAuditLogger() const;

  // The encoded document Flush writes (without touching times or files).
  Result<std::string> Encode() const;
};

class VuroConfig : public ConfigFile<VuroConfig> {
 public:
  static constexpr const char* kFileName = "global.json";
  static constexpr const char* XMLName = "ServiceCliConfigResult";
  std::vector<RegionData> Regions;
  Time CreatedAt;
  Time UpdatedAt;

  // The host of the first region named `name`; else the first region's
  // host; "" for an empty catalogue.
  std::string HostByRegion(const std::string& name) const;

  Result<std::string> Encode() const;
};

extern template class ConfigFile<S3Config>;
extern template class ConfigFile<VuroConfig>;

// Built-in defaults.
S3Config DefaultS3Config();
VuroConfig DefaultVuroConfig();
extern const char* const kDefaultEndpoint;       // also the host of cn-east-1
extern const char* const kDefaultNorthEndpoint;  // host of cn-north-1

// The process-wide current records, holding the defaults until bound.
extern S3Config s3config;
extern VuroConfig vuroconfig;

// Binds the current records to dir/config.json and dir/global.json.
S3Config& NewS3ConfigWithLocalPath(const std::string& dir);
VuroConfig& NewVuroConfigWithLocalPath(const std::string& dir);

}  // namespace rerizad
