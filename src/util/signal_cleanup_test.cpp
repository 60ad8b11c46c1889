#include "util/signal_cleanup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/atomic_file.h"
#include "util/test_support.h"

namespace rerizad {
namespace {

using test_support::Exists;
using test_support::Names;
using test_support::ReadFile;
using test_support::TempDir;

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
    TempDir dir("signal");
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
  TempDir dir("signal");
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
  TempDir dir("signal");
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

// Reads what the child wrote into the pipe until it closed.
std::string Drain(int fd) {
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void Mark(int fd, char c) { (void)!::write(fd, &c, 1); }

bool Blocked(int sig) {
  sigset_t now;
  sigemptyset(&now);
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// While a deferral scope lives, SIGINT is only recorded: the run goes on
// until its loop checks. The check runs every live scope's handler as
// ordinary code (the signal not blocked, the temporary file still there, a
// nested check ignored), then the hooks, removes the file and ends the
// process by SIGINT.
TEST(DeferredSignals, RecordedThenHandledByTheCheck) {
  TempDir dir("signal");
  const std::string temp = dir / "part.tmp";
  int marks[2];
  ASSERT_EQ(::pipe(marks), 0);
  int status = RunChild([&] {
    ::close(marks[0]);
    const int out = marks[1];
    g_hook_fd = out;
    InstallSignalCleanup();
    std::ofstream(temp) << "partial";
    if (RegisterCleanupPath(temp) < 0) ::_exit(3);
    static char hook_mark[] = "k";
    RegisterCleanupHook(WriteMark, hook_mark);
    const auto handler = [out, &temp](char mark) {
      return [out, &temp, mark] {
        if (Blocked(SIGINT)) Mark(out, 'B');  // run from the signal handler
        if (!Exists(temp)) Mark(out, 'G');    // the file went before the handler
        CheckDeferredSignal();                // a handler's own waiting comes back
        Mark(out, mark);
      };
    };
    DeferredSignals first(handler('1'));
    DeferredSignals second(handler('2'));
    CheckDeferredSignal();  // nothing waits: returns without running a handler
    Mark(out, '0');
    ::raise(SIGINT);
    // Still running, nothing handled yet: the signal is only recorded, and
    // the check below finds it.
    if (!Exists(temp)) ::_exit(6);
    Mark(out, 'a');
    CheckDeferredSignal();
    ::_exit(7);  // not reached
  });
  ::close(marks[1]);
  std::string got = Drain(marks[0]);
  ::close(marks[0]);

  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << ", marks " << got;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  // The two scopes' handlers, in either order, between the run's own marks
  // and the hook.
  ASSERT_EQ(got.size(), 5u) << got;
  std::sort(got.begin() + 2, got.begin() + 4);
  EXPECT_EQ(got, "0a12k");
  EXPECT_FALSE(Exists(temp));
}

// A second signal while one waits to be handled ends the process at once,
// by that second signal, without the scopes' handlers; files still go.
TEST(DeferredSignals, SecondSignalEndsAtOnce) {
  const std::pair<int, int> cases[] = {
      {SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGHUP, SIGINT}, {SIGTERM, SIGHUP}};
  for (const auto& [first_sig, second_sig] : cases) {
    SCOPED_TRACE(std::string(::strsignal(first_sig)) + " then " + ::strsignal(second_sig));
    TempDir dir("signal");
    const std::string temp = dir / "part.tmp";
    int marks[2];
    ASSERT_EQ(::pipe(marks), 0);
    int status = RunChild([&, first = first_sig, second = second_sig] {
      ::close(marks[0]);
      const int out = marks[1];
      InstallSignalCleanup();
      std::ofstream(temp) << "partial";
      if (RegisterCleanupPath(temp) < 0) ::_exit(3);
      DeferredSignals scope([out] { Mark(out, 'h'); });
      ::raise(first);
      Mark(out, 'a');
      ::raise(second);
      Mark(out, 'b');
      ::_exit(7);
    });
    ::close(marks[1]);
    const std::string got = Drain(marks[0]);
    ::close(marks[0]);

    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << ", marks " << got;
    EXPECT_EQ(WTERMSIG(status), second_sig);
    EXPECT_EQ(got, "a");
    EXPECT_FALSE(Exists(temp));
  }
}

// A signal recorded while scopes lived ends the process once the last of
// them is gone: nothing is left to undo, so no handler runs.
TEST(DeferredSignals, EndsWhenTheLastScopeGoes) {
  TempDir dir("signal");
  const std::string temp = dir / "part.tmp";
  int marks[2];
  ASSERT_EQ(::pipe(marks), 0);
  int status = RunChild([&] {
    ::close(marks[0]);
    const int out = marks[1];
    InstallSignalCleanup();
    std::ofstream(temp) << "partial";
    if (RegisterCleanupPath(temp) < 0) ::_exit(3);
    {
      DeferredSignals outer([out] { Mark(out, 'o'); });
      {
        DeferredSignals inner([out] { Mark(out, 'i'); });
        ::raise(SIGTERM);
        Mark(out, '1');
      }
      // One scope still lives: the run goes on, the signal still recorded
      // (the outer scope's end below must end the process by it).
      if (!Exists(temp)) ::_exit(4);
      Mark(out, '2');
    }
    Mark(out, '3');
    ::_exit(7);
  });
  ::close(marks[1]);
  const std::string got = Drain(marks[0]);
  ::close(marks[0]);

  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << ", marks " << got;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(got, "12");
  EXPECT_FALSE(Exists(temp));
}

// Scopes that have all gone leave the handler as it was: a signal ends the
// run at once.
TEST(DeferredSignals, WithoutAScopeSignalsEndTheRunAtOnce) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    TempDir dir("signal");
    const std::string temp = dir / "part.tmp";
    int marks[2];
    ASSERT_EQ(::pipe(marks), 0);
    int status = RunChild([&, sig = sig] {
      ::close(marks[0]);
      const int out = marks[1];
      InstallSignalCleanup();
      std::ofstream(temp) << "partial";
      if (RegisterCleanupPath(temp) < 0) ::_exit(3);
      {
        DeferredSignals gone([out] { Mark(out, 'h'); });
      }
      CheckDeferredSignal();  // nothing was recorded: returns
      Mark(out, 'a');
      ::raise(sig);
      Mark(out, 'b');
      ::_exit(7);
    });
    ::close(marks[1]);
    const std::string got = Drain(marks[0]);
    ::close(marks[0]);

    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << ", marks " << got;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(got, "a");
    EXPECT_FALSE(Exists(temp));
  }
}

// Something that has work to undo on a signal, as a multipart upload has:
// its scope's handler uses the object itself, and `then` is more work done
// from that handler (as an abort's wait runs the loop, and with it other
// objects' replies).
class Undoable {
 public:
  Undoable(int fd, char letter, std::function<void()> then)
      : fd_(fd), letter_(letter), then_(std::move(then)), scope_([this] { OnSignal(); }) {}

 private:
  void OnSignal() {
    Mark(fd_, letter_);
    if (then_) then_();
  }

  int fd_;
  char letter_;
  std::function<void()> then_;
  DeferredSignals scope_;
};

// What a handler does may end other scopes, end its own, or start new ones
// before the check has got to them: a scope that ended is skipped (its
// owner may be gone), one that ends while its own handler runs lets that
// handler finish, and one started meanwhile has its handler run too.
TEST(DeferredSignals, HandlersMayEndAndStartScopes) {
  int marks[2];
  ASSERT_EQ(::pipe(marks), 0);
  int status = RunChild([&] {
    ::close(marks[0]);
    const int out = marks[1];
    InstallSignalCleanup();
    Undoable* b = nullptr;
    Undoable* d = nullptr;
    DeferredSignals* e = nullptr;
    new Undoable(out, 'a', [&] {
      delete b;  // b's scope ends before its handler's turn
      b = nullptr;
      d = new Undoable(out, 'd', nullptr);
    });
    b = new Undoable(out, 'b', nullptr);
    e = new DeferredSignals([out, &e] {
      delete e;  // its own scope ends while this handler runs
      e = nullptr;
      Mark(out, 'e');
    });
    ::raise(SIGINT);
    Mark(out, '0');
    CheckDeferredSignal();
    ::_exit(7);  // not reached
  });
  ::close(marks[1]);
  const std::string got = Drain(marks[0]);
  ::close(marks[0]);

  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << ", marks " << got;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(got, "0aed");
}

// However many temporary files and hooks a run holds at once (one per
// transfer in flight, and -j goes to hundreds), a signal removes every one
// still registered and runs every hook, after files were let go of and
// their entries used again.
TEST(SignalCleanup, EveryRegisteredFileGoesWhateverTheirNumber) {
  constexpr int kFiles = 300;
  constexpr int kHooks = 20;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    TempDir dir("signal");
    int marks[2];
    ASSERT_EQ(::pipe(marks), 0);
    int status = RunChild([&] {
      ::close(marks[0]);
      g_hook_fd = marks[1];
      InstallSignalCleanup();
      static char hook_mark[] = "k";
      for (int i = 0; i < kHooks; ++i) {
        if (RegisterCleanupHook(WriteMark, hook_mark) < 0) ::_exit(3);
      }
      std::vector<std::unique_ptr<AtomicFile>> open;
      // Every tenth file is committed and every fifth dropped, so that the
      // later ones reuse what those released.
      for (int i = 0; i < kFiles; ++i) {
        auto file = AtomicFile::Create(dir / ("f" + std::to_string(i)));
        if (!file) ::_exit(4);
        if (i % 10 == 0) {
          if ((*file)->Write("x", 1) || (*file)->Commit()) ::_exit(5);
        } else if (i % 5 != 0) {
          open.push_back(std::move(*file));
        }
      }
      ::raise(sig);
      ::_exit(6);
    });
    ::close(marks[1]);
    const std::string got = Drain(marks[0]);
    ::close(marks[0]);

    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(got, std::string(kHooks, 'k'));
    std::vector<std::string> committed;
    for (int i = 0; i < kFiles; i += 10) committed.push_back("f" + std::to_string(i));
    std::sort(committed.begin(), committed.end());
    EXPECT_EQ(Names(dir.path()), committed);
  }
}

}  // namespace
}  // namespace rerizad
