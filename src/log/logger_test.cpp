#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "util/test_support.h"

namespace rerizad {
namespace {

// tm_year counts from 1900 and tm_mon from 0, so month 2 prints as 03.
struct tm SampleTime() {
  struct tm t = {};
  t.tm_year = 2017 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 9;
  return t;
}

TEST(LoggerFormat, LinesCarryDateTimeLevelAndOneLineBreak) {
  struct Case {
    Level level;
    std::string msg;
    bool colour;
    std::string want;
  };
  // A break that ends the message is not doubled, one inside it stays, and with colour the reset
  // escape comes after the final break.
  const Case cases[] = {
      {Level::kInfo, "OK", false, "2017/03/01 04:05:09 - [INFO] - OK\n"},
      {Level::kInfo, "OK\n", false, "2017/03/01 04:05:09 - [INFO] - OK\n"},
      {Level::kWarn, "a\nb", false, "2017/03/01 04:05:09 - [WARN] - a\nb\n"},
      {Level::kError, "x", true, "\x1b[0;35m2017/03/01 04:05:09 - [ERROR] - x\n\x1b[0m"},
      {Level::kInfo, "OK\n", true, "\x1b[0;36m2017/03/01 04:05:09 - [INFO] - OK\n\x1b[0m"},
      {Level::kWarn, "w", true, "\x1b[0;33m2017/03/01 04:05:09 - [WARN] - w\n\x1b[0m"},
      {Level::kFatal, "f", true, "\x1b[0;31m2017/03/01 04:05:09 - [FATAL] - f\n\x1b[0m"},
      {Level::kDebug, "d", true, "\x1b[0;38m2017/03/01 04:05:09 - [DEBUG] - d\n\x1b[0m"},
      {Level::kStack, "s", true, "\x1b[0;32m2017/03/01 04:05:09 - [Stack] - s\n\x1b[0m"},
      {Level::kLog, "l", true, "\x1b[0;30m2017/03/01 04:05:09 - [LOG] - l\n\x1b[0m"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Logger::FormatLine(c.level, c.msg, c.colour, SampleTime()), c.want) << c.msg;
}

TEST(Logger, WritesToItsDescriptorAndDiscardWritesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    // Owns the write end: the read loop below ends only once that end is closed, so the logger
    // must leave its scope first.
    Logger logger(fds[1], false, /*owns_fd=*/true);
    logger.Info("hello");
    logger.Raw("{\n  Name:\"b\"\n}\n");
    auto discard = Logger::Discard();
    discard->Error("never shown");
  }
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_NE(got.find(" - [INFO] - hello\n"), std::string::npos);
  EXPECT_NE(got.find("{\n  Name:\"b\"\n}\n"), std::string::npos);
  EXPECT_EQ(got.find("never shown"), std::string::npos);
}

// A file's logger keeps its first failed write for the run to report, with
// the file's name and the system's reason; a console logger (no name) and a
// logger whose writes all went through report nothing.
TEST(Logger, AFileLoggerKeepsItsFirstWriteFailure) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "/dev/full: " << std::strerror(errno);
  Logger audit(full, false, /*owns_fd=*/true, Logger::Controls::kOneLine, "/dev/full");
  EXPECT_EQ(audit.WriteFailure(), "");
  audit.Info("copy(a, vuro://b/a): OK!");
  audit.Info("copy(c, vuro://b/c): OK!");
  EXPECT_EQ(audit.WriteFailure(), "auditlog(/dev/full): No space left on device");

  Logger console(::open("/dev/full", O_WRONLY | O_CLOEXEC), false, /*owns_fd=*/true);
  console.Error("nowhere to go");
  EXPECT_EQ(console.WriteFailure(), "");

  test_support::TempDir dir("logger");
  const std::string path = dir / "audit.log";
  Logger fine(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), false, true,
              Logger::Controls::kOneLine, path);
  fine.Info("written");
  EXPECT_EQ(fine.WriteFailure(), "");
}

// On a file system that fills up the audit log is cut where the first write
// failed: once room comes back, later lines are not written after a gap of
// lost ones. Needs a small tmpfs (root); skipped where mounting is refused.
TEST(Logger, AFullFileSystemCutsTheAuditLogAtTheFirstFailure) {
  test_support::TempDir dir("logger-full");
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "mount tmpfs: " << std::strerror(errno);
  const std::string filler = mnt + "/filler";
  const std::string path = mnt + "/audit.log";
  {
    // A filler leaves the log a few lines' room.
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    for (int i = 0; i < 15; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), 4096);
    ::close(fd);
    Logger audit(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600), false, true,
                 Logger::Controls::kOneLine, path);
    const std::string line(100, 'l');
    for (int i = 0; i < 100 && audit.WriteFailure().empty(); ++i) audit.Info(line);
    EXPECT_EQ(audit.WriteFailure(), "auditlog(" + path + "): No space left on device");
    struct stat cut;
    ASSERT_EQ(::stat(path.c_str(), &cut), 0);
    ASSERT_EQ(::unlink(filler.c_str()), 0);  // room again
    audit.Info("after the gap");
    struct stat later;
    ASSERT_EQ(::stat(path.c_str(), &later), 0);
    EXPECT_EQ(later.st_size, cut.st_size);
  }
  ::umount(mnt.c_str());
}

// The lines of the log file `path`, each less its date and time.
std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(test_support::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" - [");
    out.push_back(at == std::string::npos ? "no header: " + line : line.substr(at + 3));
  }
  return out;
}

// A logger writing one-line messages to the file `name` in `dir`.
std::unique_ptr<Logger> FileLogger(const test_support::TempDir& dir, const std::string& name) {
  return std::make_unique<Logger>(
      ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), false, true,
      Logger::Controls::kOneLine, dir / name);
}

// After MarkEach every message of the logger, at any level, carries the
// mark and is echoed, marked, to the echo logger: without the echo's own
// mark, and not passed on to the echo's echo. The echo's own messages keep
// its mark. A logger that drops its messages still echoes them.
TEST(Logger, MarkEachMarksEveryMessageAndEchoesIt) {
  test_support::TempDir dir("logger-mark");
  {
    auto audit = FileLogger(dir, "audit.log");
    auto console = FileLogger(dir, "console.log");
    auto beyond = FileLogger(dir, "beyond.log");
    auto discard = Logger::Discard();
    console->MarkEach(" [console]", beyond.get());
    audit->MarkEach(" (dry run)", console.get());
    discard->MarkEach(" (dropped)", console.get());
    audit->Info("copy(a, vuro://b/a): OK!");
    audit->Error("remove(vuro://b/k): AccessDenied");
    audit->Warn("w");
    audit->Debug("d");
    audit->Write(Level::kLog, "l");
    console->Info("its own");
    discard->Info("never kept");
  }
  const std::vector<std::string> audited = {
      "[INFO] - copy(a, vuro://b/a): OK! (dry run)",
      "[ERROR] - remove(vuro://b/k): AccessDenied (dry run)",
      "[WARN] - w (dry run)",
      "[DEBUG] - d (dry run)",
      "[LOG] - l (dry run)",
  };
  EXPECT_EQ(LinesOf(dir / "audit.log"), audited);
  std::vector<std::string> shown = audited;
  shown.push_back("[INFO] - its own [console]");
  shown.push_back("[INFO] - never kept (dropped)");
  EXPECT_EQ(LinesOf(dir / "console.log"), shown);
  EXPECT_EQ(LinesOf(dir / "beyond.log"), std::vector<std::string>{"[INFO] - its own [console]"});

  // A message's own final line break is the end of its line, not part of
  // it (see LinesCarryDateTimeLevelAndOneLineBreak): the mark goes on that
  // line, in a one-line log and on a console alike.
  {
    auto audit = FileLogger(dir, "ends-audit.log");
    Logger console(::open((dir / "ends-console.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                   false, true, Logger::Controls::kLines);
    audit->MarkEach(" (dry run)", &console);
    audit->Info("ends its line\n");
  }
  for (const char* log : {"ends-audit.log", "ends-console.log"}) {
    EXPECT_EQ(LinesOf(dir / log), std::vector<std::string>{"[INFO] - ends its line (dry run)"})
        << log;
  }
}

}  // namespace
}  // namespace rerizad
