// Levelled line logger: "2017/03/01 14:05:09 - [INFO] - message", optionally
// wrapped in terminal colour escapes. Writes are serialised by the logger.
// A logger on standard error erases the progress line (log/progress.h)
// before it writes.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace rerizad {

enum class Level { kDebug = 1, kInfo, kWarn, kError, kFatal, kPanic, kStack, kLog };

class Logger {
 public:
  // How control characters inside a message are written.
  enum class Controls {
    kLines,    // line breaks and tabs as they are (message layouts use them),
               // any other control character escaped: no terminal escapes
               // from names reach the console
    kOneLine,  // all escaped: one message is always one line (audit logs)
  };

  // Writes to the given descriptor; owns it when `owns_fd` is true.
  Logger(int fd, bool colour, bool owns_fd = false, Controls controls = Controls::kLines);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A logger that drops every message.
  static std::unique_ptr<Logger> Discard();

  void Debug(const std::string& msg) { Write(Level::kDebug, msg); }
  void Info(const std::string& msg) { Write(Level::kInfo, msg); }
  void Warn(const std::string& msg) { Write(Level::kWarn, msg); }
  void Error(const std::string& msg) { Write(Level::kError, msg); }
  // Writes the message and ends the process with status 1.
  [[noreturn]] void Fatal(const std::string& msg);

  void Write(Level level, const std::string& msg);

  // Writes text as it is, without header or colour (listings use this).
  void Raw(const std::string& text);

  // The formatted line for a message at a given local time; exposed for tests.
  static std::string FormatLine(Level level, const std::string& msg, bool colour,
                                const struct tm& t);

 private:
  void WriteAll(const std::string& text);

  int fd_;
  bool colour_;
  bool owns_fd_;
  bool discard_ = false;
  Controls controls_;
  std::mutex mu_;
};

}  // namespace rerizad
