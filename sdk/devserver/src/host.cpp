/*
 * Splits the host out of an authority text and decides whether the server answers to it.
 * ParseAuthority brings a host to one spelling, and the HostCheck constructor does the same to the
 * names and addresses it is given, so Allows can compare by plain equality. The two lists are
 * filled once in the constructor and only read afterwards. Ports are checked for form and then
 * dropped.
 */
#include "host.hpp"

#include <algorithm>

#include "norve_common/ascii.hpp"

namespace norve::devserver {
namespace {

namespace ip = boost::asio::ip;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 reg-name: unreserved, pct-encoded and sub-delims, less the comma.
bool isRegName(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+;=").find(c) != std::string_view::npos) continue;
    // Both digits must lie inside the text: "a%41" passes, while "a%4" fails the bound (1 + 2 is
    // not below 3) and is refused.
    if (c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// An empty port passes, so "localhost:" reads like "localhost". No range is checked, since the
// value is not kept.
bool isPort(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// IPv4-mapped IPv6 addresses (an IPv4 peer of a dual-stack socket) as the IPv4 address.
ip::address plainAddress(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> addressOf(const Authority& host) {
  boost::system::error_code ec;
  ip::address a;
  if (host.ipv6) {
    a = ip::make_address_v6(host.host, ec);
  } else {
    a = ip::make_address_v4(host.host, ec);  // dotted decimal only, as inet_pton reads it
  }
  if (ec) return std::nullopt;
  return plainAddress(a);
}

std::string normalName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = common::AsciiLower(c);
  // The root's dot ("localhost."); "x.." is no name, and stays as it is.
  if (out.size() > 1 && out.back() == '.' && out[out.size() - 2] != '.') out.pop_back();
  return out;
}

}  // namespace

std::optional<Authority> ParseAuthority(std::string_view text) {
  Authority out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
    // An IPv6 address, without a zone (RFC 3986 has none; inet_pton would take "%eth0").
    if (inside.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto a = ip::make_address_v6(std::string(inside), ec);
    if (ec) return std::nullopt;
    // Printing the parsed address gives one spelling: "[0:0:0:0:0:0:0:1]" becomes "::1".
    out.host = a.to_string();
    out.ipv6 = true;
  } else {
    // An IPv6 address without brackets fails here: "::1" splits at its first colon into an empty
    // name and the port ":1", which isPort refuses.
    std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    if (!isRegName(name)) return std::nullopt;
    out.host = normalName(name);
  }
  if (!isPort(port)) return std::nullopt;
  return out;
}

HostCheck::HostCheck(std::string listenHost, const std::vector<std::string>& bound,
                     const std::vector<std::string>& allowed) {
  names_.push_back("localhost");
  // An empty name must stay out of the list, because ParseAuthority accepts an empty text and its
  // empty host would then match.
  if (!listenHost.empty()) names_.push_back(normalName(listenHost));
  for (const auto& name : allowed) names_.push_back(normalName(name));
  for (const auto& text : bound) {
    boost::system::error_code ec;
    auto a = ip::make_address(text, ec);
    if (!ec && !a.is_unspecified()) addresses_.push_back(plainAddress(a));
  }
}

bool HostCheck::Allows(const Authority& host, const ip::address& local) const {
  if (std::find(names_.begin(), names_.end(), host.host) != names_.end()) return true;
  // Names are not resolved: one that is neither listed nor an address is refused.
  auto a = addressOf(host);
  if (!a) return false;
  if (a->is_loopback()) return true;
  if (std::find(addresses_.begin(), addresses_.end(), *a) != addresses_.end()) return true;
  return *a == plainAddress(local);
}

}  // namespace norve::devserver
