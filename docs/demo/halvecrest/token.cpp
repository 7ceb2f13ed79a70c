#include "token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <sys/mman.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>

namespace halvecrest {
namespace {

std::uint64_t NextKeyId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace

Secret::Secret(std::string_view bytes) : id_(NextKeyId()), size_(bytes.size()) {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mapped_ = (std::max<std::size_t>(size_, 1) + page - 1) / page * page;
  void* memory =
      ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

// Decodes strict unpadded base64url into `out`, replacing what it held. Four characters at a
// time: a negative table entry marks a character outside the alphabet, and stays negative when
// or-ed with the others.
bool DecodeBase64UrlInto(std::string_view text, std::string& out) {
  out.clear();
  std::size_t tail = text.size() % 4;
  if (tail == 1) return false;
  out.resize(text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
  char* to = out.data();
  auto at = [in](std::size_t i) { return static_cast<int>(kDecodeTable[in[i]]); };
  std::size_t full = text.size() - tail;
  for (std::size_t i = 0; i < full; i += 4, to += 3) {
    int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    if ((a | b | c | d) < 0) return false;
    auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    to[0] = static_cast<char>(n >> 16);
    to[1] = static_cast<char>(n >> 8);
    to[2] = static_cast<char>(n);
  }
  if (tail == 0) return true;
  // Two characters carry one byte and four spare bits, three carry two bytes and two spare bits;
  // spare bits must be zero.
  int a = at(full), b = at(full + 1), c = tail == 3 ? at(full + 2) : 0;
  if ((a | b | c) < 0) return false;
  auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
  to[0] = static_cast<char>(n >> 16);
  if (tail == 3) to[1] = static_cast<char>(n >> 8);
  return (n & (tail == 2 ? 0xFFFFu : 0xFFu)) == 0;
}

// A top-level member of a JSON object as the token rules read it.
struct Member {
  enum Kind { kAbsent, kNull, kNumber, kText, kOther } kind = kAbsent;
  double number = 0;
  std::string text;
};

// Reads a JSON text that must be an object, keeping only the top-level members named in
// `names`. A name given twice takes its last value, as when the object is read whole. Nothing
// else is stored, so a small object costs no allocation.
class TopLevelMembers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TopLevelMembers(std::string_view first, std::string_view second) : names_{first, second} {}
  const Member& operator[](int i) const { return members_[i]; }
  bool IsObject() const { return is_object_; }

  bool null() override { return Value(Member::kNull); }
  bool boolean(bool) override { return Value(Member::kOther); }
  bool number_integer(number_integer_t v) override {
    return Value(Member::kNumber, static_cast<double>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Value(Member::kNumber, static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return Value(Member::kNumber, v);
  }
  bool string(string_t& v) override { return Value(Member::kText, 0, &v); }
  bool binary(binary_t&) override { return Value(Member::kOther); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object_ = true;
    Value(Member::kOther);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) current_ = name == names_[0] ? 0 : name == names_[1] ? 1 : -1;
    return true;
  }
  bool end_object() override { return --depth_ >= 0; }
  bool start_array(std::size_t) override {
    Value(Member::kOther);
    ++depth_;
    return true;
  }
  bool end_array() override { return --depth_ >= 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Value(Member::Kind kind, double number = 0, const std::string* text = nullptr) {
    if (depth_ == 1 && current_ >= 0) {
      Member& m = members_[current_];
      m.kind = kind;
      m.number = number;
      m.text = text != nullptr ? *text : std::string();
    }
    return true;
  }

  std::string_view names_[2];
  Member members_[2];
  int depth_ = 0;
  int current_ = -1;
  bool is_object_ = false;
};

// A raw zero byte is never valid JSON (inside a string it must be escaped), but nlohmann's reader
// takes it for the end of the text, so "{}\0junk" would read as "{}". Such a text is refused here,
// before either reader sees it.
bool HoldsZeroByte(std::string_view json) {
  return json.find('\0') != std::string_view::npos;
}

bool ReadObject(std::string_view part, std::string& scratch, TopLevelMembers& members) {
  if (!DecodeBase64UrlInto(part, scratch) || HoldsZeroByte(scratch)) return false;
  return nlohmann::json::sax_parse(scratch, &members) && members.IsObject();
}

// The claims' "exp" and "nbf", read by simdjson, which costs a fraction of the reader above, but
// only where both readers are known to agree: a whole object, without \u escapes (the readers
// differ on lone surrogates) and with "exp"/"nbf" absent, null, text, another non-number or an
// integer (a number with a fraction or exponent might round differently). Anything else,
// refusals included, is left to the reader above, so the answer is always the one it gives.
// `json` must be followed by simdjson::SIMDJSON_PADDING bytes of the same buffer.
bool ReadTimeClaimsQuickly(std::string_view json, Member (&claims)[2]) {
  if (json.find("\\u") != std::string_view::npos) return false;
  thread_local simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(json.data(), json.size(), false).get_object().get(object) != simdjson::SUCCESS) {
    return false;
  }
  Member found[2];
  for (auto field : object) {
    int i = field.key == "exp" ? 0 : field.key == "nbf" ? 1 : -1;
    if (i < 0) continue;
    Member& m = found[i];  // a name given twice takes its last value
    m = Member{};
    switch (field.value.type()) {
      case simdjson::dom::element_type::NULL_VALUE:
        m.kind = Member::kNull;
        break;
      case simdjson::dom::element_type::INT64:
        m.kind = Member::kNumber;
        m.number = static_cast<double>(std::int64_t(field.value));
        break;
      case simdjson::dom::element_type::UINT64:
        m.kind = Member::kNumber;
        m.number = static_cast<double>(std::uint64_t(field.value));
        break;
      case simdjson::dom::element_type::DOUBLE:
        return false;
      case simdjson::dom::element_type::STRING:
        m.kind = Member::kText;  // any text refuses the token; its content is not needed
        break;
      default:
        m.kind = Member::kOther;
        break;
    }
  }
  claims[0] = std::move(found[0]);
  claims[1] = std::move(found[1]);
  return true;
}

// Decodes the claims part and reads its "exp" and "nbf" into `claims`; false when the part is
// not base64url of a JSON object.
bool ReadTimeClaims(std::string_view part, std::string& scratch, Member (&claims)[2]) {
  if (!DecodeBase64UrlInto(part, scratch) || HoldsZeroByte(scratch)) return false;
  std::string_view json(scratch.data(), scratch.size());
  scratch.resize(json.size() + simdjson::SIMDJSON_PADDING);  // capacity is kept: no allocation
  json = std::string_view(scratch.data(), json.size());
  if (ReadTimeClaimsQuickly(json, claims)) return true;
  TopLevelMembers members("exp", "nbf");
  if (!nlohmann::json::sax_parse(json.begin(), json.end(), &members) || !members.IsObject()) {
    return false;
  }
  claims[0] = members[0];
  claims[1] = members[1];
  return true;
}

// Headers as common signers write them, in their encoded form, with what the reader above makes
// of them. Nearly every token carries one of these, and comparing its text is far cheaper than
// decoding and reading it; any other header is read in full.
class KnownHeaders {
 public:
  static const KnownHeaders& Get() {
    static const KnownHeaders known;
    return known;
  }
  // The header's "alg" as the reader gives it, or nullptr when `part` is not one of these.
  const Member* Find(std::string_view part) const {
    for (const Entry& e : entries_) {
      if (e.part == part) return &e.alg;
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::string part;
    Member alg;
  };
  KnownHeaders() {
    for (const char* alg : {"HS256", "HS384", "HS512"}) {
      const std::string quoted = std::string("\"") + alg + "\"";
      for (const std::string& json :
           {R"({"alg":)" + quoted + R"(,"typ":"JWT"})", R"({"typ":"JWT","alg":)" + quoted + "}",
            R"({"alg":)" + quoted + "}"}) {
        Entry e{EncodeBase64Url(json), {}};
        // Read by the same code as any other header, so a match answers exactly as reading would.
        std::string scratch;
        TopLevelMembers header("alg", "");
        if (ReadObject(e.part, scratch, header)) {
          e.alg = header[0];
          entries_.push_back(std::move(e));
        }
      }
    }
  }
  static std::string EncodeBase64Url(std::string_view bytes) {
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
  std::vector<Entry> entries_;
};

// The digest named by the header's "alg", when it is text naming one of `allowed`.
int AlgIndexFor(const Member& alg, AlgSet allowed) {
  if (alg.kind != Member::kText) return -1;
  if (alg.text == "HS256" && allowed.Has(Alg::kHS256)) return 0;
  if (alg.text == "HS384" && allowed.Has(Alg::kHS384)) return 1;
  if (alg.text == "HS512" && allowed.Has(Alg::kHS512)) return 2;
  return -1;
}

// One keyed HMAC context per digest and thread, reset for each token instead of made anew: a
// context made from scratch costs more than the HMAC itself. Freed, and wiped by OpenSSL, when
// the thread ends or another key comes.
class MacContexts {
 public:
  ~MacContexts() { Clear(); }
  EVP_MAC_CTX* For(int alg, const Secret& key) {
    static constexpr const char* kDigests[] = {"SHA256", "SHA384", "SHA512"};
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return nullptr;
    if (key_id_ != key.Id()) {
      Clear();
      key_id_ = key.Id();
    }
    EVP_MAC_CTX*& ctx = contexts_[alg];
    if (ctx != nullptr) return EVP_MAC_init(ctx, nullptr, 0, nullptr) ? ctx : nullptr;
    ctx = EVP_MAC_CTX_new(hmac);
    if (ctx == nullptr) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(kDigests[alg]), 0),
        OSSL_PARAM_construct_end()};
    // HMAC wants a non-null key pointer even for an empty key.
    static const unsigned char kEmpty = 0;
    if (!EVP_MAC_init(ctx, key.size() ? key.data() : &kEmpty, key.size(), params)) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }

 private:
  void Clear() {
    for (EVP_MAC_CTX*& ctx : contexts_) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  std::uint64_t key_id_ = 0;
  EVP_MAC_CTX* contexts_[3] = {};
};

bool SignatureMatches(std::string_view signed_part, std::string_view signature, int alg,
                      const Secret& key) {
  thread_local MacContexts contexts;
  EVP_MAC_CTX* ctx = contexts.For(alg, key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  if (ctx == nullptr ||
      !EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(signed_part.data()),
                      signed_part.size()) ||
      !EVP_MAC_final(ctx, mac, &mac_len, sizeof mac)) {
    return false;
  }
  // The length is public (fixed by the algorithm); only the content comparison must not leak.
  bool same = signature.size() == mac_len && CRYPTO_memcmp(signature.data(), mac, mac_len) == 0;
  OPENSSL_cleanse(mac, mac_len);  // only these bytes were written
  return same;
}

enum class TimeRule { kBefore, kNotBefore };

// null and the number zero count as absent; any other value must be a finite number. A
// fraction such as 0.5 is not zero: it is checked, and truncates to 0.
bool TimeClaimHolds(const Member& claim, TimeRule rule, std::int64_t now) {
  if (claim.kind == Member::kAbsent || claim.kind == Member::kNull) return true;
  if (claim.kind != Member::kNumber) return false;
  double value = claim.number;
  if (!std::isfinite(value)) return false;
  if (value == 0) return true;
  double whole = std::trunc(value);  // the fraction of a second is dropped
  double current = static_cast<double>(now);
  return rule == TimeRule::kBefore ? current < whole : current >= whole;
}

// Tokens this thread has seen carry the right signature lately, with what reading them found, so
// that a token sent again (a client's session token, as a rule) is not decoded, read and signed
// again: only the endpoint's algorithm set and the time claims are judged anew, which is all that
// can differ for the same text under the same key. Looked up by the whole text, compared in
// constant time; a token that was refused is never kept. Entries are wiped when replaced and when
// the thread ends, since a token is a credential.
class VerifiedTokens {
 public:
  struct Entry {
    std::string token;
    std::uint64_t key_id = 0;  // 0: empty
    int alg = -1;
    Member claims[2];
  };
  VerifiedTokens() = default;
  VerifiedTokens(const VerifiedTokens&) = delete;
  VerifiedTokens& operator=(const VerifiedTokens&) = delete;
  ~VerifiedTokens() {
    for (Entry& e : slots_) OPENSSL_cleanse(e.token.data(), e.token.capacity());
  }

  const Entry* Find(std::string_view token, std::uint64_t key_id) const {
    const Entry& e = slots_[SlotOf(token)];
    if (e.key_id != key_id || e.token.size() != token.size()) return nullptr;
    return CRYPTO_memcmp(e.token.data(), token.data(), token.size()) == 0 ? &e : nullptr;
  }

  void Keep(std::string_view token, std::uint64_t key_id, int alg, const Member (&claims)[2]) {
    if (token.size() > kMaxToken) return;
    Entry& e = slots_[SlotOf(token)];
    // The buffer is made once at its full size, so replacing a token never leaves a copy behind.
    if (e.token.capacity() < kMaxToken) e.token.reserve(kMaxToken);
    OPENSSL_cleanse(e.token.data(), e.token.size());
    e.token.assign(token);
    e.key_id = key_id;
    e.alg = alg;
    e.claims[0] = claims[0];
    e.claims[1] = claims[1];
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMaxToken = 1024;
  static std::size_t SlotOf(std::string_view token) {
    return std::hash<std::string_view>()(token) % kSlots;
  }
  Entry slots_[kSlots];
};

constexpr Alg kAlgOfIndex[] = {Alg::kHS256, Alg::kHS384, Alg::kHS512};

bool TimeClaimsHold(const Member (&claims)[2], std::int64_t now) {
  return TimeClaimHolds(claims[0], TimeRule::kBefore, now) &&
         TimeClaimHolds(claims[1], TimeRule::kNotBefore, now);
}

}  // namespace

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  std::string out;
  if (!DecodeBase64UrlInto(text, out)) return std::nullopt;
  return out;
}

bool CheckToken(std::string_view token, AlgSet allowed, const Secret& key, std::int64_t now) {
  thread_local VerifiedTokens verified;
  if (const VerifiedTokens::Entry* seen = verified.Find(token, key.Id())) {
    return allowed.Has(kAlgOfIndex[seen->alg]) && TimeClaimsHold(seen->claims, now);
  }
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return false;
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view header_part = token.substr(0, dot1);
  std::string_view claims_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signature_part = token.substr(dot2 + 1);

  // Decoded parts go to buffers kept by the thread, so a token costs no allocation.
  thread_local std::string scratch;
  const Member* alg_member = KnownHeaders::Get().Find(header_part);
  TopLevelMembers header("alg", "crit");
  if (alg_member == nullptr) {
    if (!ReadObject(header_part, scratch, header)) return false;
    // "crit" names extensions the reader must understand (RFC 7515 section 4.1.11); none is
    // understood here, so a header carrying it is refused whatever it lists.
    if (header[1].kind != Member::kAbsent) return false;
    alg_member = &header[0];
  }
  Member claims[2];
  if (!ReadTimeClaims(claims_part, scratch, claims)) return false;
  int alg = AlgIndexFor(*alg_member, allowed);
  if (alg < 0) return false;
  if (!DecodeBase64UrlInto(signature_part, scratch)) return false;
  if (!SignatureMatches(token.substr(0, dot2), scratch, alg, key)) return false;
  verified.Keep(token, key.Id(), alg, claims);
  return TimeClaimsHold(claims, now);
}

}  // namespace halvecrest
