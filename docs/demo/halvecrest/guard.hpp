// Destination guard of the relay: which addresses an upstream connection may go to.
//
// By default only public unicast addresses are reachable. An operator's allow list (host names,
// addresses and CIDR ranges) opens exceptions; a name entry never opens this machine, its link
// or "any address". The check is made on each address the client
// actually connects to, so it holds whatever a name resolves to at that moment.
//
//   auto allow = AllowList::Parse("127.0.0.2,10.1.0.0/16,api.internal", &error);
//   auto a = IpAddress::Parse("10.1.2.3");
//   bool ok = allow->AllowsAddress(*a) || ClassifyAddress(*a) == AddressClass::kPublic;
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace halvecrest {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes

  // Dotted IPv4 or IPv6 text, IPv6 optionally in brackets ("[::1]"); no zone, no port.
  static std::optional<IpAddress> Parse(std::string_view text);
  static std::optional<IpAddress> FromSockaddr(const sockaddr* address, unsigned length);
  static IpAddress V4(std::uint32_t host_order);
  std::uint32_t V4Value() const;  // host order; meaningful when !v6
  std::string ToString() const;
  // The IPv4 address of an IPv4-mapped IPv6 address ("::ffff:a.b.c.d"), else itself.
  IpAddress Unmapped() const;
  bool operator==(const IpAddress&) const = default;
};

enum class AddressClass {
  kPublic,
  kUnspecified,  // 0.0.0.0/8, ::
  kLoopback,     // 127.0.0.0/8, ::1
  kPrivate,      // 10/8, 172.16/12, 192.168/16, fec0::/10, 64:ff9b:1::/48
  kLinkLocal,    // 169.254/16, fe80::/10
  kShared,       // 100.64/10
  kUniqueLocal,  // fc00::/7
  kMulticast,    // 224/4, ff00::/8
  kReserved,     // 240/4 (with the broadcast address), 198.18/15
};

// "loopback", "private", ...
const char* AddressClassName(AddressClass c);

// The class of an address. An IPv6 address that carries an IPv4 address (IPv4-mapped,
// IPv4-compatible, IPv4-translated, NAT64 64:ff9b::/96, 6to4 2002::/16, Teredo 2001::/32) takes
// the class of the IPv4 address it carries when that one is not public.
AddressClass ClassifyAddress(const IpAddress& address);

struct CidrRange {
  IpAddress base;
  int prefix = 0;
  bool Contains(const IpAddress& address) const;
};

// The operator's exceptions to the guard.
class AllowList {
 public:
  // Comma-separated entries, blanks around them ignored: CIDR ranges ("10.0.0.0/8", "fd00::/8"),
  // addresses ("127.0.0.2", "[::1]") and host names ("api.internal", matched without regard to
  // case or a trailing dot). nullopt with the reason in *error for a malformed entry.
  static std::optional<AllowList> Parse(std::string_view text, std::string* error);

  bool AllowsHost(std::string_view host) const;
  bool AllowsAddress(const IpAddress& address) const;

  // The class for which `address` is refused as a destination, or nullopt when it may be
  // reached. `named_host`: the URL's host is one of the name entries. A name entry opens the
  // private, shared and unique-local addresses the name resolves to, but never loopback,
  // link-local, unspecified, multicast or reserved ones: a name's DNS may be in other hands.
  // Only an address or range entry opens those.
  std::optional<AddressClass> Refuses(const IpAddress& address, bool named_host) const;
  bool Empty() const { return hosts_.empty() && ranges_.empty(); }

 private:
  std::vector<std::string> hosts_;
  std::vector<CidrRange> ranges_;
};

}  // namespace halvecrest
