#include "util/signal_cleanup.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace rerizad {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kPathSlots = 16;
constexpr int kHookSlots = 4;

// A slot is free, being filled, or ready; the handler uses ready slots only.
enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct PathSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

struct HookSlot {
  std::atomic<int> state{kFree};
  CleanupHook hook = nullptr;
  void* arg = nullptr;
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads slot states");

PathSlot g_paths[kPathSlots];
HookSlot g_hooks[kHookSlots];
std::atomic<bool> g_installed{false};

// Only async-signal-safe calls from here on.
void RunCleanup() {
  for (HookSlot& slot : g_hooks) {
    int ready = kReady;
    if (slot.state.compare_exchange_strong(ready, kFilling)) {
      slot.hook(slot.arg);
      slot.state.store(kFree);
    }
  }
  for (PathSlot& slot : g_paths) {
    int ready = kReady;
    if (slot.state.compare_exchange_strong(ready, kFilling)) {
      ::unlink(slot.path);
      slot.state.store(kFree);
    }
  }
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

// The handlers of live DeferredSignals scopes, by id; touched only outside
// the signal handler.
std::vector<std::pair<size_t, std::function<void()>>>& DeferredHandlers() {
  static std::vector<std::pair<size_t, std::function<void()>>> handlers;
  return handlers;
}
size_t g_next_deferred_id = 1;

}  // namespace

DeferredSignals::DeferredSignals(std::function<void()> on_signal) : id_(g_next_deferred_id++) {
  DeferredHandlers().emplace_back(id_, std::move(on_signal));
  g_deferring.fetch_add(1);
}

DeferredSignals::~DeferredSignals() {
  auto& handlers = DeferredHandlers();
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (it->first == id_) {
      handlers.erase(it);
      break;
    }
  }
  // A signal that came while nothing was left to undo still ends the run.
  if (g_deferring.fetch_sub(1) == 1 && g_deferred != 0) EndBySignal(g_deferred);
}

void CheckDeferredSignal() {
  const int sig = g_deferred;
  if (sig == 0) return;
  // A handler's own waiting must not come back here.
  static bool handling = false;
  if (handling) return;
  handling = true;
  auto handlers = DeferredHandlers();
  for (auto& [id, handler] : handlers) {
    if (handler) handler();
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
  if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string::npos) return -1;
  CleanupSignalsBlocked blocked;
  for (int i = 0; i < kPathSlots; ++i) {
    int free_state = kFree;
    if (!g_paths[i].state.compare_exchange_strong(free_state, kFilling)) continue;
    std::memcpy(g_paths[i].path, path.c_str(), path.size() + 1);
    g_paths[i].state.store(kReady);
    return i;
  }
  return -1;
}

void UnregisterCleanupPath(int slot) {
  if (slot < 0 || slot >= kPathSlots) return;
  CleanupSignalsBlocked blocked;
  g_paths[slot].state.store(kFree);
}

int RegisterCleanupHook(CleanupHook hook, void* arg) {
  if (hook == nullptr) return -1;
  CleanupSignalsBlocked blocked;
  for (int i = 0; i < kHookSlots; ++i) {
    int free_state = kFree;
    if (!g_hooks[i].state.compare_exchange_strong(free_state, kFilling)) continue;
    g_hooks[i].hook = hook;
    g_hooks[i].arg = arg;
    g_hooks[i].state.store(kReady);
    return i;
  }
  return -1;
}

void UnregisterCleanupHook(int slot) {
  if (slot < 0 || slot >= kHookSlots) return;
  CleanupSignalsBlocked blocked;
  g_hooks[slot].state.store(kFree);
}

}  // namespace rerizad
