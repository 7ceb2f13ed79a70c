/*
 * Uses the library through its installed-style header to make a signer, client and valid
 * assertion, without sending anything; exits 0 on success.
 */
#include <norve/norve.hpp>

#include <cstdio>

int main() {
  auto signer = norve::GenerateSigner();
  if (!signer) return 1;
  norve::Client client = norve::NewClient("http://127.0.0.1:1", *signer);
  auto a = norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, 'a')).Build();
  if (!a.Validate()) return 1;
  std::printf("%zu\n", (*signer)->PublicKey().size());
  return (*signer)->PublicKey().size() == 64 ? 0 : 1;
}
