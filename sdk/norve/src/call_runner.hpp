// One call's exchanges, run on the calling thread: take a lane, send, read the reply; follow a
// redirect; after a passing failure, wait out the back-off (on the engine's clock, ended at once
// by a stop) and try again. Each exchange that does not end the call is reported as it ends; the
// one that ends it goes back to the call's owner, to report once it knows the call's result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "engine_clock.hpp"
#include "http.hpp"
#include "lane_pool.hpp"
#include "norve/options.hpp"
#include "tls.hpp"

namespace norve::detail {

struct EngineSettings {
  std::chrono::milliseconds limit{30000};  ///< of each whole call
  std::size_t maxBody = 0;                 ///< 0: no limit
  std::size_t maxConnections = 1;
  RetryPolicy retry;
  /// Told of each exchange as it ends, except the one that ends its call.
  std::function<void(const ExchangeInfo&)> onExchange;
  TransportSettings transport;  ///< the TLS, protocol and User-Agent settings of every transfer
};

/// A call's request, fixed before it runs.
struct CallRequest {
  const char* method = "GET";
  std::string url;
  std::string path;  ///< for `ExchangeInfo::Path`
  const HeaderList* headers = nullptr;
  std::string body;
  bool hasBody = false;
};

/// Why a call was stopped: its caller's token, or the client's last handle going.
struct CallStopReason {
  std::stop_token caller;
  const char* why() const { return caller.stop_requested() ? "context canceled" : "client closed"; }
};

/// Everything one run of a call uses besides its request.
struct CallContext {
  const EngineSettings& settings;
  LanePool& lanes;
  EngineClock& clock;
  std::uint64_t id;
  std::stop_token stop;  ///< the caller's stop or the client's close
  CallStopReason reason;
  Clock::time_point deadline;
};

/// What the call's exchanges came to: the final reply (any status) or the error, and the
/// exchange that ended the call, if one did.
struct CallEnd {
  Result<HttpReply> reply = HttpReply{};
  std::optional<ExchangeInfo> last;
};

CallEnd runCall(const CallRequest& request, const CallContext& context);

/// "<prefix>context deadline exceeded (ClientOptions::Timeout of Nms)", code DeadlineExceeded.
Error deadlineExceeded(const char* prefix, std::chrono::milliseconds limit);
/// "<prefix><why>", code Cancelled.
Error cancelled(const char* prefix, const char* why);

inline constexpr const char* kRequestFailed = "norve: request failed: ";
inline constexpr const char* kDecodeFailed = "norve: failed to decode response: ";

}  // namespace norve::detail
