// The bearer token that --auth-token-file asks of every API request. Only a hash of it is kept,
// and a request's token is compared with it in constant time.
//
//   auto token = BearerToken::FromFile("/run/secrets/devserver-token");
//   if (token->Check(authorizationHeader) != BearerToken::Verdict::Right) refuse(401);
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <norve/result.hpp>

namespace norve::devserver {

class BearerToken {
 public:
  /// The token is the file's text without its trailing line break (and spaces or tabs). It must
  /// be a token68 (RFC 9110 11.2: letters, digits, "-._~+/", then "=" padding), so that it can be
  /// sent as "Authorization: Bearer TOKEN". Errors name the file, never the token.
  static Result<BearerToken> FromFile(const std::string& path);
  static Result<BearerToken> FromText(std::string_view token);

  enum class Verdict { Missing, Wrong, Right };
  /// `authorization` is the request's "Authorization" field value ("" when there is none).
  Verdict Check(std::string_view authorization) const;

 private:
  std::array<unsigned char, 32> hash_{};
};

}  // namespace norve::devserver
