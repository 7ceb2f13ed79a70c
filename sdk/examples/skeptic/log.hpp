// The program's logger: standard error, each line "YYYY/MM/DD HH:MM:SS message" in local time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace skeptic {

/// The line that Log writes for `message` at time `when`, line break included.
std::string LogLine(std::time_t when, std::string_view message);
void Log(std::string_view message);
/// Logs the message, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace skeptic
