// The signer's keys and signatures, the canonical message, and signature checks.
#include <gtest/gtest.h>

#include <chrono>

#include <sodium.h>

#include <set>

#include "canonical.hpp"
#include "norve_common/hex.hpp"
#include "norve/assertion.hpp"
#include "norve/signer.hpp"

namespace {

// The span only views the caller's characters, so they must outlive it. A literal passed here
// loses its terminating zero: "message" becomes 7 bytes.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An empty string passes, so the callers check the length as well.
bool lowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Signer, Rfc8032TestVector1) {
  auto signer =
      norve::SignerFromSeed("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ((*signer)->PublicKey(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The vector's message is empty. The 64-byte signature is compared as 128 hex digits, and it can
  // be a fixed text because Ed25519 signatures are deterministic.
  EXPECT_EQ((*signer)->Sign({}),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ((*signer)->Seed(), "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // Upper-case seeds are the same key.
  auto upper =
      norve::SignerFromSeed("9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60");
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)->PublicKey(), (*signer)->PublicKey());
}

TEST(Signer, GeneratedKeysAreFreshAndSignaturesVerify) {
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto signer = norve::GenerateSigner();
    ASSERT_TRUE(signer);
    const norve::Signer& s = **signer;
    std::string id = s.PublicKey();
    EXPECT_EQ(id.size(), 64u);
    EXPECT_TRUE(lowerHex(id));
    // A set drops duplicates, so the final count of 4 proves that the four keys differ.
    ids.insert(id);

    std::string sig = s.Sign(bytes("message"));
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_TRUE(lowerHex(sig));
    EXPECT_EQ(s.Sign(bytes("message")), sig);  // deterministic
    auto raw = norve::common::HexDecode(sig);
    auto pk = s.PublicKeyBytes();
    // libsodium checks the signature directly, so the signer is not judged by the SDK's own
    // verification. The 7 is the length of "message", and 0 means the signature is valid.
    EXPECT_EQ(crypto_sign_verify_detached(raw->data(), bytes("message").data(), 7, pk.data()), 0);

    norve::SignatureEntry e = s.CreateSignature(bytes("message"));
    EXPECT_EQ(e.AgentID, id);
    EXPECT_EQ(e.Signature, sig);
    // The clock is read after signing, so the entry's time in whole seconds cannot be later than
    // this unless the clock is set back. The five seconds below leave room for a slow machine.
    auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    EXPECT_LE(e.Timestamp, now);
    EXPECT_GE(e.Timestamp + 5, now);
    // The seed alone restores the identity, which is what a saved key relies on.
    EXPECT_EQ((*norve::SignerFromSeed(s.Seed()))->PublicKey(), id);
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST(Signer, InvalidSeedsAreRefusedWithoutEchoingThem) {
  // The lengths are 0, 2, 63 and 65, all wrong, and then the right length of 64 with a last
  // character that is not hex.
  const std::string seeds[] = {"", "00", std::string(63, 'a'), std::string(65, 'a'),
                               std::string(63, 'a') + "g"};
  for (const std::string& seed : seeds) {
    auto r = norve::SignerFromSeed(seed);
    ASSERT_FALSE(r) << seed;
    // rfind with position 0 can match only at the start, so this is a prefix test; the reason that
    // follows may vary.
    EXPECT_EQ(r.error().text().rfind("norve: invalid seed: ", 0), 0u) << r.error().text();
    // An empty seed would be "found" in any text, and two digits could turn up by chance, so only
    // longer seeds can show an echo.
    if (seed.size() > 8) {
      EXPECT_EQ(r.error().text().find(seed.substr(0, 8)), std::string::npos);
    }
  }
}

// A valid, unsigned assertion, built anew on each call, so a test can change one field and compare
// against an untouched copy.
norve::Assertion sample() {
  norve::Assertion a = norve::NewAssertion("Semaglutide", "muscle_effect")
                           .WithText("no_effect")
                           .WithConfidence(0.6)
                           .WithSourceHash(std::string(64, '3'))
                           .Build();
  return a;
}

TEST(CanonicalMessage, IsBlake2bOverTheContentFields) {
  norve::Assertion a = sample();
  // The signed layout is subject, predicate, object as JSON and confidence as JSON text, each
  // closed by a zero byte, then the source hash. The zeros are added as single characters because
  // a literal would end at its first zero.
  std::string message = std::string("Semaglutide") + '\0' + "muscle_effect" + '\0' +
                        R"({"type":"Text","value":"no_effect"})" + '\0' + "0.6" + '\0';
  // The hash goes in decoded: 64 hex digits of '3' become 32 bytes of 0x33. It has a fixed size
  // and comes last, so no separator follows it.
  message.append(32, '\x33');
  std::uint8_t expected[32];
  // An unkeyed 32-byte BLAKE2b, computed here independently of the code under test.
  crypto_generichash(expected, 32, bytes(message).data(), message.size(), nullptr, 0);
  auto digest = norve::detail::canonicalAssertionMessage(a);
  ASSERT_TRUE(digest);
  EXPECT_EQ(norve::common::HexEncode(*digest), norve::common::HexEncode(expected));
}

TEST(CanonicalMessage, CoversContentFieldsOnly) {
  const auto base = *norve::detail::canonicalAssertionMessage(sample());
  struct Case {
    const char* name;
    void (*change)(norve::Assertion&);
    // False marks the fields that can change after signing while the signature stays valid.
    bool changesDigest;
  } cases[] = {
      {"subject", [](norve::Assertion& a) { a.Subject += "x"; }, true},
      {"predicate", [](norve::Assertion& a) { a.Predicate = "other"; }, true},
      {"object type", [](norve::Assertion& a) { a.Object.Type = "Dose"; }, true},
      {"object value", [](norve::Assertion& a) { a.Object.Value = "no_effecT"; }, true},
      {"confidence", [](norve::Assertion& a) { a.Confidence = 0.61; }, true},
      {"source hash", [](norve::Assertion& a) { a.SourceHash[63] = '4'; }, true},
      // The zero separators keep field boundaries apart.
      {"boundary",
       [](norve::Assertion& a) {
         // One letter moves from the predicate to the subject, so both pairs join to
         // "Semaglutidemuscle_effect". Without the zero byte between them the digests would be
         // equal.
         a.Subject = "Semaglutidem";
         a.Predicate = "uscle_effect";
       },
       true},
      {"lifecycle", [](norve::Assertion& a) { a.Lifecycle = "Approved"; }, false},
      {"source class", [](norve::Assertion& a) { a.SourceClass = "Clinical"; }, false},
      {"parent", [](norve::Assertion& a) { a.ParentHash = std::string(64, '1'); }, false},
      {"epoch", [](norve::Assertion& a) { a.Epoch = std::string(64, '1'); }, false},
      {"visual", [](norve::Assertion& a) { a.VisualHash = std::string(16, '1'); }, false},
      {"vector", [](norve::Assertion& a) { a.Vector = {1.0f}; }, false},
      {"signatures",
       [](norve::Assertion& a) {
         // Signatures have to stay outside the digest, since a signature cannot cover itself.
         a.Signatures = {{"a", "b", 1}};
       },
       false},
  };
  for (const auto& c : cases) {
    norve::Assertion a = sample();
    c.change(a);
    auto d = norve::detail::canonicalAssertionMessage(a);
    ASSERT_TRUE(d) << c.name;
    // Checks both directions: a content field must alter the digest, and any other field in the
    // table must leave it alone.
    EXPECT_EQ(*d != base, c.changesDigest) << c.name;
  }
  norve::Assertion upper = sample();
  // The digest takes the decoded bytes, and both spellings decode to 0xaa, so letter case in the
  // hex makes no difference.
  upper.SourceHash = std::string(64, 'A');
  norve::Assertion lower = sample();
  lower.SourceHash = std::string(64, 'a');
  EXPECT_EQ(*norve::detail::canonicalAssertionMessage(upper),
            *norve::detail::canonicalAssertionMessage(lower));
}

TEST(CanonicalMessage, UnwritableFieldsFailWithTheirStep) {
  norve::Assertion a = sample();
  a.Confidence = std::nan("");
  auto r = norve::detail::canonicalAssertionMessage(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "norve: failed to serialize confidence: unsupported value: NaN");
  // The outer text names the step that failed, while the cause keeps the writer's own error for
  // callers that need it.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "unsupported value: NaN");

  a = sample();
  // The infinity sits behind a valid element, so the failure must surface from inside the nested
  // value.
  a.Object.Value = norve::Value::array({1.0, std::numeric_limits<double>::infinity()});
  r = norve::detail::canonicalAssertionMessage(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "norve: failed to serialize object: unsupported value: +Inf");

  a = sample();
  a.SourceHash = "zz";
  r = norve::detail::canonicalAssertionMessage(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("norve: invalid source_hash hex: ", 0), 0u);
}

TEST(VerifySignature, AcceptsOnlyTheSignersSignatureOverTheContent) {
  auto signer = *norve::GenerateSigner();
  auto signedAssertion = norve::SignAssertion(*signer, sample());
  ASSERT_TRUE(signedAssertion) << signedAssertion.error().text();
  const norve::Assertion& a = *signedAssertion;
  const norve::SignatureEntry e = a.Signatures.at(0);
  EXPECT_TRUE(norve::VerifySignature(a, e));
  auto message = norve::CanonicalMessage(a);
  ASSERT_TRUE(message);
  // Verification also takes the 32-byte digest alone, and must agree with the form that derives it
  // from the assertion.
  EXPECT_TRUE(norve::VerifySignature(std::span<const std::uint8_t, 32>(*message), e));

  norve::Assertion changed = a;
  changed.Confidence = 0.7;
  EXPECT_EQ(norve::VerifySignature(changed, e).error().text(), "norve: invalid signature");
  norve::SignatureEntry other = e;
  // This is a well-formed key that did not sign, so the refusal comes from the signature check
  // itself and not from parsing.
  other.AgentID = (*norve::GenerateSigner())->PublicKey();
  EXPECT_FALSE(norve::VerifySignature(a, other));
  other = e;
  // The swap always changes the digit and keeps it hex, so the signature still decodes to 64 bytes
  // and differs in one of them.
  other.Signature[5] = other.Signature[5] == '0' ? '1' : '0';
  EXPECT_FALSE(norve::VerifySignature(a, other));
  other = e;
  // This leaves 127 digits, an odd count that cannot decode to whole bytes. Each variant starts
  // again from the good entry, so it carries one defect.
  other.Signature.pop_back();
  EXPECT_FALSE(norve::VerifySignature(a, other));
  other = e;
  other.AgentID = "zz";
  EXPECT_FALSE(norve::VerifySignature(a, other));
}

// The public signing step: validate, sign, attach exactly one entry; the caller's copy is its own.
TEST(SignAssertion, ValidatesSignsAndAttachesExactlyOneEntry) {
  auto signer = *norve::GenerateSigner();
  norve::Assertion a = sample();
  // Three old entries show that signing replaces the list instead of appending to it.
  a.Signatures = {{"x", "y", 1}, {"x", "y", 2}, {"x", "y", 3}};
  const norve::Assertion before = a;
  auto s = norve::SignAssertion(*signer, a);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(a, before);
  ASSERT_EQ(s->Signatures.size(), 1u);
  EXPECT_EQ(s->Signatures[0].AgentID, signer->PublicKey());
  EXPECT_TRUE(norve::VerifySignature(*s, s->Signatures[0]));
  norve::Assertion content = *s;
  // With the old signatures put back, one comparison covers all the other fields.
  content.Signatures = before.Signatures;
  EXPECT_EQ(content, before) << "only the signatures change";

  // A confidence of 1.5 is stopped by validation and reported as it is. NaN gets past validation
  // and fails only when the message is built, so its error is wrapped with the signing step and
  // has a different code and kind.
  const struct {
    const char* name;
    void (*change)(norve::Assertion&);
    const char* text;
    norve::ErrorCode code;
    norve::Error::Kind kind;
  } failures[] = {
      {"a broken rule", [](norve::Assertion& x) { x.Confidence = 1.5; },
       "norve validation error: confidence - must be between 0.0 and 1.0, got 1.500000",
       norve::ErrorCode::Validation, norve::Error::Kind::Validation},
      {"a NaN confidence", [](norve::Assertion& x) { x.Confidence = std::nan(""); },
       "norve: failed to sign assertion: norve: failed to serialize confidence: unsupported "
       "value: NaN",
       norve::ErrorCode::InvalidArgument, norve::Error::Kind::Wrapped},
      {"an unwritable object",
       [](norve::Assertion& x) { x.Object.Value = std::numeric_limits<double>::infinity(); },
       "norve: failed to sign assertion: norve: failed to serialize object: unsupported value: "
       "+Inf",
       norve::ErrorCode::InvalidArgument, norve::Error::Kind::Wrapped},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    norve::Assertion bad = sample();
    f.change(bad);
    auto r = norve::SignAssertion(*signer, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), f.text);
    EXPECT_EQ(r.error().code(), f.code);
    EXPECT_EQ(r.error().kind(), f.kind);
  }
}

}  // namespace
