// AnalyticsEcho: the reading of an address-echo page, with the work it took.
//
// WHAT THIS MODULE REPRESENTS
//   analytics::parseEchoedAddress (KveltaAnalytics.h) with a count of its
//   work: the characters of the page, and of the page's text once its tags
//   are gone, that the reading passed, copied or compared. The count grows
//   with the page's length, not with its square, whatever the page holds;
//   tests bound it. Not installed.
//
// THREAD SAFETY
//   A pure function; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace kvelta::analytics {

struct EchoReading {
    std::string address;            // what parseEchoedAddress gives
    std::size_t charactersRead{};   // the reading's work, in characters
};

EchoReading readEchoPage(const std::string& page);

}  // namespace kvelta::analytics
