// The server's API, apart from any transport: one request in, one reply out.
#pragma once

#include <string>
#include <string_view>

#include "store.hpp"

namespace norve::devserver {

struct Reply {
  int status = 200;
  std::string body;  // always JSON
};

/// The JSON error body {"error": text, "code": code} with its status.
Reply ErrorReply(int status, std::string_view code, std::string_view text);

class Service {
 public:
  Service();

  /// Routes one request. `agentId` is the "X-Agent-Id" header (empty when absent), `target` the
  /// request target (path and query). Safe to call from many threads at once.
  Reply Handle(std::string_view method, std::string_view target, std::string_view agentId,
               std::string_view body);

  Store& store() { return store_; }

 private:
  Reply postAssert(std::string_view agentId, std::string_view body);
  Reply getSkeptic(std::string_view query) const;
  Reply getStats() const;

  Store store_;
};

}  // namespace norve::devserver
