/*
 * Makes Ed25519 keys from 32-byte seeds, signs assertions with them and checks signatures, all
 * through libsodium. The two factories make sure libsodium is initialised, then hand out a shared,
 * const signer. Signing validates the assertion, reduces it to a 32-byte canonical digest and
 * signs that; verification computes the digest anew, so a change to the canonical form invalidates
 * earlier signatures.
 */
#include "norve/signer.hpp"

#include <sodium.h>

#include <chrono>

#include "canonical.hpp"
#include "norve/assertion.hpp"
#include "norve_common/hex.hpp"
#include "out_of_memory.hpp"
#include "sodium_ready.hpp"

namespace norve {

using detail::sodiumReady;

// Needs libsodium initialised beforehand; the factories below see to that.
Signer::Signer(const std::uint8_t (&seed)[32]) {
  crypto_sign_seed_keypair(publicKey, privateKey, seed);
}

Signer::~Signer() {
  // Unlike a plain memset of a dying object, sodium_memzero is not optimised away.
  sodium_memzero(privateKey, sizeof privateKey);
}

std::string Signer::PublicKey() const {
  return common::HexEncode(publicKey);
}

std::array<std::uint8_t, 32> Signer::PublicKeyBytes() const {
  std::array<std::uint8_t, 32> out;
  std::copy(std::begin(publicKey), std::end(publicKey), out.begin());
  return out;
}

std::string Signer::Seed() const {
  // libsodium's secret key is the seed followed by the public key, so its first 32 bytes are the
  // seed. The result is as secret as the key.
  return common::HexEncode(std::span<const std::uint8_t>(privateKey, crypto_sign_SEEDBYTES));
}

std::string Signer::Sign(std::span<const std::uint8_t> message) const {
  std::uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, message.data(), message.size(), privateKey);
  return common::HexEncode(sig);
}

SignatureEntry Signer::CreateSignature(std::span<const std::uint8_t> message) const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
  return SignatureEntry{PublicKey(), Sign(message),
                        static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds)};
}

Result<std::shared_ptr<const Signer>> GenerateSigner() {
  if (!sodiumReady()) {
    return Error::Wrap("norve: failed to generate keypair: ",
                       Error::Plain("the system's random source is unavailable"));
  }
  std::uint8_t seed[crypto_sign_SEEDBYTES];
  randombytes_buf(seed, sizeof seed);
  std::shared_ptr<const Signer> signer(new Signer(seed));
  sodium_memzero(seed, sizeof seed);
  return signer;
}

Result<std::shared_ptr<const Signer>> SignerFromSeed(std::string_view seedHex) {
  if (!sodiumReady()) {
    return Error::Wrap("norve: invalid seed: ", Error::Plain("libsodium is unavailable"));
  }
  if (seedHex.size() != 2 * crypto_sign_SEEDBYTES) {
    // Only the length is reported: the text may be a secret.
    return Error::Wrap("norve: invalid seed: ", Error::Plain("must be 64 hex characters, got " +
                                                                 std::to_string(seedHex.size()),
                                                             ErrorCode::InvalidArgument));
  }
  std::uint8_t seed[crypto_sign_SEEDBYTES];
  if (!common::HexDecodeInto(seedHex, seed)) {
    // The decode may have written part of the seed before it failed.
    sodium_memzero(seed, sizeof seed);
    return Error::Wrap("norve: invalid seed: ",
                       Error::Plain("not hex", ErrorCode::InvalidArgument));
  }
  std::shared_ptr<const Signer> signer(new Signer(seed));
  sodium_memzero(seed, sizeof seed);
  return signer;
}

Result<Assertion> SignAssertion(const Signer& signer, Assertion assertion) {
  return detail::returningOutOfMemory([&]() -> Result<Assertion> {
    if (auto ok = assertion.Validate(); !ok) return ok.error();
    auto digest = detail::canonicalAssertionMessage(assertion);
    if (!digest) return Error::Wrap("norve: failed to sign assertion: ", digest.error());
    // Replaces whatever signatures the assertion came with, so the result carries exactly one.
    assertion.Signatures.assign(1, signer.CreateSignature(*digest));
    // The lambda holds the assertion by reference, so without the move this would copy it.
    return std::move(assertion);
  });
}

Result<std::array<std::uint8_t, 32>> CanonicalMessage(const Assertion& assertion) {
  return detail::canonicalAssertionMessage(assertion);
}

Result<void> VerifySignature(std::span<const std::uint8_t, 32> message,
                             const SignatureEntry& entry) {
  std::uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sig[crypto_sign_BYTES];
  // The order matters: the verify call runs only once libsodium is ready and both buffers are
  // decoded. Malformed hex and a wrong signature give the same error.
  if (!sodiumReady() || !common::HexDecodeInto(entry.AgentID, publicKey) ||
      !common::HexDecodeInto(entry.Signature, sig) ||
      crypto_sign_verify_detached(sig, message.data(), message.size(), publicKey) != 0) {
    return Error::Plain("norve: invalid signature", ErrorCode::InvalidArgument);
  }
  return {};
}

// Checks the entry given, whether or not the assertion lists it. Success shows that the key in
// AgentID signed this content, not who holds that key.
Result<void> VerifySignature(const Assertion& assertion, const SignatureEntry& entry) {
  auto digest = detail::canonicalAssertionMessage(assertion);
  if (!digest) return digest.error();
  return VerifySignature(std::span<const std::uint8_t, 32>(*digest), entry);
}

}  // namespace norve
