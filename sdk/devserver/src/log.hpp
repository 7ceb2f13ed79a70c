// The one logger: standard error, each line "YYYY/MM/DD HH:MM:SS message" in local time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace norve::devserver {

/// The line that Log writes for `message` at time `when`, line break included.
std::string LogLine(std::time_t when, std::string_view message);
/// Writes one line to standard error in a single write, so lines from threads never interleave.
void Log(std::string_view message);
/// Logs the message, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace norve::devserver
