/*
 * Lays out a skeptic result as text: a heading with the scores, one row per claim, then an
 * explanation of the status. SkepticTable builds it from the helpers, and text from the result
 * passes through OneLine before it is added. Utf8Terminal is separate: a caller can use its answer
 * as the `unicode` argument, which affects only the status symbols.
 */
#include "skeptic_table.hpp"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <norve/json.hpp>

#include "escape.hpp"

namespace norve::cli {
namespace {

// Used for both the bar and its blank column heading, which keeps the two aligned.
constexpr int kBarWidth = 20;

// Returns exactly kBarWidth characters whatever the share, because it is clamped first; a negative
// count cast to size_t would ask for a huge string. A share of 0.755 gives 15.1, rounded to 15 "#"
// and 5 ".".
std::string bar(double share) {
  if (!(share > 0)) share = 0;  // also NaN
  if (share > 1) share = 1;
  int filled = static_cast<int>(std::lround(share * kBarWidth));
  return std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
}

// A text value as itself; anything else as its type and JSON.
std::string describe(const norve::ObjectValue& v) {
  // Both tests are needed: a value typed "Text" that holds no string would make get_ref throw, so
  // it takes the JSON form instead.
  if (v.Type == "Text" && v.Value.is_string())
    return OneLine(v.Value.get_ref<const std::string&>());
  auto json = norve::ToJSON(v.Value);
  return OneLine(v.Type) + " " + (json ? OneLine(*json) : "(unwritable value)");
}

}  // namespace

// Matches the status exactly, including case; for an empty result SkepticTable leaves the section
// out.
std::string StatusMeaning(const std::string& status, bool unicode) {
  if (status == "Unanimous") {
    return std::string(unicode ? "\u2713" : "[ok]") +
           " Unanimous: All sources agree on the same value.\n"
           "  You can trust this result with high confidence.\n";
  }
  if (status == "Agreed") {
    return std::string(unicode ? "\u26a0" : "[!]") +
           " Agreed: Strong majority (>75%) agrees, but some dissent exists.\n"
           "  The consensus is likely reliable, but review minority claims.\n";
  }
  if (status == "Contested") {
    return std::string(unicode ? "\u26a0\ufe0f" : "[!!]") +
           " Contested: No clear consensus. Significant disagreement exists.\n"
           "  DO NOT rely on any single answer. Review all claims and sources.\n"
           "  This requires human judgment or additional research.\n";
  }
  return "";
}

bool Utf8Terminal(int fd) {
  if (::isatty(fd) != 1) return false;
  // The character set of the user's locale, without leaving that locale set for the rest.
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  // Copied because a later setlocale call may overwrite the string that `current` points to.
  std::string saved = current ? current : "C";
  if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
  bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  // The locale belongs to the whole process, so call this function while no other thread depends
  // on it.
  std::setlocale(LC_CTYPE, saved.c_str());
  return utf8;
}

std::string SkepticTable(const norve::SkepticResult& r, bool unicode) {
  std::string out;
  char buf[256];
  out += "Skeptic analysis: " + OneLine(r.Subject) + " / " + OneLine(r.Predicate) + "\n";
  out += "Status: " + OneLine(r.Status) + "\n";
  // snprintf cuts off what does not fit in `buf`, so only numbers and the fixed-size bar go
  // through it; text of unknown length is appended to `out` directly.
  std::snprintf(buf, sizeof buf, "Conflict score: %.2f (0 unanimous, 1 greatest disagreement)\n",
                r.ConflictScore);
  out += buf;
  std::snprintf(buf, sizeof buf, "Assertions considered: %lld\n",
                static_cast<long long>(r.CandidatesCount));
  out += buf;
  if (!r.LensName.empty()) out += "Lens: " + OneLine(r.LensName) + "\n";
  out += "\n";
  if (r.Claims.empty()) {
    out += "No claims.\n";
  } else {
    std::snprintf(buf, sizeof buf, "%3s %7s  %-*s %10s %7s  %s\n", "#", "SHARE", kBarWidth, "",
                  "ASSERTIONS", "AGENTS", "VALUE");
    out += buf;
    int n = 0;
    for (const norve::ClaimSummary& c : r.Claims) {
      // The widths mirror the heading row and must change with it: "%6.1f%%" fills the 7 columns
      // of SHARE, so 0.755 prints as "  75.5%". The value comes last and is added separately, so
      // its length neither shifts a column nor gets cut.
      std::snprintf(buf, sizeof buf, "%3d %6.1f%%  %s %10u %7zu  ", ++n, c.WeightShare * 100,
                    bar(c.WeightShare).c_str(), c.AssertionCount, c.SupportingAgents.size());
      out += buf;
      out += describe(c.Value) + "\n";
    }
  }
  if (std::string meaning = StatusMeaning(r.Status, unicode); !meaning.empty()) {
    out += "\n" + meaning;
  }
  return out;
}

}  // namespace norve::cli
