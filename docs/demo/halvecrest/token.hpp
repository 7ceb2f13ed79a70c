// Checks of HMAC-signed JSON Web Tokens in compact form ("header.claims.signature", each part
// unpadded base64url). Only the HS256/HS384/HS512 family is understood; anything else is refused.
//
//   halvecrest::Secret key("k3y");
//   bool ok = halvecrest::CheckToken(text, halvecrest::kAllHmac, key, std::time(nullptr));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvecrest {

// Key bytes held for the life of the process, on pages of their own that are left out of core
// dumps; the memory is wiped when the key is destroyed. Throws std::bad_alloc when no pages can
// be had.
class Secret {
 public:
  explicit Secret(std::string_view bytes);
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  const unsigned char* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  // False when the kernel would not keep the pages out of core dumps.
  bool KeptFromDumps() const { return kept_from_dumps_; }
  // Different for every key made in this process, so that state derived from a key is never
  // taken for another's.
  std::uint64_t Id() const { return id_; }

 private:
  std::uint64_t id_;
  unsigned char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool kept_from_dumps_ = false;
};

enum class Alg : unsigned { kHS256 = 1, kHS384 = 2, kHS512 = 4 };

// A set of accepted algorithms, as a bit mask of Alg values.
struct AlgSet {
  unsigned bits = 0;
  constexpr bool Has(Alg a) const { return (bits & static_cast<unsigned>(a)) != 0; }
};
inline constexpr AlgSet kOnlyHS256{static_cast<unsigned>(Alg::kHS256)};
inline constexpr AlgSet kAllHmac{7};

// Strict unpadded base64url: refuses "=", characters outside the alphabet, a length of 4n+1 and
// non-zero leftover bits, so each byte string has exactly one accepted text.
std::optional<std::string> DecodeBase64Url(std::string_view text);

// True when the token is well formed, names an algorithm in `allowed`, carries the right HMAC and
// its "exp"/"nbf" claims hold at `now` (seconds since the Unix epoch).
bool CheckToken(std::string_view token, AlgSet allowed, const Secret& key, std::int64_t now);

}  // namespace halvecrest
