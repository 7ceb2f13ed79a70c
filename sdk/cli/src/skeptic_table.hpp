// The skeptic analysis as a table for people: the claims by share with a bar, their assertion and
// agent counts, the conflict score, the status and what the status means.
#pragma once

#include <string>

#include <norve/query.hpp>

namespace norve::cli {

/// The table; `unicode` marks the status with symbols (for a UTF-8 terminal), else with ASCII.
std::string SkepticTable(const norve::SkepticResult& result, bool unicode = true);

/// What a status means, as lines of text ("" for a status the command does not know).
std::string StatusMeaning(const std::string& status, bool unicode = true);

/// Whether `fd` is a terminal whose locale's character set is UTF-8.
bool Utf8Terminal(int fd);

}  // namespace norve::cli
