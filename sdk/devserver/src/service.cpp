#include "service.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <tuple>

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

Service::Service(std::unique_ptr<Database> database) : Service() {
  std::string problem;
  if (!database->Load(store_, problem)) throw std::runtime_error(problem);
  committer_ = std::make_unique<Committer>(store_, std::move(database));
}

Service::~Service() = default;

void Service::Handle(std::string_view method, std::string_view target, std::string_view agentId,
                     std::string_view body, ReplyHandler done) {
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  Request request{q == std::string_view::npos ? "" : target.substr(q + 1), agentId, body};

  // The one place where paths are matched.
  struct Route {
    std::string_view path;
    std::string_view method;
    void (Service::*handler)(const Request&, ReplyHandler&);
  };
  static constexpr Route kRoutes[] = {
      {"/v1/assert", "POST", &Service::postAssert},
      {"/v1/skeptic", "GET", &Service::getSkeptic},
      {"/v1/stats", "GET", &Service::getStats},
  };
  for (const Route& route : kRoutes) {
    if (route.path != path) continue;
    if (route.method != method)
      return done(ErrorReply(405, "METHOD_NOT_ALLOWED",
                             std::string(path) + " accepts only " + std::string(route.method)));
    return (this->*route.handler)(request, done);
  }
  done(ErrorReply(404, "NOT_FOUND", "no such endpoint: " + std::string(path)));
}

Reply Service::Handle(std::string_view method, std::string_view target, std::string_view agentId,
                      std::string_view body) {
  std::promise<Reply> promise;
  auto reply = promise.get_future();
  Handle(method, target, agentId, body, [&promise](Reply r) { promise.set_value(std::move(r)); });
  return reply.get();
}

void Service::postAssert(const Request& request, ReplyHandler& done) {
  Assertion a;
  if (auto read = FromJSON(request.body, a); !read)
    return done(ErrorReply(400, "BAD_REQUEST", "body is not an assertion: " + read.error().text()));
  if (auto valid = a.Validate(); !valid)
    return done(ErrorReply(400, "INVALID", valid.error().text()));
  // What is stored can be asked for: a longer text would make its query exceed the request limit.
  for (auto [field, text, cap] : {std::tuple{"subject", &a.Subject, kMaxSubjectBytes},
                                  std::tuple{"predicate", &a.Predicate, kMaxPredicateBytes}}) {
    if (text->size() > cap)
      return done(ErrorReply(400, "INVALID",
                             std::string(field) + " must be at most " + std::to_string(cap) +
                                 " bytes, got " + std::to_string(text->size())));
  }
  if (request.agentId.empty())
    return done(ErrorReply(400, "BAD_REQUEST", "missing X-Agent-Id header"));
  if (a.Signatures.size() != 1)
    return done(ErrorReply(
        400, "BAD_REQUEST",
        "exactly one signature entry is required, got " + std::to_string(a.Signatures.size())));
  const SignatureEntry& entry = a.Signatures.front();
  if (entry.AgentID != request.agentId)
    return done(ErrorReply(401, "BAD_SIGNATURE", "signature agent_id does not match X-Agent-Id"));
  Digest agentKey;
  if (!HexDecode(entry.AgentID, agentKey))
    return done(ErrorReply(401, "BAD_SIGNATURE", "agent_id is not 64 hex characters"));

  // The message is computed once: it is both what the signature covers and part of the hash.
  auto message = CanonicalMessage(a);
  if (!message) return done(ErrorReply(400, "BAD_REQUEST", message.error().text()));
  if (auto verified = VerifySignature(*message, entry); !verified)
    return done(ErrorReply(401, "BAD_SIGNATURE", verified.error().text()));
  auto objectJSON = ToJSON(a.Object);  // names the claim group
  if (!objectJSON) return done(ErrorReply(400, "BAD_REQUEST", objectJSON.error().text()));

  Digest hash = StoredHash(*message, agentKey);
  auto created = [hash] {
    auto body = ToJSON(CreateResponse{HexEncode(hash), "created"});
    return Reply{201, body ? *body : std::string()};
  };
  auto duplicate = [] {
    return ErrorReply(409, "DUPLICATE", "this agent has already stored this assertion");
  };
  Record record = MakeRecord(std::move(a), std::move(*objectJSON), hash, agentKey);
  if (!committer_) {
    return done(store_.Insert(record) == Store::Inserted::Duplicate ? duplicate() : created());
  }
  committer_->Submit(
      std::move(record), [done = std::move(done), created, duplicate](Committer::Outcome outcome,
                                                                      const std::string& problem) {
        switch (outcome) {
          case Committer::Outcome::Stored:
            return done(created());
          case Committer::Outcome::Duplicate:
            return done(duplicate());
          case Committer::Outcome::Failed:
            return done(
                ErrorReply(500, "STORAGE_FAILED", "the assertion could not be stored: " + problem));
        }
      });
}

void Service::getSkeptic(const Request& request, ReplyHandler& done) {
  QueryValue subject = queryValue(request.query, "subject");
  QueryValue predicate = queryValue(request.query, "predicate");
  if (subject.malformed || predicate.malformed)
    return done(ErrorReply(400, "BAD_REQUEST", "malformed query string"));
  if (!subject.found)
    return done(ErrorReply(400, "BAD_REQUEST", "missing query parameter \"subject\""));
  if (!predicate.found)
    return done(ErrorReply(400, "BAD_REQUEST", "missing query parameter \"predicate\""));
  auto result = store_.Analyse(subject.value, predicate.value, unixMillis());
  if (!result)
    return done(ErrorReply(404, "NOT_FOUND", "no assertions for this subject and predicate"));
  auto body = ToJSON(*result);
  if (!body) return done(ErrorReply(500, "INTERNAL", body.error().text()));
  done({200, std::move(*body)});
}

void Service::getStats(const Request&, ReplyHandler& done) {
  StoreStats s = Stats();
  done({200, "{\"assertions\":" + std::to_string(s.assertions) +
                 ",\"agents\":" + std::to_string(s.agents) + "}"});
}

}  // namespace norve::devserver
