// Connections: the listener accepts and hands each connection, round-robin, to one of the event
// loops, where an asynchronous session reads requests, has the service answer them and writes the
// replies, within the time and size limits of ServerOptions.
//
// Connections keeps what the sessions of one server share: how many are open (they are capped
// below the descriptor limit, the longest waiting for a request closed first when full), how many
// bytes of replies sit unread (past the limit, requests are answered 503 at once), and, per event
// loop, the sessions it serves, so that stopping can answer what was read and close the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>

#include "auth.hpp"
#include "host.hpp"
#include "options.hpp"
#include "service.hpp"

namespace norve::devserver {

class Session;

class Connections {
 public:
  Connections(std::vector<std::unique_ptr<boost::asio::io_context>>& contexts,
              const ServerOptions& options);

  /// The sessions of one event loop, touched only on its thread.
  struct Loop {
    boost::asio::io_context* context;
    std::list<Session*> all;
    std::list<Session*> reading;  // waiting for (the rest of) a request, oldest first
    bool stopping = false;
  };
  Loop& loop(std::size_t i) { return loops_[i]; }
  std::size_t loops() const { return loops_.size(); }

  /// Counts an accepted connection; true when the cap is passed, so one should be closed.
  bool Opened();
  void Closed();
  std::size_t Open() const { return open_.load(); }
  std::size_t Cap() const { return cap_; }

  /// Closes the connection that has waited longest for a request on loop `from`, or on the next
  /// loops when it has none.
  void CloseLongestWaiting(std::size_t from);

  /// Bytes of replies queued for clients that have not taken them yet.
  bool ReplyRoom() const {
    return unread_.load(std::memory_order_relaxed) < options_.unreadReplyLimit;
  }
  void Unread(std::ptrdiff_t bytes) { unread_.fetch_add(bytes, std::memory_order_relaxed); }
  std::ptrdiff_t UnreadBytes() const { return unread_.load(); }

  /// Stops reading new requests: idle and half-read connections are closed, those with a request
  /// in hand are answered and then closed. Waits until all are closed, at most until `deadline`.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  /// Ends a Drain that is waiting, at once.
  void Abandon();

  const ServerOptions& options() const { return options_; }

  /// What the sessions check before the service sees a request, and how they speak; set before
  /// the first connection is accepted.
  struct Security {
    const HostCheck* hosts = nullptr;          // null: every host is answered
    const BearerToken* token = nullptr;        // null: no token is asked
    boost::asio::ssl::context* tls = nullptr;  // null: plain http
  };
  Security security;

 private:
  void closeLongestWaiting(std::size_t at, std::size_t hops);

  const ServerOptions& options_;
  std::vector<Loop> loops_;
  std::size_t cap_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::ptrdiff_t> unread_{0};
  std::mutex mu_;
  std::condition_variable allClosed_;
  bool abandoned_ = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  /// Serves connections of `acceptor` (bound and listening), which lives on the first context.
  Listener(Connections& connections, boost::asio::ip::tcp::acceptor acceptor, Service& service);

  void Accept();
  /// Stops accepting (on the acceptor's own thread).
  void Stop();

 private:
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void logAcceptFailure(const boost::system::error_code& ec);

  Connections& connections_;
  std::size_t nextLoop_ = 0;
  std::size_t acceptedOn_ = 0;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  Service& service_;
  // The accept-failure line is written at most once per interval, with how often it recurred.
  std::chrono::steady_clock::time_point lastFailureLog_{};
  std::size_t failuresUnlogged_ = 0;
};

}  // namespace norve::devserver
