// What a client's options ask of every transfer besides the request itself: the trust anchors
// and client certificate for https, the oldest TLS version taken, HTTP/2 where the server offers
// it, the caller's headers and the User-Agent; and the failures of a TLS handshake in words.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

#include "norve/options.hpp"
#include "norve/result.hpp"

namespace norve::detail {

/// The transfer settings that come from `ClientOptions`, fixed for the client's life.
struct TransportSettings {
  std::string caFile;     ///< empty: the system's store (unless `caPath` is given)
  std::string caPath;     ///< a hashed folder of CA certificates
  std::string certFile;   ///< the client certificate (PEM), empty: none
  std::string keyFile;    ///< its key (PEM), empty: in `certFile`
  std::string userAgent;  ///< the whole User-Agent value
};

TransportSettings transportSettings(const ClientOptions& options);

/// Why `options` cannot be used for any call: a header that is not a token, holds a control
/// character or is the SDK's own; a file or folder that cannot be read; a key without its
/// certificate. The text names the header or the file, never a header's value.
std::optional<Error> checkTransportOptions(const ClientOptions& options);

/// The caller's headers as libcurl takes them: "Name: value", or "Name;" for an empty value (a
/// bare "Name:" would only remove a header of libcurl's own).
std::vector<std::string> callerHeaderLines(const ClientOptions& options);

/// Sets the TLS and protocol options of `settings` on `easy`.
Result<void> applyTransportSettings(CURL* easy, const TransportSettings& settings);

/// A failed transfer's error when it was the TLS handshake or the files it needed, in words;
/// nothing for any other failure.
std::optional<Error> tlsFailure(CURL* easy, CURLcode code, const char* detail);

/// Overwrites `text` with zeros before it goes (a header value may be a secret).
void wipe(std::string& text) noexcept;
void wipe(char* text) noexcept;

}  // namespace norve::detail
