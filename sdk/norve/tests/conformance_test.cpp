// The published conformance vectors (sdk/norve/conformance/vectors.json, made by an independent
// Python generator) against the SDK: every assertion's object and confidence texts, canonical
// message, signature, exact body (also as Assert posts it) and stored hash; every invalid
// assertion's validation error; every string and number of the text form; every query path.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "norve/norve.hpp"
#include "scripted_server.hpp"

namespace {

using Json = nlohmann::json;
using norve::testing::Reply;
using norve::testing::ScriptedServer;

// The file is parsed once, on first use, and every test shares the result. A missing or malformed
// file does not throw here: the parse yields a discarded value, for which is_object() is false.
// Each test therefore asserts is_object() before it calls at() or VectorSigner(), since at()
// throws on a value that is not an object.
const Json& Vectors() {
  static const Json doc = [] {
    std::ifstream in(NORVE_CONFORMANCE_VECTORS, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  }();
  return doc;
}

std::string Hex(const std::uint8_t* data, std::size_t n) {
  // sodium_bin2hex writes two digits per byte plus a closing NUL, so 2 bytes need a buffer of 5.
  // The NUL is then popped, leaving 4 digits.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

std::vector<std::uint8_t> Unhex(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  std::size_t n = 0;
  // With no ignore set and no end pointer, libsodium fails on any character that is not a hex
  // digit and on an odd length. The failure is recorded but does not end the test.
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &n, nullptr), 0)
      << hex;
  out.resize(n);
  return out;
}

std::optional<std::string> OptionalText(const Json& fields, const char* name) {
  // An absent member stays distinct from an empty string, because the optional members of an
  // assertion may be left out of the body altogether.
  if (!fields.contains(name)) return std::nullopt;
  return fields.at(name).get<std::string>();
}

// The assertion that a vector's "fields" describe, read with nlohmann/json (not the SDK's reader),
// so numbers keep the kind the generator gave them.
norve::Assertion FromFields(const Json& f) {
  norve::Assertion a;
  // value() falls back to its default only when the member is absent, so a vector can leave out a
  // required member and have it arrive empty for Validate to judge. A member of the wrong kind
  // throws instead.
  a.Subject = f.value("subject", "");
  a.Predicate = f.value("predicate", "");
  if (f.contains("object")) {
    a.Object.Type = f.at("object").at("type").get<std::string>();
    // An object without a "value" member gets JSON null.
    a.Object.Value = f.at("object").value("value", Json());
  }
  a.Confidence = f.value("confidence", 0.0);
  a.ParentHash = OptionalText(f, "parent_hash");
  a.SourceHash = f.value("source_hash", "");
  a.SourceClass = OptionalText(f, "source_class");
  a.VisualHash = OptionalText(f, "visual_hash");
  a.Epoch = OptionalText(f, "epoch");
  a.Lifecycle = OptionalText(f, "lifecycle");
  for (const Json& x : f.value("vector", Json::array())) {
    a.Vector.push_back(static_cast<float>(x.get<double>()));
  }
  return a;
}

std::shared_ptr<const norve::Signer> VectorSigner() {
  auto signer = norve::SignerFromSeed(Vectors().at("signer").at("seed").get<std::string>());
  // An expectation cannot stop the caller, so a bad seed gives a null signer. Tests that
  // dereference the signer assert that it is not null first.
  EXPECT_TRUE(signer) << signer.error().text();
  return signer ? *signer : nullptr;
}

TEST(Conformance, DocumentAndSigner) {
  const Json& v = Vectors();
  ASSERT_TRUE(v.is_object()) << "cannot read " NORVE_CONFORMANCE_VECTORS;
  EXPECT_EQ(v.at("format"), "norve conformance vectors");
  EXPECT_EQ(v.at("version"), 1);
  auto signer = VectorSigner();
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(signer->PublicKey(), v.at("signer").at("agent_id"));
  for (const char* section : {"assertions", "invalid", "strings", "numbers", "queries"}) {
    // The other tests loop over these sections and would pass without checking anything if one
    // were empty.
    EXPECT_GE(v.at(section).size(), 5u) << section;
  }
}

TEST(Conformance, AssertionsMessagesSignaturesAndBodies) {
  const Json& v = Vectors();
  ASSERT_TRUE(v.is_object());
  auto signer = VectorSigner();
  ASSERT_NE(signer, nullptr);
  const auto publicKey = signer->PublicKeyBytes();
  const auto timestamp = v.at("signer").at("timestamp").get<std::uint64_t>();

  for (const Json& c : v.at("assertions")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    norve::Assertion a = FromFields(c.at("fields"));
    // An ASSERT inside the loop ends the whole test, so the vectors after a failing one go
    // unchecked. The EXPECT lines let the loop go on.
    ASSERT_TRUE(a.Validate()) << a.Validate().error().text();

    auto object = norve::ToJSON(a.Object);
    ASSERT_TRUE(object) << object.error().text();
    // The object and confidence texts are compared before the message that contains them, so a
    // difference in the text form shows up here and not just as an unexplained digest mismatch.
    EXPECT_EQ(*object, c.at("object_json"));
    auto confidence = norve::ToJSON(a.Confidence);
    ASSERT_TRUE(confidence) << confidence.error().text();
    EXPECT_EQ(*confidence, c.at("confidence_json"));

    auto message = norve::CanonicalMessage(a);
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_EQ(Hex(message->data(), message->size()), c.at("canonical"));
    // The digest input, for anyone rebuilding it step by step.
    auto input = Unhex(c.at("hashed_bytes"));
    std::uint8_t digest[32];
    // A 32-byte output without a key is BLAKE2b-256. This digest does not use the SDK, so it tells
    // a wrong vector from a wrong CanonicalMessage.
    crypto_generichash(digest, sizeof digest, input.data(), input.size(), nullptr, 0);
    EXPECT_EQ(Hex(digest, 32), c.at("canonical"));

    // Only the message is signed; the timestamp goes into the entry beside the signature.
    // Comparing with a stored signature also requires signing to be deterministic.
    const std::string signature = signer->Sign(*message);
    EXPECT_EQ(signature, c.at("signature"));

    norve::SignatureEntry entry{signer->PublicKey(), signature, timestamp};
    // The signature joins the assertion after the message is computed, since it is made from that
    // message and can only be part of the body.
    a.Signatures = {entry};
    auto body = norve::ToJSON(a);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, c.at("body"));
    EXPECT_TRUE(norve::VerifySignature(a, entry));

    // A receiver reads the body back and gets the same message and body.
    norve::Assertion back;
    auto read = norve::FromJSON(c.at("body").get<std::string>(), back);
    ASSERT_TRUE(read) << read.error().text();
    auto again = norve::ToJSON(back);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, c.at("body"));
    auto backMessage = norve::CanonicalMessage(back);
    ASSERT_TRUE(backMessage) << backMessage.error().text();
    // The assertion read back carries a signature while the first message was computed without
    // one, so equality also shows that signatures stay out of the message.
    EXPECT_EQ(*backMessage, *message);
    ASSERT_EQ(back.Signatures.size(), 1u);
    EXPECT_TRUE(norve::VerifySignature(back, back.Signatures[0]));

    // The local server's stored hash: BLAKE2b-256 of the message followed by the agent's key.
    std::uint8_t both[64];
    // The message fills bytes 0 to 31 and the key bytes 32 to 63. Swapping them would give another
    // hash.
    std::memcpy(both, message->data(), 32);
    std::memcpy(both + 32, publicKey.data(), 32);
    crypto_generichash(digest, sizeof digest, both, sizeof both, nullptr, 0);
    EXPECT_EQ(Hex(digest, 32), c.at("stored_hash"));
  }
}

TEST(Conformance, AssertPostsTheVectorBodies) {
  const Json& v = Vectors();
  ASSERT_TRUE(v.is_object());
  ScriptedServer server;
  // The reply needs a hash that is not empty, because Assert treats a 2xx reply that names no
  // stored assertion as an error.
  server.SetResponder(
      [](const auto&) { return Reply::Http(201, R"({"hash":"h","status":"created"})"); });
  auto client = norve::NewClient(server.BaseURL(), VectorSigner());
  // The client stamps each request with its own time, so that number is replaced by the vector's
  // before comparing. The signature does not cover the timestamp, so the rest of the body,
  // signature included, must match byte for byte.
  const std::regex stamp(R"("timestamp":\d+)");
  const std::string fixed =
      "\"timestamp\":" + std::to_string(v.at("signer").at("timestamp").get<std::uint64_t>());

  std::size_t sent = 0;
  for (const Json& c : v.at("assertions")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto hash = client.Assert(FromFields(c.at("fields")));
    ASSERT_TRUE(hash) << hash.error().text();
    // The count is cumulative over the loop. Waiting for it makes sure that the last recorded
    // request belongs to this vector and not to the one before.
    ASSERT_TRUE(server.WaitForRequests(++sent, std::chrono::seconds(10)));
    // Only the signing time differs from the vector's body.
    std::string body = server.Requests().back().body;
    EXPECT_EQ(std::regex_replace(body, stamp, fixed), c.at("body"));
  }
}

TEST(Conformance, InvalidAssertionsFailValidationWithTheExactText) {
  const Json& v = Vectors();
  ASSERT_TRUE(v.is_object());
  ScriptedServer server;
  auto client = norve::NewClient(server.BaseURL(), VectorSigner());
  for (const Json& c : v.at("invalid")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const norve::Assertion a = FromFields(c.at("fields"));
    auto ok = a.Validate();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), c.at("error"));
    const norve::ValidationError* details = ok.error().validation();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->Field, c.at("field"));
    EXPECT_EQ(details->Message, c.at("message"));

    // Assert has to report the same text as calling Validate directly.
    auto hash = client.Assert(a);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().text(), c.at("error"));
  }
  // Checked after the loop, this shows that none of the invalid assertions was sent: validation
  // comes before any traffic.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(Conformance, StringsInTheTextForm) {
  const Json& v = Vectors();
  ASSERT_TRUE(v.is_object());
  for (const Json& c : v.at("strings")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // Hex carries the string's raw bytes to the SDK without passing them through the JSON escaping
    // of the vectors file.
    auto bytes = Unhex(c.at("bytes"));
    auto text = norve::ToJSON(norve::Value(std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, c.at("json"));
  }
}

// A 32-bit number as the text form writes it: the one place floats appear is the vector.
norve::Result<std::string> Number32(float f) {
  norve::Assertion a;
  a.Object = {"Text", "v"};
  a.Vector = {f};
  auto body = norve::ToJSON(a);
  if (!body) return body.error();
  auto start = body->find("\"vector\":[");
  if (start == std::string::npos) return norve::Error::Plain("no vector in " + *body);
  // Skips the 10 characters of "vector":[ to land on the number.
  start += 10;
  // Relies on the vector being the last member, so that exactly ]} follows the number. For a body
  // ending in [0.5]} the length comes to 3, which leaves 0.5.
  return body->substr(start, body->size() - 2 - start);
}

TEST(Conformance, NumbersInTheTextForm) {
  const Json& v = Vectors();
  ASSERT_TRUE(v.is_object());
  for (const Json& c : v.at("numbers")) {
    const auto ieee = Unhex(c.at("ieee"));
    SCOPED_TRACE(c.at("ieee").get<std::string>() + " " + c.at("json").dump());
    norve::Result<std::string> text = norve::Error::Plain("unset");
    if (c.at("bits") == 64) {
      ASSERT_EQ(ieee.size(), 8u);
      std::uint64_t bits = 0;
      // The hex lists the most significant byte first, so 3ff0000000000000 becomes the bits of 1.0
      // whatever the byte order of the machine. The copy below keeps those bits unchanged, as a
      // numeric conversion would not.
      for (std::uint8_t b : ieee) bits = bits << 8 | b;
      double d;
      std::memcpy(&d, &bits, sizeof d);
      text = norve::ToJSON(d);
    } else {
      ASSERT_EQ(ieee.size(), 4u);
      std::uint32_t bits = 0;
      // Same order in four bytes: 3f800000 gives 1.0f.
      for (std::uint8_t b : ieee) bits = bits << 8 | b;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      text = Number32(f);
    }
    // A null marks a number that has no text form, for which writing must fail.
    if (c.at("json").is_null()) {
      EXPECT_FALSE(text) << "written as " << *text;
    } else {
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, c.at("json"));
    }
  }
}

TEST(Conformance, QueryPaths) {
  const Json& v = Vectors();
  ASSERT_TRUE(v.is_object());
  ScriptedServer server;
  server.SetResponder([](const auto&) { return Reply::Http(200, R"({"status":"Unanimous"})"); });
  auto client = norve::NewClient(server.BaseURL(), VectorSigner());
  std::size_t sent = 0;
  for (const Json& c : v.at("queries")) {
    SCOPED_TRACE(c.at("path").get<std::string>());
    auto r =
        client.Skeptic({c.at("subject").get<std::string>(), c.at("predicate").get<std::string>()});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(server.WaitForRequests(++sent, std::chrono::seconds(10)));
    // The target is compared as it was sent, so any escaping of the subject and predicate has to
    // match exactly.
    EXPECT_EQ(server.Requests().back().target, c.at("path"));
  }
}

}  // namespace
