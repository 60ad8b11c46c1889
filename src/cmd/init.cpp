// Built-in defaults of the client configuration and the region catalogue,
// and the process-wide current records.
#include "cmd/config.h"

namespace rerizad {

const char* const kDefaultEndpoint = "https://s3-cn-east-1.torvacloud.com";
const char* const kDefaultNorthEndpoint = "https://s3-cn-north-1.torvacloud.com";

S3Config DefaultS3Config() {
  S3Config config;
  config.Endpoint = kDefaultEndpoint;
  config.Region = "cn-east-1";
  return config;
}

VuroConfig DefaultVuroConfig() {
  VuroConfig config;
  // The first entry repeats the region and endpoint that DefaultS3Config sets, so the default
  // region can be found in the default catalogue.
  config.Regions = {
      RegionData{std::string("cn-east-1"), std::string(kDefaultEndpoint)},
      RegionData{std::string("cn-north-1"), std::string(kDefaultNorthEndpoint)},
  };
  return config;
}

// Both records are mutable and shared by the whole process: the object commands read
// s3config.Bucket as their fallback bucket, and the config commands overwrite fields before
// flushing.
S3Config s3config = DefaultS3Config();
VuroConfig vuroconfig = DefaultVuroConfig();

S3Config& NewS3ConfigWithLocalPath(const std::string& dir) { return s3config.WithLocalPath(dir); }

VuroConfig& NewVuroConfigWithLocalPath(const std::string& dir) {
  return vuroconfig.WithLocalPath(dir);
}

}  // namespace rerizad
