// The server's API, apart from any transport: one request in, one reply out.
//
//   Service service;                                  // in memory
//   auto durable = Service::Open(std::move(db));      // or on a database, read back first
//   service.Handle("GET", "/v1/stats", "", "", [](Reply r) { send(r); });
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include <norve/result.hpp>

#include "committer.hpp"
#include "database.hpp"
#include "pool.hpp"
#include "request_log.hpp"
#include "store.hpp"

namespace norve::devserver {

// kMaxSubjectBytes and kMaxPredicateBytes (store.hpp) bound what is stored: a query of any stored
// pair fits the request limits (see kLongestQueryTarget).
/// A pair with more assertions than this is analysed off the event loops.
inline constexpr std::uint64_t kInlineAnalysis = 2000;

/// The longest request target of a skeptic query of a stored pair: every byte of subject and
/// predicate may be sent as "%XX".
inline constexpr std::size_t kLongestQueryTarget =
    sizeof "/v1/skeptic?predicate=&subject=" + 3 * (kMaxSubjectBytes + kMaxPredicateBytes);

struct Reply {
  Reply() = default;
  Reply(int s, std::string b, std::string_view type = "application/json",
        std::string_view more = {})
      : status(s), body(std::move(b)), contentType(type), headers(more) {}

  int status = 200;
  std::string body;
  std::string_view contentType = "application/json";
  std::string_view headers;  // more header lines, separated by "\r\n", without the last one
};

/// The JSON error body {"error": text, "code": code} with its status.
Reply ErrorReply(int status, std::string_view code, std::string_view text);

class Service {
 public:
  /// Called once with the reply: at once, or for a durable assert on the committer's thread.
  using ReplyHandler = std::function<void(Reply)>;

  /// A store in memory only.
  Service();
  /// A store kept in `database`: its assertions are read back first, and an assert is answered
  /// once it is durable. Fails with the problem when they cannot be read.
  static Result<std::unique_ptr<Service>> Open(std::unique_ptr<Database> database);
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Routes one request. `agentId` is the "X-Agent-Id" header (empty when absent), `target` the
  /// request target (path and query). The views need to live only until this returns. Safe to
  /// call from many threads at once.
  void Handle(std::string_view method, std::string_view target, std::string_view agentId,
              std::string_view body, ReplyHandler done);
  /// The same, waiting for the reply.
  Reply Handle(std::string_view method, std::string_view target, std::string_view agentId,
               std::string_view body);

  /// What the store holds (what GET /v1/stats answers).
  StoreStats Stats() const { return store_.Stats(); }

  /// The exchanges answered lately, which GET /v1/requests serves; the transport records them.
  RequestLog& Requests() { return requests_; }

 private:
  struct Request {
    std::string_view path, query, agentId, body;
  };
  // A step's result, or the reply that refuses the request.
  template <class T>
  using OrRefusal = std::variant<T, Reply>;

  // POST /v1/assert in its three steps.
  void postAssert(const Request& request, ReplyHandler& done);
  static OrRefusal<Assertion> readAssertion(std::string_view body);
  static OrRefusal<Record> verify(Assertion assertion, std::string_view agentId);
  void store(Record record, ReplyHandler& done);

  void getSkeptic(const Request& request, ReplyHandler& done);
  void getStats(const Request& request, ReplyHandler& done);
  void getPairs(const Request& request, ReplyHandler& done);
  void getPage(const Request& request, ReplyHandler& done);
  void getRequests(const Request& request, ReplyHandler& done);

  // Runs `job` on the analysis threads, started on first use.
  void offLoop(std::function<void()> job);

  Store store_;
  RequestLog requests_;
  std::unique_ptr<Committer> committer_;  // null: in memory only
  std::once_flag poolStarted_;
  std::unique_ptr<WorkPool> pool_;  // last: its jobs use the store, so it stops first
};

}  // namespace norve::devserver
