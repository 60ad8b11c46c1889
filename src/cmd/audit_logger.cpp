// The audit logger of a copy run (S3Config::NewAuditLogger).
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cmd/config.h"
#include "util/path.h"

namespace rerizad {

std::unique_ptr<Logger> S3Config::NewAuditLogger() const {
  if (Auditlog.empty()) return Logger::Discard();
  const time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%S.log", &local);
  const std::string path = JoinPath(Auditlog, name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::string message = "Init audit logger with Failed to open log file " + path + ": " +
                                SystemErrorText(errno) + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): at start-up, before any other thread runs
  }
  return std::make_unique<Logger>(fd, /*colour=*/false, /*owns_fd=*/true,
                                  Logger::Controls::kOneLine, path);
}

}  // namespace rerizad
