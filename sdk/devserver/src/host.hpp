// Which host names the server answers to. A browser sends the name it was pointed at in "Host";
// a page of another site that has its own name resolve to this machine (DNS rebinding) still
// sends that foreign name, so refusing names the server does not know closes that door.
//
//   auto host = ParseAuthority("LocalHost:3000");  // host->host == "localhost"
//   HostCheck check("127.0.0.1", {"127.0.0.1"}, {"dev.example"});
//   check.Allows(host->host, local);                // true
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace norve::devserver {

struct Authority {
  /// Letter case folded and one trailing dot taken off a name; an IPv6 address without brackets.
  std::string host;
  bool ipv6 = false;  // it was in brackets
};

/// The host of `uri-host [":" port]` (RFC 3986 3.2.2, as a Host field value or the authority of
/// an absolute URI); nullopt when the text is not of that form. Stricter than RFC 3986 in two
/// places: a comma is refused (it is how two Host fields read once folded into one), and so is
/// the IPvFuture form.
std::optional<Authority> ParseAuthority(std::string_view text);

class HostCheck {
 public:
  /// `listenHost` as given to --listen (a name, an address, or "" for every interface), the
  /// addresses bound, and the names added with --allowed-host.
  HostCheck(std::string listenHost, const std::vector<std::string>& bound,
            const std::vector<std::string>& allowed);

  /// True for "localhost", a loopback address, the listen host or an address bound, an added
  /// name, and the address `local` the connection came in on (which covers listening on every
  /// interface).
  bool Allows(const Authority& host, const boost::asio::ip::address& local) const;

 private:
  std::vector<std::string> names_;
  std::vector<boost::asio::ip::address> addresses_;
};

}  // namespace norve::devserver
