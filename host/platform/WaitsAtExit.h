// WaitsAtExit: the end of the process waits for the frame work it stops
// (each wait bounded by the hook's deadline, ProcessExit.h) on whatever
// thread exit() runs, one inside a callback included: for the length of the
// hook that thread counts as outside every callback (CallbackScope.h).
// Not installed.
#pragma once

namespace kvelta::platform {

class WaitsAtExit {
public:
    WaitsAtExit();
    ~WaitsAtExit();
    WaitsAtExit(const WaitsAtExit&) = delete;
    WaitsAtExit& operator=(const WaitsAtExit&) = delete;

private:
    int saved_ = 0;
};

}  // namespace kvelta::platform
