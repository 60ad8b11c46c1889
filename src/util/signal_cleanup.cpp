#include "util/signal_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace rerizad {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// An entry is free (kept for reuse), ready (the handler acts on it), or taken
// by the handler, which is ending the process.
enum EntryState : int { kFree = 0, kReady = 1, kTaken = 2 };

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads entry states");

// Registered things of one kind. The entries form a list that only grows:
// an entry's `next` is set before the entry is published at the head and
// never changes, and no entry is ever freed, so the handler walks the list
// without allocating or locking, whatever is registered meanwhile. Outside
// the handler, a mutex keeps the handle table and the free handles; the
// callers hold the signals back in their thread while they change them.
template <typename Payload>
class Registry {
 public:
  // Gives `fill` an entry's payload to fill (no handler reads a free entry)
  // and makes the entry ready; returns its handle.
  template <typename Fill>
  int Add(const Fill& fill) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* entry = nullptr;
    int handle = -1;
    if (free_.empty()) {
      // Room first: Remove must never allocate.
      entries_.reserve(entries_.size() + 1);
      free_.reserve(entries_.size() + 1);
      auto fresh = std::make_unique<Entry>();
      fresh->next = head_.load();
      entry = fresh.release();
      handle = static_cast<int>(entries_.size());
      entries_.push_back(entry);
      head_.store(entry);
    } else {
      handle = free_.back();
      free_.pop_back();
      entry = entries_[static_cast<size_t>(handle)];
    }
    fill(entry->payload);
    entry->state.store(kReady);
    return handle;
  }

  void Remove(int handle) {
    if (handle < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (static_cast<size_t>(handle) >= entries_.size()) return;
    // An entry taken by a handler running in another thread stays with it.
    int ready = kReady;
    if (entries_[static_cast<size_t>(handle)]->state.compare_exchange_strong(ready, kFree))
      free_.push_back(handle);
  }

  // From the handler: takes every ready entry, once, and passes its payload
  // to `use`.
  template <typename Use>
  void TakeAll(const Use& use) {
    for (Entry* entry = head_.load(); entry != nullptr; entry = entry->next) {
      int ready = kReady;
      if (entry->state.compare_exchange_strong(ready, kTaken)) use(entry->payload);
    }
  }

 private:
  struct Entry {
    std::atomic<int> state{kFree};
    Payload payload;
    Entry* next = nullptr;
  };

  std::atomic<Entry*> head_{nullptr};
  std::mutex mu_;
  std::vector<Entry*> entries_;  // by handle
  std::vector<int> free_;
};

// A path, in a buffer kept with its entry and grown when a longer path
// comes.
struct PathBuffer {
  std::unique_ptr<char[]> text;
  size_t capacity = 0;
};

struct Hook {
  CleanupHook hook = nullptr;
  void* arg = nullptr;
};

Registry<PathBuffer> g_paths;
Registry<Hook> g_hooks;
std::atomic<bool> g_installed{false};

// Only async-signal-safe calls from here on.
void RunCleanup() {
  g_hooks.TakeAll([](const Hook& h) { h.hook(h.arg); });
  g_paths.TakeAll([](const PathBuffer& p) { ::unlink(p.text.get()); });
}

std::atomic<int> g_deferring{0};
volatile sig_atomic_t g_deferred = 0;

// Cleans up and ends the process by `sig`.
void EndBySignal(int sig) {
  RunCleanup();
  // End by the same signal: its default action, delivered as soon as it is
  // unblocked (it is blocked while its handler runs).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + sig);  // not reached
}

extern "C" void OnTerminatingSignal(int sig) {
  if (g_deferring.load() > 0 && g_deferred == 0) {
    g_deferred = sig;
    return;
  }
  EndBySignal(sig);
}

// The handlers of live DeferredSignals scopes, in the order the scopes
// began (ids grow); touched only outside the signal handler. A handler is
// shared so that it lives on while it runs even if its scope ends meanwhile.
struct DeferredHandler {
  size_t id;
  std::shared_ptr<std::function<void()>> run;
};
std::vector<DeferredHandler>& DeferredHandlers() {
  static std::vector<DeferredHandler> handlers;
  return handlers;
}
size_t g_next_deferred_id = 1;
// Set while CheckDeferredSignal runs the handlers; it ends the process
// itself once they are done.
bool g_handling = false;

}  // namespace

DeferredSignals::DeferredSignals(std::function<void()> on_signal) : id_(g_next_deferred_id++) {
  DeferredHandlers().push_back(
      {id_, std::make_shared<std::function<void()>>(std::move(on_signal))});
  g_deferring.fetch_add(1);
}

DeferredSignals::~DeferredSignals() {
  auto& handlers = DeferredHandlers();
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (it->id == id_) {
      handlers.erase(it);
      break;
    }
  }
  // A signal that came while nothing was left to undo still ends the run.
  if (g_deferring.fetch_sub(1) == 1 && g_deferred != 0 && !g_handling) EndBySignal(g_deferred);
}

void CheckDeferredSignal() {
  const int sig = g_deferred;
  if (sig == 0) return;
  // A handler's own waiting must not come back here.
  if (g_handling) return;
  g_handling = true;
  // The list is looked at afresh for each handler: the one before may have
  // ended scopes or begun new ones.
  size_t done = 0;
  for (;;) {
    std::shared_ptr<std::function<void()>> next;
    for (const DeferredHandler& handler : DeferredHandlers()) {
      if (handler.id > done) {
        done = handler.id;
        next = handler.run;
        break;
      }
    }
    if (!next) break;
    if (*next) (*next)();
  }
  EndBySignal(sig);
}

CleanupSignalsBlocked::CleanupSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void InstallSignalCleanup() {
  if (g_installed.exchange(true)) return;
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = OnTerminatingSignal;
  sigemptyset(&act.sa_mask);
  for (int sig : kSignals) sigaddset(&act.sa_mask, sig);
  act.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &act, nullptr);
  }
}

int RegisterCleanupPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return -1;
  CleanupSignalsBlocked blocked;
  return g_paths.Add([&path](PathBuffer& buf) {
    if (buf.capacity < path.size() + 1) {
      buf.capacity = std::max<size_t>(path.size() + 1, 256);
      buf.text = std::make_unique<char[]>(buf.capacity);
    }
    std::memcpy(buf.text.get(), path.c_str(), path.size() + 1);
  });
}

void UnregisterCleanupPath(int handle) {
  if (handle < 0) return;
  CleanupSignalsBlocked blocked;
  g_paths.Remove(handle);
}

int RegisterCleanupHook(CleanupHook hook, void* arg) {
  if (hook == nullptr) return -1;
  CleanupSignalsBlocked blocked;
  return g_hooks.Add([hook, arg](Hook& h) {
    h.hook = hook;
    h.arg = arg;
  });
}

void UnregisterCleanupHook(int handle) {
  if (handle < 0) return;
  CleanupSignalsBlocked blocked;
  g_hooks.Remove(handle);
}

}  // namespace rerizad
