// The config group's actions against the current records, with the console
// logger writing to a file. config use reaches for a server only through
// the bucket-region lookup, which here meets a closed port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cmd/config.h"
#include "cmd/errors.h"
#include "cmd/service.h"
#include "log/logger.h"
#include "storage/client.h"

namespace rerizad {
namespace {

namespace fs = std::filesystem;

using LogLine = std::pair<std::string, std::string>;  // level, message

// A file that is missing or cannot be opened reads as an empty string, so a test that expects
// written content fails on its comparison and does not stop here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Called with empty data, this is how the tests clear the console log between cases. That works
// only because the logger's descriptor appends: with a plain offset, the next line would land at
// the old position behind a gap of zero bytes.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  // Binding to port 0 lets the system pick a free port, and getsockname tells which one it was.
  // The socket is closed without ever listening, so a connection to that port is refused. The
  // result is 0 when binding or the name lookup fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A null argument leaves the field as RegionData starts it, while "" assigns an empty value. The
// refusal cases need both forms: cn-west-2 has an empty host and cn-west-3 has none.
RegionData Region(const char* name, const char* host) {
  RegionData r;
  if (name) r.Name = name;
  if (host) r.Host = host;
  return r;
}

// A temporary .aws folder bound to the current records, which are put back
// afterwards; a logger on a file; a help counter.
class ConfigCommands : public ::testing::Test {
 protected:
  // The global records are saved before the first assertion, because TearDown also runs after a
  // failed SetUp and would otherwise put back empty ones.
  void SetUp() override {
    saved_config_ = s3config;
    saved_catalogue_ = vuroconfig;
    std::string tmpl = (fs::temp_directory_path() / "rerizad-service-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the name is valid for dir_ only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    s3config = DefaultS3Config();
    s3config.WithLocalPath(dir_);
    vuroconfig = DefaultVuroConfig();
    vuroconfig.WithLocalPath(dir_);
    // Appending, so that a test can empty the file between cases.
    log_path_ = dir_ + "/console.log";
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    logger_ = std::make_unique<Logger>(fd, /*colour=*/false, /*owns_fd=*/true);
  }

  // The logger goes first, while its file still exists. The error_code form of remove_all keeps a
  // failed deletion from throwing out of the teardown.
  void TearDown() override {
    logger_.reset();
    s3config = saved_config_;
    vuroconfig = saved_catalogue_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The last Context argument is the help callback. It only counts, so a test can check whether an
  // action asked for the help text without any being printed.
  Error Run(const cli::Action& action, std::vector<std::string> args) {
    cli::Context ctx(std::move(args), {}, [this] { ++help_shown_; });
    return action(ctx);
  }

  // The logger's lines as (level, message), the message without the line
  // break the logger adds.
  std::vector<LogLine> Logged() const {
    // A header counts only at the start of the text or right after a line break, so a message with
    // several lines stays one entry. Group 1 is that break and group 2 the level.
    static const std::regex header(
        R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - \[([A-Za-z]+)\] - )");
    const std::string text = ReadFile(log_path_);
    std::vector<LogLine> lines;
    std::vector<std::pair<size_t, size_t>> spans;  // message start, header start
    for (auto it = std::sregex_iterator(text.begin(), text.end(), header);
         it != std::sregex_iterator(); ++it) {
      // The match may begin with the line break that ends the previous message; adding the length
      // of group 1 moves past it. With a first line "2024/01/02 03:04:05 - [INFO] - OK", the
      // message starts at 31 and the next match at 33, so head is 34 and the previous message is
      // cut as the 3 characters "OK" plus its break.
      const size_t head = static_cast<size_t>(it->position(0)) + it->length(1);
      if (!lines.empty()) {
        lines.back().second = text.substr(spans.back().first, head - spans.back().first);
      }
      lines.push_back({(*it)[2].str(), ""});
      spans.push_back({static_cast<size_t>(it->position(0) + it->length(0)), head});
    }
    // No header follows the last message, so it runs to the end of the file.
    if (!lines.empty()) lines.back().second = text.substr(spans.back().first);
    // Just one break is taken off, the one the logger added. A message that itself ends in a break
    // keeps its own.
    for (LogLine& line : lines) {
      if (!line.second.empty() && line.second.back() == '\n') line.second.pop_back();
    }
    return lines;
  }

  std::string ConfigPath() const { return dir_ + "/config.json"; }
  std::string GlobalPath() const { return dir_ + "/global.json"; }

  std::string dir_;
  std::string log_path_;
  std::unique_ptr<Logger> logger_;
  int help_shown_ = 0;

 private:
  S3Config saved_config_;
  VuroConfig saved_catalogue_;
};

// The file is written after SetUp has built the records, and its spacing is irregular. Output
// assembled from the records in memory would therefore not match; only the raw file content does.
TEST_F(ConfigCommands, CurrentPrintsTheFileAsStored) {
  // No line break at the end, as Flush writes it; trailing blanks are kept.
  const std::string content = "{\n    \"bucket\": \"photos\" }  ";
  WriteFile(ConfigPath(), content);
  EXPECT_EQ(Run(Service::Current(logger_.get()), {"ignored"}), nullptr);
  EXPECT_EQ(Logged(), (std::vector<LogLine>{{"INFO", "OK (" + ConfigPath() + ")\n" + content}}));
}

// The two cases fail at different steps. A missing file already fails to open, while a folder can
// be opened for reading and fails on the first read, hence "open" in one text and "read" in the
// other.
TEST_F(ConfigCommands, CurrentFailsWhenTheFileCannotBeRead) {
  const struct {
    const char* what;
    bool folder;
    std::string error;
  } cases[] = {
      {"missing", false, "open " + ConfigPath() + ": No such file or directory"},
      {"a folder", true, "read " + ConfigPath() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ConfigPath());
    WriteFile(log_path_, "");
    if (c.folder) fs::create_directory(ConfigPath());
    Error err = Run(Service::Current(logger_.get()), {});
    EXPECT_EQ(ErrorText(err), c.error);
    EXPECT_EQ(Logged(),
              (std::vector<LogLine>{{"ERROR", "os.ReadFile(" + ConfigPath() + "): " + c.error}}));
  }
}

TEST_F(ConfigCommands, SwitchRefusesWithoutChangingTheFile) {
  const std::string before = "{\"region\": \"cn-east-1\"}";
  // These three join the built-in catalogue. The nameless one is there throughout, so each lookup
  // has to cope with an entry that has no name.
  vuroconfig.Regions.push_back(Region("cn-west-2", ""));
  vuroconfig.Regions.push_back(Region("cn-west-3", nullptr));
  vuroconfig.Regions.push_back(Region(nullptr, "https://nameless.example"));
  // Help is shown in every case, but only an empty name is also logged. A region that is unknown
  // or has no usable host is reported through the returned error alone.
  const struct {
    const char* what;
    std::vector<std::string> args;
    Error want;
    bool warned;
  } cases[] = {
      {"no argument", {}, ErrEmptyRegionName, true},
      {"empty argument", {""}, ErrEmptyRegionName, true},
      {"blanks only", {" \t\n "}, ErrEmptyRegionName, true},
      {"unicode blanks only", {"\xc2\xa0\xe3\x80\x80"}, ErrEmptyRegionName, true},
      {"unknown region", {"cn-south-9"}, ErrInvalidRegion, false},
      {"other letter case", {"CN-North-1"}, ErrInvalidRegion, false},
      {"region with an empty host", {"cn-west-2"}, ErrInvalidRegion, false},
      {"region without a host", {"cn-west-3"}, ErrInvalidRegion, false},
      {"blank inside the name", {"cn north-1"}, ErrInvalidRegion, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // File, log and counter are reset for each case, so a case that wrongly changes one of them
    // does not spoil the next.
    WriteFile(ConfigPath(), before);
    WriteFile(log_path_, "");
    help_shown_ = 0;
    EXPECT_EQ(Run(Service::Switch(logger_.get()), c.args), c.want);
    EXPECT_EQ(help_shown_, 1);
    std::vector<LogLine> want_log;
    if (c.warned) want_log.push_back({"WARN", "The name of region cannot be empty!"});
    EXPECT_EQ(Logged(), want_log);
    EXPECT_EQ(ReadFile(ConfigPath()), before);
    // The record in memory must stay unchanged too, not just the file.
    EXPECT_EQ(s3config.Region, "cn-east-1");
  }
}

TEST_F(ConfigCommands, SwitchWritesRegionAndEndpoint) {
  // The literal with unicode blanks is split because a hex escape takes in every hex digit that
  // follows: without the split, the c of cn-north-1 would become part of \x83.
  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"plain", {"cn-north-1"}},
      {"blanks around", {" \tcn-north-1\n "}},
      {"unicode blanks around",
       {"\xe2\x80\x83"
        "cn-north-1\xc2\x85"}},
      {"second argument ignored", {"cn-north-1", "cn-east-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With the file gone and the records back at their defaults, the region found below can only
    // come from this run and not from the previous case, which wrote the same values.
    fs::remove(ConfigPath());
    WriteFile(log_path_, "");
    s3config = DefaultS3Config();
    s3config.WithLocalPath(dir_);
    help_shown_ = 0;
    EXPECT_EQ(Run(Service::Switch(logger_.get()), c.args), nullptr);
    EXPECT_EQ(help_shown_, 0);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{"INFO", "OK"}}));
    const std::string written = ReadFile(ConfigPath());
    EXPECT_NE(written.find("\"region\": \"cn-north-1\""), std::string::npos) << written;
    EXPECT_NE(written.find(std::string("\"endpoint\": \"") + kDefaultNorthEndpoint + "\""),
              std::string::npos)
        << written;
  }
}

// Both entries are valid, so the endpoint alone shows which one was taken.
TEST_F(ConfigCommands, SwitchTakesTheFirstRegionOfThatName) {
  vuroconfig.Regions = {Region("dup", "https://first.example"),
                        Region("dup", "https://second.example")};
  ASSERT_EQ(Run(Service::Switch(logger_.get()), {"dup"}), nullptr);
  EXPECT_EQ(s3config.Endpoint, "https://first.example");
  EXPECT_EQ(s3config.Region, "dup");
}

// A folder with content stands where the config file belongs, so it cannot be written. The file
// inside shows that the failed write neither replaced nor emptied the folder. The system's wording
// is not fixed here: the log is compared with the returned error.
TEST_F(ConfigCommands, FlushFailureIsLoggedAndLeavesTheFolder) {
  fs::create_directory(ConfigPath());
  WriteFile(ConfigPath() + "/inside", "kept");
  Error err = Run(Service::Switch(logger_.get()), {"cn-north-1"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Logged(), (std::vector<LogLine>{{"ERROR", "s3config.Flush(): " + ErrorText(err)}}));
  EXPECT_TRUE(fs::is_directory(ConfigPath()));
  EXPECT_EQ(ReadFile(ConfigPath() + "/inside"), "kept");
}

// The client points at a closed port, so an attempted region lookup would leave an ERROR line, as
// in the next test. The single WARN line shows that the name is checked before any lookup.
TEST_F(ConfigCommands, UseWithoutABucketWarnsAndShowsHelp) {
  storage::ClientOptions options;
  options.endpoint = "http://127.0.0.1:" + std::to_string(ClosedPort());
  options.region = "cn-east-1";
  options.home = dir_;
  storage::Client client(options);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"  \t"}}) {
    WriteFile(log_path_, "");
    help_shown_ = 0;
    EXPECT_EQ(Run(Service::Use(&client, logger_.get()), args), ErrEmptyBucketName);
    EXPECT_EQ(help_shown_, 1);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{"WARN", "The name of bucket cannot be empty!"}}));
  }
  EXPECT_FALSE(fs::exists(ConfigPath()));
}

TEST_F(ConfigCommands, UseFallsBackToTheDefaultRegionWhenTheLookupFails) {
  storage::ClientOptions options;
  options.endpoint = "http://127.0.0.1:" + std::to_string(ClosedPort());
  options.region = "cn-east-1";
  options.home = dir_;
  // A refused connection fails at once; this limits the wait should the attempt hang instead.
  options.connect_timeout_seconds = 2;
  storage::Client client(options);

  struct Case {
    const char* what;
    std::vector<RegionData> catalogue;
    Error want;
    std::string endpoint;  // written on success
  };
  // The region written is cn-east-1 in both successful cases, even when the catalogue lacks it.
  // With x-1 and cn-east-2 listed, the endpoint comes from x-1, the first entry, and not from the
  // region with the similar name. With no entry, or a first one without a host, there is nothing
  // to fall back to.
  const Case cases[] = {
      {"the built-in catalogue", DefaultVuroConfig().Regions, nullptr, kDefaultEndpoint},
      {"a catalogue without cn-east-1 gives its first host",
       {Region("x-1", "https://x1.example"), Region("cn-east-2", "https://e2.example")},
       nullptr,
       "https://x1.example"},
      {"an empty catalogue", {}, ErrInvalidRegion, ""},
      {"a first region without a host", {Region("x-1", nullptr)}, ErrInvalidRegion, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(ConfigPath());
    WriteFile(log_path_, "");
    s3config = DefaultS3Config();
    s3config.WithLocalPath(dir_);
    vuroconfig.Regions = c.catalogue;
    help_shown_ = 0;
    // The blanks around the name must be gone both in the log and in the file, and the second
    // argument must have no effect.
    EXPECT_EQ(Run(Service::Use(&client, logger_.get()), {" photos ", "other"}), c.want);
    EXPECT_EQ(help_shown_, 0);
    const std::vector<LogLine> logged = Logged();
    // This has to stop the test, since the next lines index the first two entries.
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0].first, "ERROR");
    EXPECT_EQ(logged[0].second.rfind("Helpers.ResolveRegionOfBucket(?, photos): ", 0), 0u)
        << logged[0].second;
    // Some reason must follow the prefix. Its text depends on how the connection failed, so only
    // its presence is checked.
    EXPECT_GT(logged[0].second.size(),
              std::string("Helpers.ResolveRegionOfBucket(?, photos): ").size());
    EXPECT_EQ(logged[1], (LogLine{"INFO", "Use default bucket region of cn-east-1"}));
    // The fallback message is logged before the catalogue is searched, so a failed search still
    // leaves two lines. There is no OK and no config file then, and c.endpoint is not used.
    if (c.want) {
      EXPECT_EQ(logged.size(), 2u);
      EXPECT_FALSE(fs::exists(ConfigPath()));
      continue;
    }
    EXPECT_EQ(logged.size(), 3u);
    // A condition and not an assertion, so that the file checks below and the remaining cases
    // still run when the count is wrong.
    if (logged.size() == 3u) {
      EXPECT_EQ(logged[2], (LogLine{"INFO", "OK"}));
    }
    const std::string written = ReadFile(ConfigPath());
    EXPECT_NE(written.find("\"bucket\": \"photos\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"region\": \"cn-east-1\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"endpoint\": \"" + c.endpoint + "\""), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace rerizad
