#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "log/progress.h"
#include "util/text.h"

namespace rerizad {

namespace {
const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
    case Level::kPanic: return "PANIC";
    case Level::kStack: return "Stack";
    case Level::kLog: return "LOG";
  }
  return "LOG";
}

int LevelColour(Level level) {
  switch (level) {
    case Level::kDebug: return 38;
    case Level::kInfo: return 36;
    case Level::kWarn: return 33;
    case Level::kError: return 35;
    case Level::kFatal:
    case Level::kPanic: return 31;
    case Level::kStack: return 32;
    case Level::kLog: return 30;
  }
  return 30;
}
}  // namespace

Logger::Logger(int fd, bool colour, bool owns_fd, Controls controls, std::string name)
    : fd_(fd), colour_(colour), owns_fd_(owns_fd), controls_(controls), name_(std::move(name)) {}

Logger::~Logger() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Logger> Logger::Discard() {
  auto logger = std::make_unique<Logger>(-1, false, false);
  // Write and Raw test this flag before anything else, so the descriptor -1 is never written to.
  logger->discard_ = true;
  return logger;
}

std::string Logger::FormatLine(Level level, const std::string& msg, bool colour,
                               const struct tm& t) {
  char head[64];
  // tm_year counts from 1900 and tm_mon from 0, so 116 and 0 print as 2016/01.
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d - [%s] - ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, LevelName(level));
  std::string line = head + msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!colour) return line;
  return "\x1b[0;" + std::to_string(LevelColour(level)) + "m" + line + "\x1b[0m";
}

void Logger::MarkEach(std::string mark, Logger* echo) {
  mark_ = std::move(mark);
  echo_ = echo;
}

void Logger::Write(Level level, const std::string& msg) {
  // The mark goes on the message's line, before its own final line break.
  std::string marked = msg;
  if (!mark_.empty()) {
    const bool ends_line = !marked.empty() && marked.back() == '\n';
    if (ends_line) marked.pop_back();
    marked += mark_;
    if (ends_line) marked += '\n';
  }
  if (echo_ != nullptr) echo_->WriteLine(level, marked);
  WriteLine(level, marked);
}

void Logger::WriteLine(Level level, const std::string& msg) {
  if (discard_) return;
  time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // A message's own final line break is the line's end, not part of it.
  std::string_view body = msg;
  bool ends_line = !body.empty() && body.back() == '\n';
  if (ends_line) body.remove_suffix(1);
  std::string shown = EscapeControls(body, controls_ == Controls::kLines ? "\n\t" : "");
  if (ends_line) shown += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  WriteAll(FormatLine(level, shown, colour_, local));
}

void Logger::Raw(const std::string& text) {
  if (discard_) return;
  std::lock_guard<std::mutex> lock(mu_);
  WriteAll(text);
}

std::string Logger::WriteFailure() {
  std::lock_guard<std::mutex> lock(mu_);
  if (write_errno_ == 0) return "";
  return "auditlog(" + name_ + "): " + SystemErrorText(write_errno_);
}

void Logger::Fatal(const std::string& msg) {
  // A discarding logger prints nothing here, but the process still exits with status 1.
  Write(Level::kFatal, msg);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called at start-up on the main thread; ends the run.
  std::exit(1);
}

void Logger::WriteAll(const std::string& text) {
  // The progress line lives on standard error too: it makes way for the text
  // and comes back with the meter's next tick.
  if (fd_ == STDERR_FILENO) {
    if (Progress* progress = CurrentProgress()) progress->Erase();
  }
  if (write_errno_ != 0) return;  // cut at the first failure
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A file's logger (an audit log) keeps the failure for the run to
      // report; a console that fails has nowhere left to report to.
      if (!name_.empty()) write_errno_ = errno;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace rerizad
