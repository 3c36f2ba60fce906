#include "LibraryThread.h"

#include <atomic>

namespace kvelta::platform {
namespace {

std::atomic<void (*)()> exitHook{nullptr};

// Destroyed when its thread ends: by exit() on that thread before any exit
// handler, or at the thread's normal end (then disarmed).
struct ExitGuard {
    ExitGuard() = default;
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;
    ~ExitGuard() {
        if (scopes == 0) return;
        if (void (*hook)() = exitHook.load()) hook();
    }
    int scopes = 0;  // the LibraryThreadScopes open on the thread
};

ExitGuard& threadGuard() {
    thread_local ExitGuard guard;
    return guard;
}

}  // namespace

void setLibraryThreadExitHook(void (*hook)()) { exitHook.store(hook); }

LibraryThreadScope::LibraryThreadScope() { ++threadGuard().scopes; }

LibraryThreadScope::~LibraryThreadScope() { --threadGuard().scopes; }

}  // namespace kvelta::platform
