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

  // Writes to the given descriptor; owns it when `owns_fd` is true. `name`
  // is the file the descriptor writes to, for the text of a write failure.
  Logger(int fd, bool colour, bool owns_fd = false, Controls controls = Controls::kLines,
         std::string name = "");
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

  // From now on every message gets `mark` after it and is written to `echo`
  // too (when not null, and without `echo`'s own mark), even by a logger
  // that drops its own messages: a run that only tells what it would do
  // shows each line it would log.
  void MarkEach(std::string mark, Logger* echo);

  // Writes text as it is, without header or colour (listings use this).
  void Raw(const std::string& text);

  // A logger with a `name` keeps its first failed write: this gives it as
  // "auditlog(<name>): <system error>", empty while every write went through
  // (and always for a logger without a name, the console's). Nothing more is
  // written after it: the file ends where the log was cut, with no holes.
  std::string WriteFailure();

  // The formatted line for a message at a given local time; exposed for tests.
  static std::string FormatLine(Level level, const std::string& msg, bool colour,
                                const struct tm& t);

 private:
  void WriteAll(const std::string& text);
  // Write without this logger's mark and echo.
  void WriteLine(Level level, const std::string& msg);

  int fd_;
  bool colour_;
  bool owns_fd_;
  bool discard_ = false;
  Controls controls_;
  std::string name_;
  std::string mark_;
  Logger* echo_ = nullptr;
  int write_errno_ = 0;  // the first failed write's, guarded by mu_
  std::mutex mu_;
};

}  // namespace rerizad
