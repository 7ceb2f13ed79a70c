// The skeptic analysis as a table for people: the claims by share with a bar, their assertion and
// agent counts, the conflict score, the status and what the status means.
#pragma once

#include <string>

#include <norve/query.hpp>

namespace norve::cli {

std::string SkepticTable(const norve::SkepticResult& result);

/// What a status means, as lines of text ("" for a status the command does not know).
std::string StatusMeaning(const std::string& status);

}  // namespace norve::cli
