// How the server runs: its limits, its threads, and where it keeps what it stores.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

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
  /// Longer request targets get 414; the longest query of a stored pair fits.
  std::size_t targetLimit = 16 << 10;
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
  /// Host names answered besides localhost, loopback addresses and the listen address; a
  /// request for another host is 421.
  std::vector<std::string> allowedHosts;
  /// PEM files: with both, the server speaks https (TLS 1.2 and 1.3) instead of http.
  std::string tlsCertFile, tlsKeyFile;
  /// A file holding the token that every /v1/ request must send as "Authorization: Bearer".
  std::string authTokenFile;
};

}  // namespace norve::devserver
