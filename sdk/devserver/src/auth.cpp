#include "auth.hpp"

#include <sodium.h>

#include <fstream>
#include <iterator>

#include "norve_common/ascii.hpp"

namespace norve::devserver {
namespace {

using Hash = std::array<unsigned char, 32>;

Hash hashOf(std::string_view text) {
  Hash out;
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return out;
}

bool isToken68(std::string_view text) {
  std::size_t i = 0;
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~+/").find(c) != std::string_view::npos;
  };
  while (i < text.size() && plain(text[i])) ++i;
  if (i == 0) return false;
  while (i < text.size() && text[i] == '=') ++i;
  return i == text.size();
}

// A string that is wiped when it goes.
struct Wiped {
  std::string text;
  ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

Result<BearerToken> BearerToken::FromText(std::string_view token) {
  while (!token.empty() && std::string_view("\r\n \t").find(token.back()) != std::string_view::npos)
    token.remove_suffix(1);
  if (token.empty()) return Error::Plain("it is empty");
  if (!isToken68(token))
    return Error::Plain(
        "it is not one token (letters, digits and \"-._~+/\", then \"=\" padding) on one line");
  BearerToken out;
  out.hash_ = hashOf(token);
  return out;
}

Result<BearerToken> BearerToken::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Plain("cannot read the auth token file " + path);
  Wiped text;
  // A token is short: a file of more than 4 KiB is not one.
  text.text.resize(4097);
  in.read(text.text.data(), static_cast<std::streamsize>(text.text.size()));
  if (in.bad()) return Error::Plain("cannot read the auth token file " + path);
  text.text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.text.size() > 4096)
    return Error::Plain("the auth token file " + path + " holds more than 4096 bytes");
  auto token = FromText(text.text);
  if (!token)
    return Error::Plain("the auth token file " + path + " is unusable: " + token.error().text());
  return token;
}

BearerToken::Verdict BearerToken::Check(std::string_view authorization) const {
  // "Bearer" in any letter case (RFC 9110 11.1), one or more spaces, the token.
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() ||
      !common::EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ')
    return Verdict::Missing;
  std::string_view given = authorization.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  // Hashes of equal length compared in constant time: neither the token's bytes nor its length
  // show in the time a refusal takes.
  Hash got = hashOf(given);
  bool right = sodium_memcmp(got.data(), hash_.data(), got.size()) == 0;
  sodium_memzero(got.data(), got.size());
  return right ? Verdict::Right : Verdict::Wrong;
}

}  // namespace norve::devserver
