#include "call_kinds.hpp"

#include <algorithm>
#include <string_view>
#include <thread>

#include "json_writer.hpp"
#include "out_of_memory.hpp"
#include "records.hpp"
#include "tls.hpp"

namespace norve::detail {
namespace {

// A longer limit would overflow the clock arithmetic of the deadline; a year is no limit at all.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);

std::string agentHeader(const std::shared_ptr<const Signer>& signer) {
  return "X-Agent-Id: " + (signer ? signer->PublicKey() : std::string());
}

// Steps 7 and 8 of the exchange: a failure reply becomes an `APIError`, a success is decoded.
template <class T, class Decode>
Result<T> readReply(HttpReply& reply, Decode decode) {
  if (reply.status >= 400) {
    Error failure = decodeFailure(reply.status, reply.body);
    if (reply.gaveUpAfter > 0) return Error::Wrap(gaveUpPrefix(reply.gaveUpAfter), failure);
    return failure;
  }
  auto decoded = returningOutOfMemory([&]() -> Result<T> { return decode(reply.body); });
  // The cause's code stays: InvalidReply for text that does not fit, ReplyTooLarge past the
  // decode bound, Internal when memory ran out.
  if (!decoded) return Error::Wrap("norve: failed to decode response: ", decoded.error());
  return decoded;
}

}  // namespace

ClientSettings::ClientSettings(std::string url, std::shared_ptr<const Signer> s, ClientOptions o)
    : baseURL(std::move(url)),
      assertURL(baseURL + "/v1/assert"),
      signer(std::move(s)),
      options(std::move(o)),
      transportProblem(checkTransportOptions(options)),
      getHeaders(withCallerHeaders({agentHeader(signer)})),
      // An empty "Expect:" keeps libcurl from waiting for a 100-continue on larger bodies.
      bodyHeaders(
          withCallerHeaders({"Content-Type: application/json", agentHeader(signer), "Expect:"})) {
  // The header lists hold the caller's headers now; their values may be secrets.
  for (auto& header : options.Headers) wipe(header.second);
  options.Headers.clear();
}

HeaderList ClientSettings::withCallerHeaders(std::vector<std::string> lines) const {
  // The lines libcurl would otherwise format for every request: the User-Agent, and the
  // Accept-Encoding unless the caller sends one (then libcurl writes its own only where the
  // caller's lines do not go: after a redirect to another origin).
  std::vector<std::string> own = {"User-Agent: " + transportSettings(options).userAgent};
  const bool callerEncoding =
      !transportProblem && std::any_of(options.Headers.begin(), options.Headers.end(), [](auto& h) {
        return curl_strequal(h.first.c_str(), "Accept-Encoding") != 0;
      });
  if (!callerEncoding) own.push_back(acceptEncodingLine());
  lines.insert(lines.begin(), std::make_move_iterator(own.begin()),
               std::make_move_iterator(own.end()));
  std::size_t caller = 0;
  if (!transportProblem) {
    for (std::string& line : callerHeaderLines(options)) {
      lines.push_back(std::move(line));
      ++caller;
    }
  }
  HeaderList list(lines, caller, baseURL);
  for (std::string& line : lines) wipe(line);
  return list;
}

// A 409 to a later attempt, after one that the server may have acted on, can be the server
// refusing that very attempt's assertion a second time: stored, then, when the reply names it.
Result<std::string> readCreateResponse(HttpReply& reply, const ReadLimits* limits) {
  if (reply.status == 409 && reply.earlierMayHaveActed) {
    APIError failure = decodeFailure(reply.status, reply.body);
    if (failure.Code == "DUPLICATE" && !failure.Hash.empty()) return std::move(failure.Hash);
    failure.Message += " (an earlier attempt of this call may have stored it)";
    return Error(std::move(failure));
  }
  return readReply<std::string>(
      reply, [limits](std::string_view body) { return decodeCreated(body, limits); });
}

Result<SkepticResult> readSkepticResult(HttpReply& reply, const ReadLimits* limits) {
  return readReply<SkepticResult>(
      reply, [limits](std::string_view body) { return decodeSkeptic(body, limits); });
}

// The reply's own text, once it has been read as an analysis.
Result<std::string> readSkepticText(HttpReply& reply, const ReadLimits* limits) {
  auto read = readSkepticResult(reply, limits);
  if (!read) return read.error();
  return std::move(reply.body);
}

Result<std::string> signedBody(const Signer& signer, Assertion assertion) {
  auto signedAssertion = SignAssertion(signer, std::move(assertion));
  if (!signedAssertion) return signedAssertion.error();
  std::string body;
  body.reserve(512);
  JsonWriter w(body);
  write(w, *signedAssertion);
  if (auto ok = w.finish(); !ok) {
    return Error::Wrap("norve: failed to marshal request: ", ok.error(),
                       ErrorCode::InvalidArgument);
  }
  return body;
}

Clock::time_point deadlineFrom(Clock::time_point start, std::chrono::milliseconds limit) {
  return start + std::min(limit, kLongestLimit);
}

void runDetached(std::function<void()> task) {
  try {
    std::thread([task]() mutable {
      try {
        task();
      } catch (...) {  // nothing may escape a thread
      }
    }).detach();
    return;
  } catch (...) {
  }
  try {
    task();
  } catch (...) {
  }
}

Error decodeStopped(Engine& engine, const CallStop& stop, const Error& failure) {
  if (stop.stopped()) return cancelled(kDecodeFailed, stop.reason().why());
  if (failure.code() == ErrorCode::DeadlineExceeded) {
    return deadlineExceeded(kDecodeFailed, engine.settings().limit);
  }
  return failure;
}

}  // namespace norve::detail
