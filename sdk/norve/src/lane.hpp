// A lane: one libcurl easy handle on a multi handle of its own that keeps at most one connection,
// driven by the thread that runs an exchange on it (as in libcurl's multi-single.c). A stop
// wakes the lane's poll through the multi handle's wake-up pair, so it acts at once.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "http.hpp"
#include "tls.hpp"

namespace norve::detail {

/// How one run on a lane ended.
struct LaneRun {
  RunOutcome outcome;
  std::string location;   ///< the reply's absolute redirect target, if any
  bool stopped = false;   ///< the stop token ended it (`outcome` is then not set)
  bool outlived = false;  ///< it ran well past its limit, which libcurl should have ended
};

class Lane {
 public:
  /// A lane whose sockets are counted into `totals` and whose transfer has the client's
  /// `transport` settings, or the error of what could not be made (a multi handle without a
  /// working wake-up pair, out of descriptors, included).
  static Result<std::unique_ptr<Lane>> open(SocketBook::Totals* totals,
                                            const TransportSettings& transport);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  /// Runs `request` until its reply is whole, it fails, or `stop` is stopped. `Error` only for a
  /// run that could not begin (an option refused, the handle not taken).
  Result<LaneRun> run(const RunRequest& request, const std::stop_token& stop);
  /// The error of a run that `stop` ended, `cause` saying why.
  Error stoppedError(Error cause) const { return transfer_->stoppedError(std::move(cause)); }
  /// Connections the lane opened in its last run.
  std::size_t connectionsOpened() const;

 private:
  Lane() = default;
  SocketBook book_;  // before everything that can hold a connection
  CURLM* multi_ = nullptr;
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace norve::detail
