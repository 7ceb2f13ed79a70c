// Stores assertions in a running server for the dashboard's browser test. Each line of standard
// input is one assertion, tab-separated: agent (one hex digit: the agent's key seed), subject,
// predicate, text value, confidence, source class, lifecycle. Prints each stored hash; with
// --print, posts nothing and prints each signed assertion instead, as "AGENT_ID<tab>JSON", for
// a test that sends it itself (with a header the SDK does not add, or a field changed later).
//
// Usage: devserver_seed BASE_URL < lines
//        devserver_seed --print < lines
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <norve/norve.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: devserver_seed BASE_URL|--print < lines\n");
    return 2;
  }
  const bool print = std::string_view(argv[1]) == "--print";
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    if (f.size() != 7 || f[0].size() != 1) {
      std::fprintf(stderr, "devserver_seed: a line needs 7 tab-separated fields: %s\n",
                   line.c_str());
      return 2;
    }
    auto signer = norve::SignerFromSeed(std::string(64, f[0][0]));
    if (!signer) {
      std::fprintf(stderr, "devserver_seed: %s\n", signer.error().text().c_str());
      return 1;
    }
    norve::Assertion assertion = norve::NewAssertion(f[1], f[2])
                                     .WithText(f[3])
                                     .WithConfidence(std::stod(f[4]))
                                     .WithSourceClass(f[5])
                                     .WithLifecycle(f[6])
                                     .WithSourceHash(std::string(64, 'a'))
                                     .Build();
    if (print) {
      auto signedAssertion = norve::SignAssertion(**signer, assertion);
      auto body = signedAssertion ? norve::ToJSON(*signedAssertion)
                                  : norve::Result<std::string>(signedAssertion.error());
      if (!body) {
        std::fprintf(stderr, "devserver_seed: %s\n", body.error().text().c_str());
        return 1;
      }
      std::printf("%s\t%s\n", (*signer)->PublicKey().c_str(), body->c_str());
      continue;
    }
    auto client = norve::NewClient(argv[1], *signer);
    auto hash = client.Assert(assertion);
    if (!hash) {
      std::fprintf(stderr, "devserver_seed: %s\n", hash.error().text().c_str());
      return 1;
    }
    std::printf("%s\n", hash->c_str());
  }
  return 0;
}
