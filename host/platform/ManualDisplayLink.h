// ManualDisplayLink: a display link that posts nothing; its tick runs when
// tick() is called (the engine's manual link, KVeltaEngineOptions::
// manualDisplayLink, and tests). Starts paused. Not installed.
#pragma once

#include "DisplayLink.h"

#include <functional>
#include <utility>

namespace kvelta::platform {

class ManualDisplayLink : public DisplayLinkBase {
public:
    ManualDisplayLink(EventLoop& /*loop*/, std::function<void()> tick) : DisplayLinkBase(std::move(tick)) {}
    explicit ManualDisplayLink(std::function<void()> tick) : DisplayLinkBase(std::move(tick)) {}
    // Runs the callback unless paused; true when it ran.
    bool tick();
};

}  // namespace kvelta::platform
