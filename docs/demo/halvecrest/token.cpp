#include "token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <cmath>
#include <nlohmann/json.hpp>

namespace halvecrest {

Secret::Secret(std::string_view bytes) : size_(bytes.size()) {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mapped_ = (std::max<std::size_t>(size_, 1) + page - 1) / page * page;
  void* memory = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  kept_from_dumps_ = ::madvise(memory, mapped_, MADV_DONTDUMP) == 0;
  bytes_ = static_cast<unsigned char*>(memory);
  if (size_ != 0) std::memcpy(bytes_, bytes.data(), size_);
}

Secret::~Secret() {
  OPENSSL_cleanse(bytes_, mapped_);
  ::munmap(bytes_, mapped_);
}

namespace {

// Maps a base64url character to its 6-bit value, or -1.
constexpr std::array<signed char, 256> kDecodeTable = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return t;
}();

std::optional<nlohmann::json> DecodeObject(std::string_view part) {
  auto bytes = DecodeBase64Url(part);
  if (!bytes) return std::nullopt;
  auto value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // also covers a parse failure (discarded)
  return value;
}

const EVP_MD* DigestFor(const nlohmann::json& header, AlgSet allowed) {
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return nullptr;
  const auto& name = alg->get_ref<const std::string&>();
  if (name == "HS256" && allowed.Has(Alg::kHS256)) return EVP_sha256();
  if (name == "HS384" && allowed.Has(Alg::kHS384)) return EVP_sha384();
  if (name == "HS512" && allowed.Has(Alg::kHS512)) return EVP_sha512();
  return nullptr;
}

bool SignatureMatches(std::string_view signed_part, std::string_view signature, const EVP_MD* md,
                      const Secret& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  if (HMAC(md, key.size() ? key.data() : &kEmpty, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
           &mac_len) == nullptr) {
    return false;
  }
  // The length is public (fixed by the algorithm); only the content comparison must not leak.
  bool same = signature.size() == mac_len && CRYPTO_memcmp(signature.data(), mac, mac_len) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  return same;
}

enum class TimeRule { kBefore, kNotBefore };

// null and the number zero count as absent; any other value must be a finite number. A
// fraction such as 0.5 is not zero: it is checked, and truncates to 0.
bool TimeClaimHolds(const nlohmann::json& claims, const char* name, TimeRule rule,
                    std::int64_t now) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  double value = it->get<double>();
  if (!std::isfinite(value)) return false;
  if (value == 0) return true;
  double whole = std::trunc(value);  // the fraction of a second is dropped
  double current = static_cast<double>(now);
  return rule == TimeRule::kBefore ? current < whole : current >= whole;
}

}  // namespace

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = kDecodeTable[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool CheckToken(std::string_view token, AlgSet allowed, const Secret& key, std::int64_t now) {
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return false;
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view header_part = token.substr(0, dot1);
  std::string_view claims_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signature_part = token.substr(dot2 + 1);

  auto header = DecodeObject(header_part);
  if (!header) return false;
  auto claims = DecodeObject(claims_part);
  if (!claims) return false;
  const EVP_MD* md = DigestFor(*header, allowed);
  if (md == nullptr) return false;
  auto signature = DecodeBase64Url(signature_part);
  if (!signature) return false;
  if (!SignatureMatches(token.substr(0, dot2), *signature, md, key)) return false;

  return TimeClaimHolds(*claims, "exp", TimeRule::kBefore, now) &&
         TimeClaimHolds(*claims, "nbf", TimeRule::kNotBefore, now);
}

}  // namespace halvecrest
