#include "CallbackScope.h"

#include "WaitsAtExit.h"

namespace kvelta::platform {

namespace {

// Trivially destructible: read and written also while the thread's
// thread-local objects are being destroyed (exit() runs the exiting
// thread's).
thread_local int tDepth = 0;

}  // namespace

bool insideCallback() { return tDepth > 0; }

CallbackScope::CallbackScope() { ++tDepth; }

CallbackScope::~CallbackScope() { --tDepth; }

WaitsAtExit::WaitsAtExit() : saved_(tDepth) { tDepth = 0; }

WaitsAtExit::~WaitsAtExit() { tDepth = saved_; }

}  // namespace kvelta::platform
