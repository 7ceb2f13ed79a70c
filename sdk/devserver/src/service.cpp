#include "service.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <optional>

#include <norve/json.hpp>
#include <norve/signer.hpp>

namespace norve::devserver {
namespace {

std::string jsonText(std::string_view text) {
  auto out = ToJSON(Value(std::string(text)));
  return out ? *out : "\"\"";
}

// Form decoding of one query component: "+" is a space, "%XX" a byte.
std::optional<std::string> formDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      std::uint8_t byte;
      if (i + 2 >= in.size()) return std::nullopt;
      if (!HexDecode(in.substr(i + 1, 2), {&byte, 1})) return std::nullopt;
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The first value of `name` in a form-encoded query; a malformed escape anywhere is reported.
struct QueryValue {
  bool found = false;
  bool malformed = false;
  std::string value;
};

QueryValue queryValue(std::string_view query, std::string_view name) {
  QueryValue out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = part.find('=');
    auto key = formDecode(part.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!key || !value) {
      out.malformed = true;
      return out;
    }
    if (*key == name && !out.found) {
      out.found = true;
      out.value = std::move(*value);
    }
  }
  return out;
}

std::uint64_t unixMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

Reply ErrorReply(int status, std::string_view code, std::string_view text) {
  return {status, "{\"error\":" + jsonText(text) + ",\"code\":" + jsonText(code) + "}"};
}

Service::Service() {
  if (sodium_init() < 0) std::abort();  // nothing can be verified without it
}

Reply Service::Handle(std::string_view method, std::string_view target, std::string_view agentId,
                      std::string_view body) {
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);

  struct Route {
    std::string_view path;
    std::string_view method;
  };
  static constexpr Route kRoutes[] = {
      {"/v1/assert", "POST"}, {"/v1/skeptic", "GET"}, {"/v1/stats", "GET"}};
  for (const Route& route : kRoutes) {
    if (route.path != path) continue;
    if (route.method != method)
      return ErrorReply(405, "METHOD_NOT_ALLOWED",
                        std::string(path) + " accepts only " + std::string(route.method));
    if (path == "/v1/assert") return postAssert(agentId, body);
    if (path == "/v1/skeptic") return getSkeptic(query);
    return getStats();
  }
  return ErrorReply(404, "NOT_FOUND", "no such endpoint: " + std::string(path));
}

Reply Service::postAssert(std::string_view agentId, std::string_view body) {
  Assertion a;
  if (auto read = FromJSON(body, a); !read)
    return ErrorReply(400, "BAD_REQUEST", "body is not an assertion: " + read.error().text());
  if (auto valid = a.Validate(); !valid) return ErrorReply(400, "INVALID", valid.error().text());
  if (agentId.empty()) return ErrorReply(400, "BAD_REQUEST", "missing X-Agent-Id header");
  if (a.Signatures.size() != 1)
    return ErrorReply(
        400, "BAD_REQUEST",
        "exactly one signature entry is required, got " + std::to_string(a.Signatures.size()));
  const SignatureEntry& entry = a.Signatures.front();
  if (entry.AgentID != agentId)
    return ErrorReply(401, "BAD_SIGNATURE", "signature agent_id does not match X-Agent-Id");
  Digest agentKey;
  if (!HexDecode(entry.AgentID, agentKey))
    return ErrorReply(401, "BAD_SIGNATURE", "agent_id is not 64 hex characters");

  // The message is computed once: it is both what the signature covers and part of the hash.
  auto message = CanonicalMessage(a);
  if (!message) return ErrorReply(400, "BAD_REQUEST", message.error().text());
  if (auto verified = VerifySignature(*message, entry); !verified)
    return ErrorReply(401, "BAD_SIGNATURE", verified.error().text());
  auto objectJSON = ToJSON(a.Object);  // names the claim group
  if (!objectJSON) return ErrorReply(400, "BAD_REQUEST", objectJSON.error().text());

  Digest hash = StoredHash(*message, agentKey);
  if (store_.Insert(a, *objectJSON, hash, agentKey) == Store::Inserted::Duplicate)
    return ErrorReply(409, "DUPLICATE", "this agent has already stored this assertion");
  auto body201 = ToJSON(CreateResponse{HexEncode(hash), "created"});
  return {201, body201 ? *body201 : std::string()};
}

Reply Service::getSkeptic(std::string_view query) const {
  QueryValue subject = queryValue(query, "subject");
  QueryValue predicate = queryValue(query, "predicate");
  if (subject.malformed || predicate.malformed)
    return ErrorReply(400, "BAD_REQUEST", "malformed query string");
  if (!subject.found) return ErrorReply(400, "BAD_REQUEST", "missing query parameter \"subject\"");
  if (!predicate.found)
    return ErrorReply(400, "BAD_REQUEST", "missing query parameter \"predicate\"");
  auto result = store_.Analyse(subject.value, predicate.value, unixMillis());
  if (!result) return ErrorReply(404, "NOT_FOUND", "no assertions for this subject and predicate");
  auto body = ToJSON(*result);
  if (!body) return ErrorReply(500, "INTERNAL", body.error().text());
  return {200, std::move(*body)};
}

Reply Service::getStats() const {
  StoreStats s = store_.Stats();
  return {200, "{\"assertions\":" + std::to_string(s.assertions) +
                   ",\"agents\":" + std::to_string(s.agents) + "}"};
}

}  // namespace norve::devserver
