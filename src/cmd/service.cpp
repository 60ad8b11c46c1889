// list: the bucket catalogue of the account; the config group: current,
// switch, use and update.
#include "cmd/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/config.h"
#include "cmd/errors.h"
#include "cmd/helpers.h"
#include "cmd/region_catalogue.h"
#include "storage/printer.h"
#include "util/text.h"

namespace rerizad {

cli::Action Service::Index(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context&) -> Error {
    storage::ListBucketsInput input;
    auto reply = client->ListBuckets(input);
    if (!reply) {
      logger->Error("s3client.ListBuckets(" + storage::FormatRecord(input) +
                    "): " + ErrorText(reply.error()));
      return reply.error();
    }
    logger->Info("OK");
    std::string blocks;
    if (reply->Buckets) {
      for (const storage::BucketEntry& bucket : *reply->Buckets)
        blocks += "{\n  Name:\"" + EscapeControls(bucket.Name.value_or("")) + "\"\n}\n";
    }
    logger->Raw(blocks);
    return nullptr;
  };
}

namespace {

const char* const kDefaultBucketRegion = "cn-east-1";

// Whether the UTF-8 text at s[i] starts with a white-space character (ASCII
// blanks and the Unicode space separators); its length goes to *len.
bool SpaceAt(const std::string& s, size_t i, size_t* len) {
  const auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char c = byte(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    *len = 1;
    return true;
  }
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) {  // NEL, NBSP
    *len = 2;
    return true;
  }
  uint32_t cp = 0;
  if ((c & 0xF0) == 0xE0 && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80) {
    cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
  }
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
      cp == 0x202F || cp == 0x205F || cp == 0x3000) {
    *len = 3;
    return true;
  }
  return false;
}

// The text without white space at either end.
std::string TrimSpace(const std::string& text) {
  size_t begin = 0;
  size_t len = 0;
  while (begin < text.size() && SpaceAt(text, begin, &len)) begin += len;
  // Scan forward so that multi-byte characters are recognised whole.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    if (SpaceAt(text, i, &len)) {
      i += len;
    } else {
      ++i;
      end = i;
    }
  }
  return text.substr(begin, end - begin);
}

// The whole content of a file; errors name the failed step and the path.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewSystemError("open", path, errno);
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return NewSystemError("read", path, saved);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// The first region of the catalogue with exactly this name, or nullptr.
const RegionData* FindRegion(const VuroConfig& catalogue, const std::string& name) {
  for (const RegionData& region : catalogue.Regions)
    if (region.Name && *region.Name == name) return &region;
  return nullptr;
}

// Writes the client configuration and reports the outcome.
Error FlushS3Config(Logger* logger) {
  if (Error err = s3config.Flush()) {
    logger->Error("s3config.Flush(): " + ErrorText(err));
    return err;
  }
  logger->Info("OK");
  return nullptr;
}

}  // namespace

cli::Action Service::Current(Logger* logger) {
  return [logger](cli::Context&) -> Error {
    const std::string& path = s3config.Filename();
    auto content = ReadWholeFile(path);
    if (!content) {
      logger->Error("os.ReadFile(" + path + "): " + ErrorText(content.error()));
      return content.error();
    }
    logger->Info("OK (" + path + ")\n" + *content);
    return nullptr;
  };
}

cli::Action Service::Switch(Logger* logger) {
  return [logger](cli::Context& ctx) -> Error {
    const std::string name = TrimSpace(ctx.Arg(0));
    if (name.empty()) {
      logger->Warn(ErrorText(ErrEmptyRegionName));
      ctx.ShowHelp();
      return ErrEmptyRegionName;
    }
    const RegionData* region = FindRegion(vuroconfig, name);
    if (region == nullptr || !region->Host || region->Host->empty()) {
      ctx.ShowHelp();
      return ErrInvalidRegion;
    }
    s3config.Endpoint = vuroconfig.HostByRegion(name);
    s3config.Region = name;
    return FlushS3Config(logger);
  };
}

cli::Action Service::Use(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context& ctx) -> Error {
    const std::string bucket = TrimSpace(ctx.Arg(0));
    if (bucket.empty()) {
      logger->Warn(ErrorText(ErrEmptyBucketName));
      ctx.ShowHelp();
      return ErrEmptyBucketName;
    }
    std::string region;
    auto resolved = Helpers::ResolveRegionOfBucket(client, bucket);
    if (!resolved) {
      logger->Error("Helpers.ResolveRegionOfBucket(?, " + bucket +
                    "): " + ErrorText(resolved.error()));
    } else {
      region = *resolved;
    }
    // A reply without a region names none: requests signed for an empty
    // region would all be refused, so it is treated like a failed lookup.
    if (region.empty()) {
      logger->Info(std::string("Use default bucket region of ") + kDefaultBucketRegion);
      region = kDefaultBucketRegion;
    }
    const std::string host = vuroconfig.HostByRegion(region);
    if (host.empty()) return ErrInvalidRegion;
    s3config.Endpoint = host;
    s3config.Region = region;
    s3config.Bucket = bucket;
    return FlushS3Config(logger);
  };
}

cli::Action Service::Update(storage::Client* client, Logger* logger) {
  return [client, logger](cli::Context&) -> Error {
    // The catalogue read: GET / with the single parameter "globalConfig=".
    auto reply = client->GetServiceSubresource({{"globalConfig", ""}});
    if (!reply) {
      logger->Error("s3client.GetServiceSubresource(config): " + ErrorText(reply.error()));
      return reply.error();
    }
    auto regions = DecodeRegionCatalogue(*reply);
    if (!regions) {
      logger->Error("s3client.GetServiceSubresource(config): " + ErrorText(regions.error()));
      return regions.error();
    }
    vuroconfig.Regions = std::move(*regions);
    if (Error err = vuroconfig.Flush()) {
      logger->Error("VuroConfig.Flush(): " + ErrorText(err));
      return err;
    }
    logger->Info("OK (" + vuroconfig.Filename() + ")");
    return nullptr;
  };
}

}  // namespace rerizad
