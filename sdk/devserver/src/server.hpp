// norve-devserver as an object: binds its addresses, opens its store, and runs one event loop per
// thread until stopped.
//
//   ServerOptions options;
//   options.dbPath = "norve.db";                      // or leave empty: in memory
//   Devserver server("127.0.0.1", 0, options);        // port 0 picks a free port
//   connectTo(server.port());
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <norve/result.hpp>

#include "options.hpp"

namespace norve::devserver {

/// Why the server could not start, in words for its user, e.g.
/// "listen tcp 127.0.0.1:3000: address already in use".
struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The addresses that listening on `host` means: every interface for "" (IPv6 and IPv4 on one
/// socket where the system has IPv6), and each address a name resolves to, IPv4 first; an error
/// when the name cannot be resolved.
Result<std::vector<std::string>> ListenAddresses(const std::string& host);

class Devserver {
 public:
  /// Opens the store, binds host:port and starts serving at once; the error says why it could
  /// not (the text of a StartError).
  static Result<std::unique_ptr<Devserver>> Start(const std::string& host, unsigned short port,
                                                  ServerOptions options = {});
  /// The same, throwing StartError (for tests).
  Devserver(const std::string& host, unsigned short port, ServerOptions options = {});
  ~Devserver();  // stops and joins

  Devserver(const Devserver&) = delete;
  Devserver& operator=(const Devserver&) = delete;

  /// Every address bound, as "ADDRESS:PORT" with IPv6 addresses in brackets ("[::1]:3000").
  std::vector<std::string> endpoints() const;
  /// The port bound (the same on every address).
  unsigned short port() const;
  /// What the store holds, e.g. after reading a file back.
  StoreStats stats() const;

  /// On SIGINT or SIGTERM, Wait stops the server gracefully: it stops accepting, answers every
  /// request already read (their commits included), closes idle connections, and returns once
  /// all are closed or `ServerOptions::drainLimit` has passed. A second signal stops it at once.
  void StopOnSignals();
  /// Blocks until stopped.
  void Wait();
  /// Stops the event loops at once.
  void Stop();
  /// Stops gracefully, as on a signal; false when connections were still open at the limit.
  bool Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norve::devserver
