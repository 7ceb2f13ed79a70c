#include "token.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace halvecrest {
namespace {

using test::Base64Url;
using test::MintToken;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kKey = "correct horse battery staple";
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

TEST(DecodeBase64Url, AcceptsOnlyCanonicalUnpaddedText) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_8", "\xfb\xff"},
      {"Zg==", std::nullopt},
      {"Z", std::nullopt},
      {"Zh", std::nullopt},
      {"Zm9=", std::nullopt},
      {"+/8", std::nullopt},
      {"Zm 9", std::nullopt},
      {"Zm9v\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Url(c.text), c.bytes) << c.text;
}

// The HS256 example of RFC 7515, appendix A.1: an independent check of the HMAC and of the
// strictly-before rule of "exp" (1300819380).
TEST(CheckToken, RfcExampleAndItsExpiry) {
  const std::string key = *DecodeBase64Url(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  Secret secret(key);
  EXPECT_TRUE(CheckToken(token, kOnlyHS256, secret, 1300819379));
  EXPECT_FALSE(CheckToken(token, kOnlyHS256, secret, 1300819380));
  Secret other("not the key");
  EXPECT_FALSE(CheckToken(token, kOnlyHS256, other, 1300819379));
}

// A token checked again (from the thread's memory of tokens whose signature matched) gets the
// answer a first check would give at that moment, for that endpoint's set and that key.
TEST(CheckToken, ATokenSeenBeforeGetsTheAnswerItWouldGetAnew) {
  constexpr std::int64_t kT = 2'000'000'000;
  Secret key("repeat-key");
  const std::string timed = test::MintToken(
      R"({"alg":"HS384"})", R"({"nbf":)" + std::to_string(kT - 10) + R"(,"exp":)" +
      std::to_string(kT) + "}", "repeat-key", "HS384");
  struct Step {
    AlgSet allowed;
    std::int64_t now;
    bool accepted;
  } steps[] = {
      {kAllHmac, kT - 20, false},  // not yet valid: the signature matched all the same
      {kAllHmac, kT - 10, true},
      {kOnlyHS256, kT - 5, false},
      {kAllHmac, kT - 1, true},
      {kAllHmac, kT, false},
      {kAllHmac, kT - 1, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now - kT);
    EXPECT_EQ(CheckToken(timed, step.allowed, key, step.now), step.accepted);
  }
  // The same text with one signature character changed, the same bytes as another key.
  std::string tampered = timed;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(CheckToken(tampered, kAllHmac, key, kT - 1));
  Secret other("other-key");
  EXPECT_FALSE(CheckToken(timed, kAllHmac, other, kT - 1));
  Secret same_bytes("repeat-key");
  EXPECT_TRUE(CheckToken(timed, kAllHmac, same_bytes, kT - 1));
  // More tokens than are remembered, each checked twice, in two rounds.
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(test::MintToken(R"({"alg":"HS256"})", "{\"n\":" + std::to_string(i) + "}",
                                   i % 3 == 0 ? "wrong" : "repeat-key"));
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(CheckToken(many[i], kOnlyHS256, key, kT), i % 3 != 0) << i;
      EXPECT_EQ(CheckToken(many[i], kOnlyHS256, key, kT), i % 3 != 0) << i;
    }
  }
}

TEST(CheckToken, AlgorithmSets) {
  struct Case {
    std::string_view header;
    std::string_view mac;
    bool all_hmac;
    bool only_hs256;
  } cases[] = {
      {kHS256, "HS256", true, true},
      {R"({"alg":"HS384"})", "HS384", true, false},
      {R"({"alg":"HS512"})", "HS512", true, false},
      {R"({"alg":"HS256"})", "HS512", false, false},  // header and MAC disagree
      {R"({"alg":"hs256"})", "HS256", false, false},
      {R"({"alg":"RS256"})", "HS256", false, false},
      {R"({"alg":"none"})", "HS256", false, false},
      {R"({"alg":256})", "HS256", false, false},
      {R"({"alg":null})", "HS256", false, false},
      {R"({"typ":"JWT"})", "HS256", false, false},
      {R"({"alg":"HS512","alg":"HS256"})", "HS256", true, true},  // the last duplicate counts
  };
  Secret key(kKey);
  for (const auto& c : cases) {
    std::string token = MintToken(c.header, R"({"sub":"x"})", kKey, c.mac);
    EXPECT_EQ(CheckToken(token, kAllHmac, key, kNow), c.all_hmac) << c.header << " " << c.mac;
    EXPECT_EQ(CheckToken(token, kOnlyHS256, key, kNow), c.only_hs256) << c.header << " " << c.mac;
  }
}

TEST(CheckToken, RefusesMalformedTokens) {
  const std::string good = MintToken(kHS256, R"({"sub":"x"})", kKey);
  const std::string h = Base64Url(kHS256), c = Base64Url(R"({"sub":"x"})");
  const std::string sig = good.substr(good.rfind('.') + 1);
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      "",
      "Bearer " + good,
      good + ".",
      h + "." + c,
      h + "." + c + "." + sig + "." + sig,
      flipped,
      h + "." + c + "." + sig + "=",                            // padded signature
      h + "=." + c + "." + sig,                                 // padded header
      Base64Url(R"({"alg":"none"})") + "." + c + ".",           // unsigned
      MintToken("[\"HS256\"]", R"({"sub":"x"})", kKey),         // header not an object
      MintToken("{\"alg\":\"HS256\"", R"({"sub":"x"})", kKey),  // header not JSON
      MintToken(std::string("{\"alg\":\"HS256\"}\0{\"alg\":\"none\"}", 30), R"({"sub":"x"})",
                kKey),                  // a zero byte after the header
      MintToken(kHS256, "null", kKey),  // claims not an object
      MintToken(kHS256, "[1]", kKey),
      MintToken(kHS256, "eyJ", kKey),
      MintToken(kHS256, R"({"sub":"x"})", "other key"),
  };
  Secret key(kKey);
  ASSERT_TRUE(CheckToken(good, kAllHmac, key, kNow));
  for (const auto& token : cases) EXPECT_FALSE(CheckToken(token, kAllHmac, key, kNow)) << token;
}

TEST(CheckToken, TimeClaims) {
  struct Case {
    std::string claims;
    bool accepted;
  } cases[] = {
      {"{}", true},
      {R"({"exp":1699999999})", false},
      {R"({"exp":1700000000})", false},  // the current second is already too late
      {R"({"exp":1700000001})", true},
      {R"({"exp":1700000000.9})", false},  // fraction dropped
      {R"({"exp":1700000001.5})", true},
      {R"({"exp":0})", true},
      {R"({"exp":0.0})", true},
      {R"({"exp":-5})", false},
      {R"({"exp":"1800000000"})", false},
      {R"({"exp":null})", true},  // null counts as absent
      {R"({"nbf":null})", true},
      {R"({"exp":0.5})", false},  // not zero: checked, and truncates to 0
      {R"({"nbf":0.5})", true},
      {R"({"exp":-0.0})", true},
      {R"({"exp":18446744073709551615})", true},
      {R"({"exp":18446744073709551616})", true},
      {R"({"exp":-9223372036854775809})", false},
      {R"({"nbf":-1e300})", true},
      {R"({"nbf":1e300})", false},
      {R"({"exp":true})", false},
      {R"({"exp":1e300})", true},
      {R"({"nbf":1700000000})", true},
      {R"({"nbf":1700000001})", false},
      {R"({"nbf":1700000000.7})", true},
      {R"({"nbf":1699999999})", true},
      {R"({"nbf":0})", true},
      {R"({"nbf":"0"})", false},
      {R"({"exp":1700000100,"nbf":1700000200})", false},
      {R"({"iat":1800000000,"aud":5,"iss":[],"sub":{}})", true},  // not checked
  };
  Secret key(kKey);
  for (const auto& c : cases) {
    EXPECT_EQ(CheckToken(MintToken(kHS256, c.claims, kKey), kAllHmac, key, kNow), c.accepted)
        << c.claims;
  }
}

// The claims are read by a quick reader where it is sure to agree with the general one, and by
// the general one otherwise; either way the same texts must pass and fail. JSON that readers are
// known to treat differently: escapes, surrogates, bad UTF-8, odd numbers, nesting, trailers.
TEST(CheckToken, ClaimsJsonEdges) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  struct Case {
    std::string claims;
    bool accepted;
  } cases[] = {
      {R"({"exp":1600000000,"exp":1800000000})", true},  // the last duplicate counts
      {R"({"exp":1800000000,"exp":1600000000})", false},
      {R"({"exp":1800000000,"exp":null})", true},
      {R"({"exp":1.8e9})", true},
      {R"({"exp":1E+9})", false},
      {R"({"exp":-0})", true},
      {R"({"exp":100000000000000000000000})", true},
      {R"({"exp":-100000000000000000000000})", false},
      {R"({"exp":1e400})", false},  // out of range: not JSON a reader can hold
      {R"({"sub":1e-400})", true},
      {R"({"exp":[]})", false},
      {R"({"exp":{}})", false},
      {R"({"nbf":false})", false},
      {R"({"e\u0078p":1600000000})", false},  // an escaped name is the same name
      {R"({"exp ":1600000000,"Exp":1600000000})", true},
      {R"({"sub":"\ud800"})", false},  // lone surrogates
      {R"({"sub":"\udc00"})", false},
      {R"({"sub":"\ud800\u0041"})", false},
      {R"({"sub":"\ud83d\ude00"})", true},
      {R"({"sub":"a\u0000b"})", true},
      {R"({"sub":"\/\b\f\n\r\t\"\\"})", true},
      {R"({"sub":"\x"})", false},
      {R"({"sub":"\u12"})", false},
      {"{\"sub\":\"\x01\"}", false},  // a raw control character
      {"{\"sub\":\"\x7f\"}", true},
      {"{\"sub\":\"\xc3\xa9\"}", true},
      {"{\"sub\":\"\xff\"}", false},
      {"{\"sub\":\"\xc0\xaf\"}", false},          // overlong
      {"{\"sub\":\"\xed\xa0\x80\"}", false},      // a surrogate in UTF-8
      {"{\"sub\":\"\xf4\x90\x80\x80\"}", false},  // past U+10FFFF
      {"\xef\xbb\xbf{}", true},                   // a byte order mark
      {"\xef\xbb{}", false},
      {"\t{\n\"exp\"\r:1800000000 }\n", true},
      {"\f{}", false},
      {"{}x", false},
      {"{}{}", false},
      // A raw zero byte is not JSON anywhere: neither a trailer after the object nor a way to
      // hide a second object from the reader.
      {std::string("{}\0", 3), false},
      {std::string("{\"exp\":1800000000}\0{\"exp\":1}", 28), false},
      {std::string("{\"exp\":1600000000}\0{\"exp\":1800000000}", 37), false},
      {std::string("{\"sub\":\"a\0b\"}", 13), false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":+1})", false},
      {R"({"a":1e})", false},
      {R"({"a":-})", false},
      {R"({"a":-0.0e-0})", true},
      {R"({"a":nul})", false},
      {R"({"a":truex})", false},
      {R"({"a":NaN})", false},
      {R"({"a":1,})", false},
      {R"({,})", false},
      {R"({"a"})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a":[1,2,{"exp":1600000000}]})", true},  // only top-level members count
      {"{\"a\":" + deep + "}", true},
      {"[]", false},
      {"7", false},
      {"\"x\"", false},
      {"", false},
      {"   ", false},
  };
  Secret key(kKey);
  for (const auto& c : cases) {
    EXPECT_EQ(CheckToken(MintToken(kHS256, c.claims, kKey), kAllHmac, key, kNow), c.accepted)
        << c.claims;
  }
}

}  // namespace
}  // namespace halvecrest
