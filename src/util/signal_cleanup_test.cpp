#include "util/signal_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "util/atomic_file.h"

namespace rerizad {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rerizad-signal-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `body` in a child process with the default dispositions of the three
// signals (as a fresh program has them); returns its wait status.
int RunChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    body();
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

int g_hook_fd = -1;
void WriteMark(void* arg) {
  const char* mark = static_cast<const char*>(arg);
  (void)!::write(g_hook_fd, mark, 1);
}

// A temporary file of a run that is stopped by one of the signals is gone,
// files already in place stay, registered hooks ran, and the process died by
// that very signal.
TEST(SignalCleanup, SignalRemovesTemporaryFilesAndEndsTheProcess) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    TempDir dir;
    std::ofstream(dir / "done.txt") << "old";
    std::ofstream(dir / "pending.txt") << "old";
    int marks[2];
    ASSERT_EQ(::pipe(marks), 0);

    int status = RunChild([&] {
      ::close(marks[0]);
      g_hook_fd = marks[1];
      InstallSignalCleanup();
      static char mark[] = "h";
      RegisterCleanupHook(WriteMark, mark);
      auto done = AtomicFile::Create(dir / "done.txt");
      auto pending = AtomicFile::Create(dir / "pending.txt");
      auto second = AtomicFile::Create(dir / "second.txt");
      if (!done || !pending || !second) ::_exit(3);
      if ((*done)->Write("new", 3) || (*done)->Commit()) ::_exit(4);
      if ((*pending)->Write("partial", 7)) ::_exit(5);
      ::raise(sig);
      ::_exit(6);  // the signal must end the process before this
    });
    ::close(marks[1]);
    char buf[8];
    ssize_t n = ::read(marks[0], buf, sizeof buf);
    ::close(marks[0]);

    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(n, 1) << "the hook did not run";
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"done.txt", "pending.txt"}));
    EXPECT_EQ(ReadFile(dir / "done.txt"), "new");
    EXPECT_EQ(ReadFile(dir / "pending.txt"), "old");
  }
}

// A signal ignored by whoever started the program (nohup) stays ignored.
TEST(SignalCleanup, InheritedIgnoreIsKept) {
  TempDir dir;
  int status = RunChild([&] {
    ::signal(SIGHUP, SIG_IGN);
    InstallSignalCleanup();
    auto file = AtomicFile::Create(dir / "kept.txt");
    if (!file) ::_exit(3);
    ::raise(SIGHUP);
    if ((*file)->Write("x", 1) || (*file)->Commit()) ::_exit(4);
    ::_exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"kept.txt"});
}

// Files registered and then let go of (renamed, or removed and the name
// taken again by someone else) are not removed by a later signal.
TEST(SignalCleanup, UnregisteredPathsAreLeftAlone) {
  TempDir dir;
  const std::string mine = dir / "mine";
  const std::string released = dir / "released";
  int status = RunChild([&] {
    InstallSignalCleanup();
    std::ofstream(mine) << "m";
    std::ofstream(released) << "r";
    int kept = RegisterCleanupPath(mine);
    int slot = RegisterCleanupPath(released);
    if (kept < 0 || slot < 0 || kept == slot) ::_exit(3);
    UnregisterCleanupPath(slot);
    ::raise(SIGTERM);
    ::_exit(4);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"released"});
}

}  // namespace
}  // namespace rerizad
