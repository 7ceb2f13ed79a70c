#include "norve/client.hpp"

#include <optional>
#include <string>

#include "http.hpp"
#include "json_writer.hpp"
#include "out_of_memory.hpp"
#include "records.hpp"
#include "testing.hpp"
#include "url_encoding.hpp"

namespace norve {

struct Client::Impl {
  Impl(std::string url, std::shared_ptr<const Signer> s, ClientOptions o)
      : baseURL(std::move(url)),
        assertURL(baseURL + "/v1/assert"),
        signer(std::move(s)),
        options(o),
        httpClient(options.Timeout, options.MaxReplyBytes),
        getHeaders({agentHeader()}),
        // An empty "Expect:" keeps libcurl from waiting for a 100-continue on larger bodies.
        bodyHeaders({"Content-Type: application/json", agentHeader(), "Expect:"}) {}

  std::string agentHeader() const {
    return "X-Agent-Id: " + (signer ? signer->PublicKey() : std::string());
  }

  const std::string baseURL;
  const std::string assertURL;  // the same for every Assert
  const std::shared_ptr<const Signer> signer;
  const ClientOptions options;
  detail::HttpClient httpClient;
  // The agent id never changes, so both header sets are made once.
  const detail::HeaderList getHeaders;
  const detail::HeaderList bodyHeaders;

  // What makes every call of this client fail before it starts, if anything.
  std::optional<Error> unusable() const {
    if (!signer) return Error::Plain("norve: client has no signer", ErrorCode::InvalidArgument);
    if (options.Timeout <= std::chrono::milliseconds::zero()) {
      return Error::Plain("norve: invalid client options: Timeout must be positive, got " +
                              std::to_string(options.Timeout.count()) + "ms",
                          ErrorCode::InvalidArgument);
    }
    return std::nullopt;
  }

  // One exchange: `body` is the request already written as JSON (or null), `decode` reads a
  // successful reply's body (or is null to discard it).
  template <class Decode>
  Result<void> doJSON(std::stop_token ctx, const char* method, const std::string& url,
                      const std::string* body, Decode decode);
};

namespace detail {

struct ClientAccess {
  static Client::Impl& impl(const Client& c) { return *c.impl_; }

  // The client's state for one call: a shared hold on it, so that dropping the last `Client`
  // while this call runs leaves the call's state alive until it returns.
  static Result<std::shared_ptr<Client::Impl>> hold(const Client& c) {
    if (!c.impl_) return Error::Plain("norve: client is empty", ErrorCode::InvalidArgument);
    if (auto e = c.impl_->unusable()) return *e;
    return c.impl_;
  }
};

std::size_t ConnectionsOpenedForTesting(const Client& client) {
  return ClientAccess::impl(client).httpClient.connectionsOpened();
}

}  // namespace detail

template <class Decode>
Result<void> Client::Impl::doJSON(std::stop_token ctx, const char* method, const std::string& url,
                                  const std::string* body, Decode decode) {
  auto reply = httpClient.exchange(std::move(ctx), method, url,
                                   body != nullptr ? bodyHeaders : getHeaders, body);
  if (!reply) return reply.error();

  if (reply->status >= 400) return detail::decodeFailure(reply->status, reply->body);
  if constexpr (!std::is_same_v<Decode, std::nullptr_t>) {
    if (auto ok = decode(reply->body); !ok) {
      return Error::Wrap("norve: failed to decode response: ", ok.error());
    }
  }
  return {};
}

namespace {

Result<std::string> assertOnce(const Client& client, std::stop_token ctx, Assertion assertion) {
  auto held = detail::ClientAccess::hold(client);
  if (!held) return held.error();
  const auto& impl = **held;
  auto signedAssertion = SignAssertion(*impl.signer, std::move(assertion));
  if (!signedAssertion) return signedAssertion.error();

  std::string body;
  body.reserve(512);
  detail::JsonWriter w(body);
  detail::write(w, *signedAssertion);
  if (auto ok = w.finish(); !ok) {
    return Error::Wrap("norve: failed to marshal request: ", ok.error(),
                       ErrorCode::InvalidArgument);
  }

  std::string hash;
  auto ok = (*held)->doJSON(std::move(ctx), "POST", impl.assertURL, &body,
                            [&](std::string_view text) -> Result<void> {
                              auto named = detail::decodeCreated(text);
                              if (!named) return named.error();
                              hash = std::move(*named);
                              return {};
                            });
  if (!ok) return ok.error();
  return hash;
}

Result<SkepticResult> skepticOnce(const Client& client, std::stop_token ctx,
                                  const SkepticQueryParams& params) {
  auto held = detail::ClientAccess::hold(client);
  if (!held) return held.error();
  std::string url = (*held)->baseURL + "/v1/skeptic?";
  url += detail::encodeQuery({{"subject", params.Subject}, {"predicate", params.Predicate}});

  SkepticResult result;
  auto ok = (*held)->doJSON(std::move(ctx), "GET", url, nullptr,
                            [&](std::string_view text) -> Result<void> {
                              auto decoded = detail::decodeSkeptic(text);
                              if (!decoded) return decoded.error();
                              result = std::move(*decoded);
                              return {};
                            });
  if (!ok) return ok.error();
  return result;
}

}  // namespace

// Nothing is thrown across the interface: running out of memory anywhere in a call is its error.
Result<std::string> Client::Assert(std::stop_token ctx, Assertion assertion) const {
  return detail::returningOutOfMemory(
      [&] { return assertOnce(*this, std::move(ctx), std::move(assertion)); });
}

Result<SkepticResult> Client::Skeptic(std::stop_token ctx, const SkepticQueryParams& params) const {
  return detail::returningOutOfMemory([&] { return skepticOnce(*this, std::move(ctx), params); });
}

Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer, ClientOptions options) {
  return Client(std::make_shared<Client::Impl>(std::move(baseURL), std::move(signer), options));
}

Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer) {
  return NewClient(std::move(baseURL), std::move(signer), ClientOptions{});
}

}  // namespace norve
