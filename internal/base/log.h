// Log lines on standard error: "YYYY/MM/DD HH:MM:SS text" in local time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vetra::base {

// Writes one line with one write call, so lines of different threads never
// mix.
void Log(std::string_view text);

// Logs the line and ends the process at once with status 1; no clean-up
// runs.
[[noreturn]] void Fatal(std::string_view text);

// The prefix for a given time, for tests: "2026/12/15 09:05:07 ".
std::string LogPrefix(std::time_t t);

}  // namespace vetra::base
