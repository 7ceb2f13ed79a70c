#include "service.hpp"

#include <sodium.h>

#include <array>
#include <charconv>
#include <chrono>
#include <future>
#include <optional>
#include <tuple>

#include <norve/json.hpp>
#include <norve/signer.hpp>

#include "analysis.hpp"
#include "web.hpp"

namespace norve::devserver {
namespace {

// Returns the text quoted and escaped as a JSON string. Text that cannot be encoded becomes an
// empty string, which keeps the object built around it well formed.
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
      // Both hex digits must lie inside the input. "%4" has size 2, so at i = 0 the test 2 >= 2
      // refuses it; "%41" has size 3 and gives "A".
      if (i + 2 >= in.size()) return std::nullopt;
      if (!HexDecodeInto(in.substr(i + 1, 2), {&byte, 1})) return std::nullopt;
      out += static_cast<char>(byte);
      // Skips the two digits; the loop's own step then passes the percent sign.
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The first value of `name` in a form-encoded query; a malformed escape anywhere is reported.
struct QueryValue {
  // Kept apart from value because "limit=" is present but empty, which callers may treat
  // differently from a missing parameter.
  bool found = false;
  bool malformed = false;
  std::string value;
};

// Splits at "&" first and decodes afterwards, so an escaped "&" or "=" stays part of its key or
// value. A part without "=" counts as a key with an empty value.
QueryValue queryValue(std::string_view query, std::string_view name) {
  QueryValue out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = part.find('=');
    auto key = formDecode(part.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    // Ends the scan at once, possibly with found already set from an earlier part, so callers must
    // test malformed before they use the value.
    if (!key || !value) {
      out.malformed = true;
      return out;
    }
    // The first match wins: "q=a&q=b" gives "a". The loop still goes on, since a bad escape in a
    // later part must be noticed too.
    if (*key == name && !out.found) {
      out.found = true;
      out.value = std::move(*value);
    }
  }
  return out;
}

// A whole decimal number of at most `max`.
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t max) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The parse must use up the whole text, so "12x" is refused although from_chars reads 12 from
  // it. A sign is refused as well, and a number too large for 64 bits comes back as an error in
  // ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n > max)
    return std::nullopt;
  return n;
}

// Wall-clock time, passed to the analysis as the present moment; it can jump when the system clock
// is set.
std::uint64_t unixMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The refusal names the stored assertion, so a caller whose earlier attempt stored it (a retry,
// a resumed bulk run) still learns its hash.
Reply duplicate(const Digest& hash) {
  return {409, "{\"error\":" + jsonText("this agent has already stored this assertion") +
                   ",\"code\":\"DUPLICATE\",\"hash\":\"" + HexEncode(hash) + "\"}"};
}

Reply created(const Digest& hash) {
  auto body = ToJSON(CreateResponse{HexEncode(hash), "created"});
  return Reply{201, body ? *body : std::string()};
}

}  // namespace

Reply ErrorReply(int status, std::string_view code, std::string_view text) {
  return {status, "{\"error\":" + jsonText(text) + ",\"code\":" + jsonText(code) + "}"};
}

Service::Service() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and several services can exist in one process.
  if (sodium_init() < 0) std::abort();  // nothing can be verified without it
}

Result<std::unique_ptr<Service>> Service::Open(std::unique_ptr<Database> database) {
  auto service = std::make_unique<Service>();
  // The store is filled from the file before the committer exists and takes over the database. A
  // failed load returns its error, and the half-built service is destroyed.
  if (auto loaded = database->Load(service->store_); !loaded) return loaded.error();
  // Whether committer_ is set is what tells a service with a file from one in memory; postAssert
  // and store both branch on it.
  service->committer_ = std::make_unique<Committer>(service->store_, std::move(database));
  return service;
}

Service::~Service() = default;

void Service::Handle(std::string_view method, std::string_view target, std::string_view agentId,
                     std::string_view body, ReplyHandler done) {
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  Request request{path, q == std::string_view::npos ? "" : target.substr(q + 1), agentId, body};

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
      {"/v1/pairs", "GET", &Service::getPairs},
      {"/v1/requests", "GET", &Service::getRequests},
      // The dashboard: a page, its script, style and icon, all from the binary.
      {"/", "GET", &Service::getPage},
      {"/dashboard.js", "GET", &Service::getPage},
      {"/dashboard.css", "GET", &Service::getPage},
      {"/favicon.svg", "GET", &Service::getPage},
      {"/favicon.ico", "GET", &Service::getPage},
  };
  // HEAD is answered wherever GET is (RFC 9110 9.3.2); the transport leaves out the body.
  std::string_view asked = method == "HEAD" ? std::string_view("GET") : method;
  for (const Route& route : kRoutes) {
    if (route.path != path) continue;
    if (route.method != asked) {
      const bool get = route.method == "GET";
      Reply refusal = ErrorReply(405, "METHOD_NOT_ALLOWED",
                                 std::string(path) + " accepts only " +
                                     (get ? "GET and HEAD" : std::string(route.method)));
      refusal.headers = get ? "Allow: GET, HEAD" : "Allow: POST";  // RFC 9110 15.5.6
      return done(std::move(refusal));
    }
    return (this->*route.handler)(request, done);
  }
  done(ErrorReply(404, "NOT_FOUND", "no such endpoint: " + std::string(path)));
}

Reply Service::Handle(std::string_view method, std::string_view target, std::string_view agentId,
                      std::string_view body) {
  // The blocking form: the promise lives on this stack and is captured by reference, which works
  // because get() waits for the reply. It relies on done being called exactly once: with no call
  // it would wait for good, and a second set_value would throw.
  std::promise<Reply> promise;
  auto reply = promise.get_future();
  Handle(method, target, agentId, body, [&promise](Reply r) { promise.set_value(std::move(r)); });
  return reply.get();
}

void Service::postAssert(const Request& request, ReplyHandler& done) {
  // Nothing is worth checking while nothing can be stored.
  if (auto refusal = committer_ ? committer_->Refusal() : std::nullopt)
    return done(ErrorReply(503, "STORAGE_FAILED",
                           "the store refuses writes until the server is restarted: " + *refusal));
  // Each step returns either its result or a Reply that refuses the request, so a refusal is
  // passed on as it is and the later steps do not run.
  auto assertion = readAssertion(request.body);
  if (auto* refused = std::get_if<Reply>(&assertion)) return done(std::move(*refused));
  auto record = verify(std::move(std::get<Assertion>(assertion)), request.agentId);
  if (auto* refused = std::get_if<Reply>(&record)) return done(std::move(*refused));
  store(std::move(std::get<Record>(record)), done);
}

// The body as an assertion that keeps the rules and the size caps.
Service::OrRefusal<Assertion> Service::readAssertion(std::string_view body) {
  Assertion a;
  if (auto read = FromJSON(body, a); !read) {
    // A member named twice is readable but means two things, so the claim itself is invalid:
    // another reader could take the other value under the same signature.
    const bool ambiguous = read.error().text().starts_with("json: duplicate member ");
    return ErrorReply(400, ambiguous ? "INVALID" : "BAD_REQUEST",
                      "body is not an assertion: " + read.error().text());
  }
  if (auto valid = a.Validate(); !valid) return ErrorReply(400, "INVALID", valid.error().text());
  // What is stored can be asked for: a longer text would make its query exceed the request limit.
  for (auto [field, text, cap] : {std::tuple{"subject", &a.Subject, kMaxSubjectBytes},
                                  std::tuple{"predicate", &a.Predicate, kMaxPredicateBytes}}) {
    // The cap counts bytes, not characters, and a text of exactly that length is accepted.
    if (text->size() > cap)
      return ErrorReply(400, "INVALID",
                        std::string(field) + " must be at most " + std::to_string(cap) +
                            " bytes, got " + std::to_string(text->size()));
  }
  return a;
}

// The one signature entry, made by the sending agent over the fields received; then the record
// that would be stored.
Service::OrRefusal<Record> Service::verify(Assertion a, std::string_view agentId) {
  if (agentId.empty()) return ErrorReply(400, "BAD_REQUEST", "missing X-Agent-Id header");
  if (a.Signatures.size() != 1)
    return ErrorReply(
        400, "BAD_REQUEST",
        "exactly one signature entry is required, got " + std::to_string(a.Signatures.size()));
  const SignatureEntry& entry = a.Signatures.front();
  // The two ids are compared as text, byte for byte, so the same key written in another letter
  // case does not match.
  if (entry.AgentID != agentId)
    return ErrorReply(401, "BAD_SIGNATURE", "signature agent_id does not match X-Agent-Id");
  // The decoded key becomes part of the stored hash, so the same claim sent by two agents gives
  // two records, and a duplicate is a repeat by one agent.
  Digest agentKey;
  if (!HexDecodeInto(entry.AgentID, agentKey))
    return ErrorReply(401, "BAD_SIGNATURE", "agent_id is not 64 hex characters");

  // The message is computed once: it is both what the signature covers and part of the hash.
  auto message = CanonicalMessage(a);
  if (!message) return ErrorReply(400, "BAD_REQUEST", message.error().text());
  if (auto verified = VerifySignature(*message, entry); !verified)
    return ErrorReply(401, "BAD_SIGNATURE", verified.error().text());
  auto objectJSON = ToJSON(a.Object);  // names the claim group
  if (!objectJSON) return ErrorReply(400, "BAD_REQUEST", objectJSON.error().text());
  return MakeRecord(a, std::move(*objectJSON), StoredHash(*message, agentKey), agentKey);
}

void Service::store(Record record, ReplyHandler& done) {
  Digest hash = record.hash;
  if (!committer_)
    return done(store_.Insert(record) == Store::Inserted::Duplicate ? duplicate(hash)
                                                                    : created(hash));
  committer_->Submit(std::move(record), [done = std::move(done), hash](Committer::Outcome outcome,
                                                                       const std::string& problem) {
    using Outcome = Committer::Outcome;
    switch (outcome) {
      case Outcome::Stored:
        return done(created(hash));
      case Outcome::Duplicate:
        return done(duplicate(hash));
      case Outcome::NotStored:
        return done(
            ErrorReply(500, "STORAGE_FAILED", "the assertion could not be stored: " + problem));
      case Outcome::InDoubt:
        return done(ErrorReply(500, "STORAGE_FAILED",
                               "the assertion may or may not have been stored: " + problem +
                                   "; the store refuses writes until the server is restarted"));
      case Outcome::NotKept:
        return done(ErrorReply(500, "STORAGE_FAILED",
                               "the assertion was written to a file that will not be read "
                               "again, and is not kept: " +
                                   problem));
      case Outcome::Refused:
        return done(
            ErrorReply(503, "STORAGE_FAILED",
                       "the store refuses writes until the server is restarted: " + problem));
    }
  });
}

void Service::getSkeptic(const Request& request, ReplyHandler& done) {
  QueryValue subject = queryValue(request.query, "subject");
  QueryValue predicate = queryValue(request.query, "predicate");
  // Tested before the missing-parameter checks, because a malformed part ends the scan and may
  // leave a later parameter looking absent.
  if (subject.malformed || predicate.malformed)
    return done(ErrorReply(400, "BAD_REQUEST", "malformed query string"));
  if (!subject.found)
    return done(ErrorReply(400, "BAD_REQUEST", "missing query parameter \"subject\""));
  if (!predicate.found)
    return done(ErrorReply(400, "BAD_REQUEST", "missing query parameter \"predicate\""));
  // A wide pair takes milliseconds to weigh: not on an event loop, where it would hold up every
  // connection of that loop.
  bool wide = store_.PairSize(subject.value, predicate.value) > kInlineAnalysis;
  // The pair's size is read before the texts are moved in here. The closure owns them and the
  // reply handler, so it can outlive the request; it also uses this, so it must run while the
  // service exists.
  auto answer = [this, subject = std::move(subject.value), predicate = std::move(predicate.value),
                 done = std::move(done)] {
    auto body = AnalysisJSON(store_, subject, predicate, unixMillis());
    // Whether the pair exists is decided by the analysis itself; the size above only chooses the
    // thread.
    if (!body)
      return done(ErrorReply(404, "NOT_FOUND", "no assertions for this subject and predicate"));
    done({200, std::move(*body)});
  };
  if (wide) return offLoop(std::move(answer));
  answer();
}

void Service::offLoop(std::function<void()> job) {
  // Several event loops may arrive here at the same time, and call_once lets just one of them
  // create the pool. No pool threads exist until the first job needs them. With 8 usable CPUs the
  // pool has 4 threads, with one CPU it has 2.
  std::call_once(poolStarted_,
                 [this] { pool_ = std::make_unique<WorkPool>(WorkPool::DefaultThreads()); });
  pool_->Run(std::move(job));
}

void Service::getStats(const Request&, ReplyHandler& done) {
  StoreStats s = Stats();
  done({200, "{\"assertions\":" + std::to_string(s.assertions) +
                 ",\"agents\":" + std::to_string(s.agents) + "}"});
}

void Service::getPairs(const Request& request, ReplyHandler& done) {
  QueryValue limit = queryValue(request.query, "limit");
  QueryValue cursor = queryValue(request.query, "cursor");
  QueryValue filter = queryValue(request.query, "q");
  if (limit.malformed || cursor.malformed || filter.malformed)
    return done(ErrorReply(400, "BAD_REQUEST", "malformed query string"));
  PairsQuery query;
  if (limit.found) {
    auto n = wholeNumber(limit.value, kMaxPairsLimit);
    if (!n || *n == 0)
      return done(
          ErrorReply(400, "BAD_REQUEST",
                     "limit must be a whole number from 1 to " + std::to_string(kMaxPairsLimit)));
    query.limit = static_cast<std::size_t>(*n);
  }
  if (cursor.found && !cursor.value.empty()) {
    query.cursor = ParseListingCursor(cursor.value);
    if (!query.cursor)
      return done(ErrorReply(400, "BAD_REQUEST", "cursor is not one that a listing gave"));
  }
  // A bound on the filter keeps a listing's text search cheap, whatever texts are stored.
  if (filter.value.size() > kMaxPairsFilter)
    return done(ErrorReply(400, "BAD_REQUEST",
                           "q must be at most " + std::to_string(kMaxPairsFilter) + " bytes"));
  query.filter = std::move(filter.value);
  // A page without a filter is copied here, at the event loop's priority, so that the store-wide
  // lock is never held by a thread that yields to others. Weighing its pairs, and a search (which
  // looks at every pair, without that lock), go to the analysis threads, which yield to the event
  // loops: listings as fast as clients can ask then slow down one another, not the asserts.
  if (query.filter.empty()) {
    return offLoop([this, page = PairsPage(store_, query), done = std::move(done)] {
      done({200, PairsJSON(store_, page)});
    });
  }
  offLoop([this, query = std::move(query), done = std::move(done)] {
    done({200, PairsJSON(store_, query)});
  });
}

void Service::getPage(const Request& request, ReplyHandler& done) {
  const WebAsset* asset =
      FindWebAsset(request.path == "/favicon.ico" ? "/favicon.svg" : request.path);
  if (!asset)
    return done(ErrorReply(404, "NOT_FOUND", "no such endpoint: " + std::string(request.path)));
  // The page runs only its own script and style, talks only to this server, and cannot be framed.
  done({200, std::string(asset->body), asset->contentType,
        "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
        "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\nCache-Control: no-cache\r\n"
        // Nothing the page does needs the devices or powerful features of the browser; no other
        // window keeps a handle on it, and no other site may embed its files.
        "Permissions-Policy: camera=(), microphone=(), geolocation=(), payment=(), usb=(), "
        "serial=(), hid=(), midi=(), display-capture=()\r\n"
        "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Resource-Policy: same-origin"});
}

void Service::getRequests(const Request& request, ReplyHandler& done) {
  QueryValue since = queryValue(request.query, "since");
  if (since.malformed) return done(ErrorReply(400, "BAD_REQUEST", "malformed query string"));
  std::uint64_t after = 0;
  if (since.found) {
    auto n = wholeNumber(since.value, UINT64_MAX);
    if (!n) return done(ErrorReply(400, "BAD_REQUEST", "since must be a whole number"));
    after = *n;
  }
  done({200, requests_.JSON(after)});
}

}  // namespace norve::devserver
