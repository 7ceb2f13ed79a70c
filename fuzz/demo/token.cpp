// demo's token check on any input. The first byte picks the mode: with bit 0 set, the rest is
// "header.claims" and gets a correct HS256/HS384/HS512 signature (bits 1-2), so the claim checks
// are reached; otherwise the rest is the whole token. Checked properties:
//   - no crash or undefined behaviour for any input;
//   - a token /api/hash accepts (HS256 only) is accepted by /api/verify's wider set too;
//   - base64url decoding is canonical: a text that decodes re-encodes to the same text.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "token.hpp"

namespace {

constexpr std::string_view kKey = "fuzz key";

std::string Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string Sign(std::string_view signed_part, unsigned which) {
  const EVP_MD* md = which == 1 ? EVP_sha384() : which == 2 ? EVP_sha512() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &len);
  return Encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const halvecrest::Secret key(kKey);
  const unsigned mode = data[0];
  std::string token(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode & 1) token += "." + Sign(token, (mode >> 1) % 3);
  const std::int64_t now = 1'700'000'000;

  bool hash_ok = halvecrest::CheckToken(token, halvecrest::kOnlyHS256, key, now);
  bool verify_ok = halvecrest::CheckToken(token, halvecrest::kAllHmac, key, now);
  if (hash_ok && !verify_ok) std::abort();

  std::string_view first(token);
  first = first.substr(0, first.find('.'));
  if (auto bytes = halvecrest::DecodeBase64Url(first)) {
    if (Encode(*bytes) != first) std::abort();
  }
  return 0;
}
