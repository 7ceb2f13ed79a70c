// skeptic: seeds three conflicting claims into the assertion server on this machine and prints
// the server's skeptic analysis of them with a plain-language interpretation.
#include <cstdio>
#include <string>

#include <norve/norve.hpp>

#include "log.hpp"
#include "report.hpp"

namespace {

constexpr const char* kBaseURL = "http://127.0.0.1:3000";
constexpr const char* kSubject = "Semaglutide";
constexpr const char* kPredicate = "muscle_effect";

struct SeedRow {
  const char* text;
  double confidence;
  const char* lifecycle;
  const char* sourceClass;
  char sourceDigit;
};

constexpr SeedRow kSeedTable[] = {
    {"significant_loss", 0.85, "Approved", "Clinical", '1'},
    {"minimal_loss", 0.75, "Approved", "Observational", '2'},
    {"no_effect", 0.6, "Proposed", "Anecdotal", '3'},
};

void seedConflictingData(const norve::Client& client) {
  int claim = 0;
  for (const SeedRow& row : kSeedTable) {
    ++claim;
    norve::Assertion a = norve::NewAssertion(kSubject, kPredicate)
                             .WithText(row.text)
                             .WithConfidence(row.confidence)
                             .WithLifecycle(row.lifecycle)
                             .WithSourceClass(row.sourceClass)
                             .WithSourceHash(std::string(64, row.sourceDigit))
                             .Build();
    if (auto hash = client.Assert(a); !hash) {
      skeptic::Log("Warning: Failed to seed claim" + std::to_string(claim) + ": " +
                   hash.error().text());
    }
  }
  std::fputs("\u2713 Seeded 3 conflicting claims about Semaglutide muscle_effect\n\n", stdout);
  // Warnings and a fatal error go to standard error: keep the two streams in order when they
  // share one file.
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto signer = norve::GenerateSigner();
  if (!signer) skeptic::Fatal("Failed to generate signer: " + signer.error().text());
  norve::Client client = norve::NewClient(kBaseURL, *signer);

  seedConflictingData(client);

  auto result = client.Skeptic({kSubject, kPredicate});
  if (!result) skeptic::Fatal("Failed to query: " + result.error().text());

  std::string report = skeptic::FormatReport(*result);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
