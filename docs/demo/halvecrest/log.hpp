// The service's one logger: lines on standard error, each stamped with the local date and time
// ("2024/01/31 13:05:09 message").
#pragma once

#include <string_view>

namespace halvecrest {

void LogLine(std::string_view message);

// Logs the message, then ends the process with exit status 1.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace halvecrest
