#include "cmd/helpers.h"

#include <sys/stat.h>

#include <cerrno>

#include "cmd/config.h"

namespace rerizad {

const char* const defaultCliScheme = "vuro://";

Error Helpers::EnsureS3Credentions(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return nullptr;
  if (errno != ENOENT && errno != ENOTDIR) return NewSystemError("stat", path, errno);
  return NewError("Please ensure that you've configured s3 credentials in " + path +
                  "!\nThe credentials config might look like:\n\n"
                  "[default]\naws_access_key_id = <TORVA-ACCESS-KEY>\n"
                  "aws_secret_access_key = <TORVA-SECRET-KEY>");
}

std::vector<std::string> Helpers::AvailableRegions() {
  std::vector<std::string> names;
  for (const RegionData& region : vuroconfig.Regions)
    if (region.Name) names.push_back(*region.Name);
  return names;
}

}  // namespace rerizad
