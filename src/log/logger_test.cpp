/*
 * Checks the text of a log line against a fixed time, then the bytes a logger puts on a
 * descriptor. The second part writes into a pipe and reads it back, looking for fragments because
 * the header there holds the current time.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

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

}  // namespace
}  // namespace rerizad
