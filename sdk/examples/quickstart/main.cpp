// A first program with the norve SDK: an agent key kept in a file, two competing claims signed
// with it, and the server's analysis of them. Ctrl-C stops it at once, wherever it is.
//
// Usage: quickstart [server-url] [key-file]
//   server-url  default $NORVE_SERVER, else http://127.0.0.1:3000
//   $NORVE_CA_FILE  CA certificates (PEM) to trust for an https server of your own CA
//   key-file    default quickstart.key, made (owner-only) on the first run and loaded after
#include <norve/norve.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>

namespace {

int fail(const norve::Error& error) {
  if (error.code() == norve::ErrorCode::Cancelled) {
    std::fputs("quickstart: stopped\n", stderr);
    return 130;  // as a shell reports a program ended by Ctrl-C
  }
  std::fprintf(stderr, "quickstart: %s\n", error.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before the client starts any thread: Ctrl-C (or a SIGTERM) stops the calls below.
  std::stop_source stop = norve::StopOnSignals({SIGINT, SIGTERM});

  const char* fromEnvironment = std::getenv("NORVE_SERVER");
  const std::string server = argc > 1                                   ? argv[1]
                             : fromEnvironment && *fromEnvironment != 0 ? fromEnvironment
                                                                        : "http://127.0.0.1:3000";
  const std::filesystem::path keyFile = argc > 2 ? argv[2] : "quickstart.key";

  bool made = false;
  auto signer = norve::LoadOrCreateSigner(keyFile, &made);
  if (!signer) return fail(signer.error());
  std::printf("norve %s; agent %s, key %s %s\n", NORVE_VERSION_STRING,
              (*signer)->PublicKey().c_str(), made ? "saved to" : "loaded from",
              keyFile.string().c_str());

  norve::ClientOptions options;
  if (const char* ca = std::getenv("NORVE_CA_FILE")) options.CaFile = ca;  // empty: the system's
  norve::Client client = norve::NewClient(server, *signer, options);
  const norve::Assertion claims[] = {
      norve::NewAssertion("Semaglutide", "muscle_effect")
          .WithText("no_effect")
          .WithConfidence(0.6)
          .WithSourceClass("Anecdotal")
          .WithSourceHash(std::string(64, '3'))
          .Build(),
      norve::NewAssertion("Semaglutide", "muscle_effect")
          .WithText("loss")
          .WithConfidence(0.8)
          .WithSourceClass("Clinical")
          .WithSourceHash(std::string(64, '7'))
          .Build(),
  };
  for (const norve::Assertion& claim : claims) {
    auto hash = client.Assert(stop.get_token(), claim);
    if (hash) {
      std::printf("asserted %s: %s\n", claim.Object.Value.dump().c_str(), hash->c_str());
    } else if (const norve::APIError* api = hash.error().api(); api && api->StatusCode == 409) {
      // The same agent asserting the same claim again: the server keeps the first.
      std::printf("already stored %s\n", claim.Object.Value.dump().c_str());
    } else {
      return fail(hash.error());
    }
  }

  auto analysis = client.Skeptic(stop.get_token(), {"Semaglutide", "muscle_effect"});
  if (!analysis) return fail(analysis.error());
  std::printf("%s / %s: %s, conflict score %.2f\n", analysis->Subject.c_str(),
              analysis->Predicate.c_str(), analysis->Status.c_str(), analysis->ConflictScore);
  for (const norve::ClaimSummary& c : analysis->Claims) {
    const std::size_t agents = c.SupportingAgents.size();
    std::printf("  %-12s %5.1f%% of the weight, %zu supporting agent%s\n",
                c.Value.Value.dump().c_str(), 100 * c.WeightShare, agents, agents == 1 ? "" : "s");
  }
  return 0;
}
