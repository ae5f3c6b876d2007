#pragma once
// Durations and time points, and the text form of durations ("1h30m0s", "2.5s", "300ms").
//
// Time points used for deadlines and timed waits are on the steady clock, so that a change of
// the wall clock never fires or stalls a timer. All functions are pure and thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Now plus d, saturating at the ends of the clock's range (so a huge wait means "forever").
TimePoint DeadlineAfter(Duration d);

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit:
// "300ms", "-1.5h", "2h45m", "1.5µs". Units: "ns", "us", "µs" (either micro sign), "ms", "s",
// "m", "h". A lone "0" needs no unit. Fails on an empty text, a missing or unknown unit and on
// values beyond the range of Duration.
Result<Duration> ParseDuration(std::string_view text);

// The text form that ParseDuration reads back: "1h30m0s", "2.5s", "1.5µs", "300ms", "0s".
// Whole hours and minutes are spelled out; below one second the largest fitting unit of
// ns, µs and ms is used.
std::string FormatDuration(Duration d);

}  // namespace base
