// A first program with the norve SDK: an agent key kept in a file, two competing claims signed
// with it, and the server's analysis of them.
//
// Usage: quickstart [server-url] [key-file]   (default http://127.0.0.1:3000 and quickstart.key)
#include <norve/norve.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "quickstart: %s\n", what.c_str());
  return 1;
}

// The agent's key: loaded from `path`, or made and saved there (owner-only) on the first run.
norve::Result<std::shared_ptr<const norve::Signer>> agentKey(const std::filesystem::path& path,
                                                             bool& made) {
  std::error_code ec;
  made = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  if (!made) return norve::LoadSigner(path);
  auto signer = norve::GenerateSigner();
  if (!signer) return signer;
  if (auto saved = norve::SaveSigner(**signer, path); !saved) return saved.error();
  return signer;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server = argc > 1 ? argv[1] : "http://127.0.0.1:3000";
  const std::filesystem::path keyFile = argc > 2 ? argv[2] : "quickstart.key";

  bool made = false;
  auto signer = agentKey(keyFile, made);
  if (!signer) return fail(signer.error().text());
  std::printf("norve %s; agent %s, key %s %s\n", NORVE_VERSION_STRING,
              (*signer)->PublicKey().c_str(), made ? "saved to" : "loaded from",
              keyFile.string().c_str());

  norve::Client client = norve::NewClient(server, *signer);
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
    auto hash = client.Assert(claim);
    if (hash) {
      std::printf("asserted %s: %s\n", claim.Object.Value.dump().c_str(), hash->c_str());
    } else if (const norve::APIError* api = hash.error().api(); api && api->StatusCode == 409) {
      // The same agent asserting the same claim again: the server keeps the first.
      std::printf("already stored %s\n", claim.Object.Value.dump().c_str());
    } else {
      return fail(hash.error().text());
    }
  }

  auto analysis = client.Skeptic({"Semaglutide", "muscle_effect"});
  if (!analysis) return fail(analysis.error().text());
  std::printf("%s / %s: %s, conflict score %.2f\n", analysis->Subject.c_str(),
              analysis->Predicate.c_str(), analysis->Status.c_str(), analysis->ConflictScore);
  for (const norve::ClaimSummary& c : analysis->Claims) {
    const std::size_t agents = c.SupportingAgents.size();
    std::printf("  %-12s %5.1f%% of the weight, %zu supporting agent%s\n",
                c.Value.Value.dump().c_str(), 100 * c.WeightShare, agents, agents == 1 ? "" : "s");
  }
  return 0;
}
