#include "digest.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace norve::devserver {

std::size_t DigestHash::operator()(const Digest& d) const noexcept {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

Digest StoredHash(const Digest& canonical, const Digest& agentKey) {
  unsigned char both[64];
  std::copy(canonical.begin(), canonical.end(), both);
  std::copy(agentKey.begin(), agentKey.end(), both + 32);
  Digest out;
  crypto_generichash(out.data(), out.size(), both, sizeof both, nullptr, 0);
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');  // room for the terminator libsodium writes
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

bool HexDecode(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() != out.size() * 2) return false;
  std::size_t length = 0;
  const char* end = nullptr;
  // libsodium stops at the first byte that is not a hex digit; all of `hex` must be read.
  return sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, &end) ==
             0 &&
         length == out.size() && end == hex.data() + hex.size();
}

}  // namespace norve::devserver
