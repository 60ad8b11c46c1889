// What a run leaves behind when it is stopped by SIGINT, SIGTERM or SIGHUP:
// nothing. Files that the run owns only for a while (temporary files) are
// registered here; when one of those signals arrives, the handler runs the
// registered hooks, removes every registered file and ends the process by the
// same signal, so that its parent sees the usual death by that signal.
//
// The registry grows with the work: it holds as many files and hooks as are
// registered at once. Its entries are allocated when they are registered and
// kept for reuse once released, never freed, so that the handler walks them
// without allocating or locking; changes to it are made with those signals
// blocked in the calling thread.
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <string>

namespace rerizad {

// Installs the handlers. A signal that the process inherited as ignored
// (nohup, a background job) stays ignored. Calling it again does nothing.
void InstallSignalCleanup();

// Registers a file to remove on such a signal. Returns the handle to give
// to UnregisterCleanupPath, or -1 for an empty path or one holding a NUL
// (which names no file); there is no limit on how many are registered.
int RegisterCleanupPath(const std::string& path);
// Lets go of a registered file; -1 is ignored.
void UnregisterCleanupPath(int handle);

// A function to run from the handler before the files are removed, for work
// other than removing a file. It runs inside a signal handler: it may only
// call async-signal-safe functions, and must not block for long. Returns the
// handle to give to UnregisterCleanupHook, or -1 for a null hook.
using CleanupHook = void (*)(void* arg);
int RegisterCleanupHook(CleanupHook hook, void* arg);
void UnregisterCleanupHook(int handle);

// Deferral, for work that must be undone with more than async-signal-safe
// calls (a multipart upload to abort on the service). While at least one
// DeferredSignals lives, the first of those signals is only recorded; the
// run's loop calls CheckDeferredSignal, which runs every live scope's
// handler as ordinary code (requests may be sent), then cleans up and ends
// the process by that signal as the handler would have. A second signal
// ends the run at once.
//
// A handler may run the loop, and with it other work that ends scopes or
// starts new ones: the check runs the scopes in the order they began, skips
// one that ended before its turn (its owner may be gone), and also runs the
// ones that began meanwhile. A scope that ends while its own handler runs
// lets that handler finish.
class DeferredSignals {
 public:
  explicit DeferredSignals(std::function<void()> on_signal);
  ~DeferredSignals();
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

 private:
  size_t id_;
};

// Handles a deferred signal if one waits: does not return then.
void CheckDeferredSignal();

// Holds SIGINT, SIGTERM and SIGHUP back in this thread while it lives; one
// that arrives meanwhile is handled when it ends. For making a file and
// registering it (or renaming it and unregistering it) as one step.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked();
  ~CleanupSignalsBlocked();
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace rerizad
