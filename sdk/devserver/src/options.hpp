// How the server runs: its limits, its threads, and where it keeps what it stores.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "service.hpp"

namespace norve::devserver {

struct ServerOptions {
  /// Time a client has to send one whole request (headers and body), and to take the reply.
  /// Also how long an idle keep-alive connection is kept.
  std::chrono::milliseconds readTimeout{10'000};
  std::size_t bodyLimit = 1 << 20;  // larger bodies get 413
  /// The request line and headers: room for the longest query of a stored pair, and 8 KiB more
  /// for the other headers.
  std::size_t headerLimit = kLongestQueryTarget + (8 << 10);
  bool logRequests = true;
  int threads = 0;  // 0: one per hardware thread
  /// A SQLite file to keep the store in (created when missing); empty: in memory only.
  std::string dbPath;
  /// Open connections at most; 0: the descriptor limit less 64 kept for files and the like.
  std::size_t maxConnections = 0;
  /// Bytes of replies that clients have not yet taken, over all connections, past which requests
  /// are answered 503 at once.
  std::ptrdiff_t unreadReplyLimit = 256 << 20;
  /// On SIGTERM or SIGINT: how long the requests already read have to be answered.
  std::chrono::milliseconds drainLimit{10'000};
};

}  // namespace norve::devserver
