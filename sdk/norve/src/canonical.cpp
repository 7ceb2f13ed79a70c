/*
 * Hashes an assertion's fields into the digest its signatures cover, so a change to field order,
 * separators or JSON text invalidates existing signatures. Fields enter one running BLAKE2b state,
 * with the decoded source hash last. Every failure returns before the digest is finalised.
 */
#include "canonical.hpp"

#include <sodium.h>

#include "json_writer.hpp"
#include "norve_common/hex.hpp"
#include "records.hpp"
#include "sodium_ready.hpp"

namespace norve::detail {

Result<Digest> canonicalAssertionMessage(const Assertion& a) {
  if (!sodiumReady()) {
    return Error::Wrap("norve: failed to create hasher: ",
                       Error::Plain("libsodium is unavailable"));
  }
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES) != 0) {
    return Error::Wrap("norve: failed to create hasher: ",
                       Error::Plain("BLAKE2b-256 initialisation failed"));
  }
  static constexpr std::uint8_t zero = 0;
  // The zero byte marks where a field ends: subject "ab" with predicate "c" hashes as ab 0 c 0,
  // but "a" with "bc" as a 0 bc 0.
  auto feed = [&](std::string_view bytes) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
    crypto_generichash_update(&state, &zero, 1);
  };
  feed(a.Subject);
  feed(a.Predicate);

  // One buffer holds both JSON pieces; object first, confidence after it.
  std::string json;
  json.reserve(64);
  {
    JsonWriter w(json);
    write(w, a.Object);
    if (auto ok = w.finish(); !ok) {
      return Error::Wrap("norve: failed to serialize object: ", ok.error(),
                         ErrorCode::InvalidArgument);
    }
  }
  // Kept as an offset because writing the confidence may reallocate the buffer; views are taken
  // only after both writes.
  std::size_t objectLength = json.size();
  {
    JsonWriter w(json);
    w.number(a.Confidence);
    if (auto ok = w.finish(); !ok) {
      return Error::Wrap("norve: failed to serialize confidence: ", ok.error(),
                         ErrorCode::InvalidArgument);
    }
  }
  std::string_view all(json);
  feed(all.substr(0, objectLength));
  feed(all.substr(objectLength));

  auto source = common::HexDecode(a.SourceHash);
  if (!source) {
    return Error::Wrap("norve: invalid source_hash hex: ",
                       Error::Plain(common::HexProblem(a.SourceHash), ErrorCode::InvalidArgument));
  }
  // Bypasses feed(): the last field takes no closing zero byte.
  crypto_generichash_update(&state, source->data(), source->size());

  Digest digest;
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace norve::detail
