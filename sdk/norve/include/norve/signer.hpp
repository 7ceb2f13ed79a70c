// The agent's identity: an Ed25519 key pair. Its public key in hex is the agent id.
//
// Example:
//
//   auto signer = norve::GenerateSigner();
//   if (!signer) return fail(signer.error().text());
//   std::string agent = (*signer)->PublicKey();      // 64 lowercase hex characters
//   std::string seed = (*signer)->Seed();            // keep it secret; rebuild with:
//   auto again = norve::SignerFromSeed(seed);        // the same agent id
//
// Key files keep one agent's identity across runs, the way ssh keeps its keys. An agent that
// needs one key, made on its first run, asks for it in one line:
//
//   auto key = norve::LoadOrCreateSigner("agent.key");  // made (0600) on the first run only
//   if (!key) return fail(key.error().text());
//
// or does the two steps itself:
//
//   if (auto ok = norve::SaveSigner(**signer, "agent.key"); !ok) fail(ok.error().text());
//   auto same = norve::LoadSigner("agent.key");      // refused unless only the owner can read it
//
// Signing an assertion offline, with no server involved (`Client::Assert` takes the same step
// before it posts):
//
//   auto signedAssertion = norve::SignAssertion(**signer, assertion);
//   if (!signedAssertion) return fail(signedAssertion.error().text());
//   auto body = norve::ToJSON(*signedAssertion);   // exactly what Assert would post
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "norve/assertion.hpp"
#include "norve/export.hpp"
#include "norve/result.hpp"
#include "norve/types.hpp"

NORVE_API_BEGIN
namespace norve {

/// An Ed25519 key pair, immutable once made and safe to share between threads. The key memory is
/// wiped when the signer is destroyed; the private key is never part of any text but `Seed()`.
class Signer {
 public:
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer();

  /// The public key as 64 lowercase hex characters: the agent id.
  std::string PublicKey() const;
  /// The public key's 32 bytes.
  std::array<std::uint8_t, 32> PublicKeyBytes() const;
  /// The 32-byte private seed as 64 lowercase hex characters. The caller owns this copy of the
  /// secret: keep it out of logs.
  std::string Seed() const;
  /// The pure Ed25519 signature of `message` (no pre-hashing), as 128 lowercase hex characters.
  std::string Sign(std::span<const std::uint8_t> message) const;
  /// A signature entry for `message`: agent id, `Sign(message)` and the current time in seconds.
  SignatureEntry CreateSignature(std::span<const std::uint8_t> message) const;

 private:
  explicit Signer(const std::uint8_t (&seed)[32]);
  friend Result<std::shared_ptr<const Signer>> GenerateSigner();
  friend Result<std::shared_ptr<const Signer>> SignerFromSeed(std::string_view seedHex);
  friend Result<void> SaveSigner(const Signer& signer, const std::filesystem::path& path);
  friend Result<std::shared_ptr<const Signer>> LoadSigner(const std::filesystem::path& path);
  friend Result<std::shared_ptr<const Signer>> LoadOrCreateSigner(const std::filesystem::path& path,
                                                                  bool* created);

  std::uint8_t privateKey[64];  // seed followed by public key
  std::uint8_t publicKey[32];
};

/// A fresh key pair from the system's secure random source.
/// Fails with "norve: failed to generate keypair: ..." when the source is unavailable.
Result<std::shared_ptr<const Signer>> GenerateSigner();

/// Rebuilds a signer from the 64 hex characters of `Signer::Seed()`.
/// Fails with "norve: invalid seed: ..." for anything else.
Result<std::shared_ptr<const Signer>> SignerFromSeed(std::string_view seedHex);

/// Writes the signer's seed as 64 lowercase hex characters and a line break to a new file at
/// `path`, created with mode 0600 (owner read and write only). Never overwrites: fails with
/// "norve: key file exists: PATH" when anything is already there, a link included. The file
/// appears whole or not at all (written beside it, then linked into place), so a reader never
/// sees half a key, and a failed write leaves no file.
Result<void> SaveSigner(const Signer& signer, const std::filesystem::path& path);

/// Reads a key file written by `SaveSigner`: exactly 64 hex characters, optionally followed by one
/// "\n" or "\r\n". Refuses a file that group or others may read or write, as ssh does:
/// "norve: key file PATH is accessible by others (mode 0644); chmod 600 PATH". Every failure names
/// the file and what is wrong with it, never the file's content.
Result<std::shared_ptr<const Signer>> LoadSigner(const std::filesystem::path& path);

/// The agent's key kept at `path`: when nothing is there, a fresh signer saved there by
/// `SaveSigner`'s rules (mode 0600, never overwriting); otherwise what is there, read by
/// `LoadSigner`'s rules (so a file others may read, or anything but a key file, is refused, never
/// replaced). When several processes start at once, the first file made wins and every one of
/// them gets its key. `*created`, when given, tells whether this call made the file. The folder
/// must exist already.
///
///   bool created = false;
///   auto signer = norve::LoadOrCreateSigner("agent.key", &created);
///   if (!signer) return fail(signer.error().text());
///   std::printf("agent %s%s\n", (*signer)->PublicKey().c_str(), created ? " (new)" : "");
Result<std::shared_ptr<const Signer>> LoadOrCreateSigner(const std::filesystem::path& path,
                                                         bool* created = nullptr);

/// The canonical message of `assertion`: the 32 bytes that its signatures cover, the BLAKE2b-256
/// digest of subject, predicate, the object's JSON, the confidence's JSON and the source hash's
/// bytes, separated by zero bytes. Fails when the object or confidence cannot be written as JSON
/// or the source hash is not hex.
Result<std::array<std::uint8_t, 32>> CanonicalMessage(const Assertion& assertion);

/// The step that `Client::Assert` takes before it posts: runs `Validate` on `assertion`, signs its
/// canonical message with `signer` and returns the assertion carrying exactly that one signature
/// entry (any entries it came with are dropped).
///
/// Fails with the `ValidationError` itself when a rule is broken (code `Validation`), or with
/// "norve: failed to sign assertion: norve: failed to serialize confidence: ..." (or "...
/// serialize object: ...") when the confidence is NaN or the object cannot be written as JSON
/// (code `InvalidArgument`).
///
///   auto a = norve::SignAssertion(*signer, norve::NewAssertion("Semaglutide", "muscle_effect")
///                                              .WithText("no_effect")
///                                              .WithSourceHash(std::string(64, '3'))
///                                              .Build());
///   if (a) assert(norve::VerifySignature(*a, a->Signatures.front()));
Result<Assertion> SignAssertion(const Signer& signer, Assertion assertion);

/// Checks that `entry` is a valid signature by `entry.AgentID` over the canonical message of
/// `assertion`. Fails with "norve: invalid signature" unless it verifies (or with the error of
/// computing the canonical message).
///
/// \code{.cpp}
///   for (const auto& entry : received.Signatures) {
///     if (!norve::VerifySignature(received, entry)) reject();
///   }
/// \endcode
Result<void> VerifySignature(const Assertion& assertion, const SignatureEntry& entry);

/// The same check over a canonical message already computed with `CanonicalMessage`, for callers
/// that need the message for more than one check.
Result<void> VerifySignature(std::span<const std::uint8_t, 32> message,
                             const SignatureEntry& entry);

}  // namespace norve
NORVE_API_END
