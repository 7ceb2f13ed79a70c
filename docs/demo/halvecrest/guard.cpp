/*
 * Sorts an IP address into one class and decides from that class and an operator's list whether a
 * connection may go to it. Text and socket addresses are first brought into one 16-byte form in
 * network order. IPv6 addresses are searched for an IPv4 address inside them, so both families
 * share the IPv4 table. Refuses() is where the parts meet: the listed ranges come first, then the
 * class, then the caller's word on whether the host matched a name entry. No names are resolved
 * here.
 */
#include "guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "text.hpp"

namespace halvecrest {
namespace {

bool InV4(std::uint32_t a, std::uint32_t base, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (base & mask);
}

constexpr std::uint32_t Quad(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// The ranges don't overlap, so the order of the tests is free. Whatever matches none of them
// counts as public, so a range that is to be refused needs a test here.
AddressClass ClassifyV4(std::uint32_t a) {
  if (InV4(a, Quad(0, 0, 0, 0), 8)) return AddressClass::kUnspecified;
  if (InV4(a, Quad(127, 0, 0, 0), 8)) return AddressClass::kLoopback;
  if (InV4(a, Quad(10, 0, 0, 0), 8) || InV4(a, Quad(172, 16, 0, 0), 12) ||
      InV4(a, Quad(192, 168, 0, 0), 16)) {
    return AddressClass::kPrivate;
  }
  if (InV4(a, Quad(169, 254, 0, 0), 16)) return AddressClass::kLinkLocal;
  if (InV4(a, Quad(100, 64, 0, 0), 10)) return AddressClass::kShared;
  if (InV4(a, Quad(224, 0, 0, 0), 4)) return AddressClass::kMulticast;
  if (InV4(a, Quad(240, 0, 0, 0), 4) || InV4(a, Quad(198, 18, 0, 0), 15)) {
    return AddressClass::kReserved;
  }
  return AddressClass::kPublic;
}

// Reads four bytes, most significant first, whatever the machine's byte order; `at` may be at most
// 12.
std::uint32_t Word(const std::array<std::uint8_t, 16>& b, int at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool AllZero(const std::array<std::uint8_t, 16>& b, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The worse of the classes of the IPv4 addresses an IPv6 address carries, or nullopt when it
// carries none.
std::optional<AddressClass> EmbeddedClass(const std::array<std::uint8_t, 16>& b) {
  std::uint32_t low = Word(b, 12);
  // Bytes 0 to 9, the upper bound being exclusive: the 80 zero bits that the mapped and compatible
  // forms share.
  bool zero_80 = AllZero(b, 0, 10);
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible).
  if (zero_80 && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    return ClassifyV4(low);
  }
  // ::ffff:0:a.b.c.d (translated).
  if (AllZero(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
    return ClassifyV4(low);
  }
  // 64:ff9b::/96 (NAT64).
  if (Word(b, 0) == 0x0064ff9b && AllZero(b, 4, 12)) return ClassifyV4(low);
  // 2002:a.b.c.d::/48 (6to4).
  if (b[0] == 0x20 && b[1] == 0x02) {
    // The IPv4 address sits right after the 16-bit prefix: 2002:7f00:1:: carries 127.0.0.1.
    return ClassifyV4(std::uint32_t{b[2]} << 24 | std::uint32_t{b[3]} << 16 |
                      std::uint32_t{b[4]} << 8 | b[5]);
  }
  // 2001:0::/32 (Teredo): the server's address in plain, the client's inverted.
  if (Word(b, 0) == 0x20010000) {
    AddressClass server = ClassifyV4(Word(b, 4));
    // A non-public server settles the class; otherwise the client does. Last bytes 80ff:fffe
    // invert to 7f00:0001, so that client is 127.0.0.1.
    return server != AddressClass::kPublic ? server : ClassifyV4(~low);
  }
  return std::nullopt;
}

AddressClass ClassifyV6(const std::array<std::uint8_t, 16>& b) {
  if (AllZero(b, 0, 16)) return AddressClass::kUnspecified;
  if (AllZero(b, 0, 15) && b[15] == 1) return AddressClass::kLoopback;
  if (auto embedded = EmbeddedClass(b)) return *embedded;
  if (b[0] == 0xff) return AddressClass::kMulticast;
  // The mask keeps the top two bits of the second byte, so this takes fe80 to febf and the next
  // test fec0 to feff.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::kLinkLocal;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressClass::kPrivate;  // old site-local
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::kUniqueLocal;
  if (Word(b, 0) == 0x0064ff9b && b[4] == 0 && b[5] == 1) return AddressClass::kPrivate;
  return AddressClass::kPublic;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;
  }
  // 45 characters is the longest IPv6 text, INET6_ADDRSTRLEN less its terminator.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string copy(text);
  IpAddress out;
  if (copy.find(':') != std::string::npos) {
    out.v6 = true;
    if (inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET, copy.c_str(), out.bytes.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The length is checked before the cast structure is read, so a truncated address gives nullopt,
// as does any other family. The socket fields are already in network order and are copied without
// swapping.
std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* address, unsigned length) {
  IpAddress out;
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// The twelve unused bytes stay zero, which the defaulted operator== relies on, since it compares
// all sixteen.
IpAddress IpAddress::V4(std::uint32_t a) {
  IpAddress out;
  out.bytes = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
               static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
  return out;
}

std::uint32_t IpAddress::V4Value() const {
  return Word(bytes, 0);
}

std::string IpAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

// Only the mapped form is converted. NAT64, 6to4 and the other carrying forms stay IPv6 here, so
// they are matched against IPv6 ranges even though their class comes from the IPv4 address.
IpAddress IpAddress::Unmapped() const {
  if (v6 && AllZero(bytes, 0, 10) && bytes[10] == 0xff && bytes[11] == 0xff) {
    return V4(Word(bytes, 12));
  }
  return *this;
}

const char* AddressClassName(AddressClass c) {
  switch (c) {
    case AddressClass::kPublic:
      return "public";
    case AddressClass::kUnspecified:
      return "unspecified";
    case AddressClass::kLoopback:
      return "loopback";
    case AddressClass::kPrivate:
      return "private";
    case AddressClass::kLinkLocal:
      return "link-local";
    case AddressClass::kShared:
      return "shared";
    case AddressClass::kUniqueLocal:
      return "unique-local";
    case AddressClass::kMulticast:
      return "multicast";
    case AddressClass::kReserved:
      return "reserved";
  }
  return "unknown";
}

AddressClass ClassifyAddress(const IpAddress& address) {
  return address.v6 ? ClassifyV6(address.bytes) : ClassifyV4(address.V4Value());
}

bool CidrRange::Contains(const IpAddress& address) const {
  IpAddress a = address.Unmapped();
  if (a.v6 != base.v6) return false;
  int full = prefix / 8, rest = prefix % 8;
  for (int i = 0; i < full; ++i) {
    if (a.bytes[i] != base.bytes[i]) return false;
  }
  // Also keeps the index in bounds: for an IPv6 /128, `full` is 16, one past the last byte.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (base.bytes[full] & mask);
}

std::optional<AllowList> AllowList::Parse(std::string_view text, std::string* error) {
  AllowList out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = TrimBlanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty entries are skipped, so a doubled or trailing comma is accepted and empty text gives
    // an empty list.
    if (entry.empty()) continue;

    std::size_t slash = entry.find('/');
    auto address = IpAddress::Parse(entry.substr(0, slash));
    // A slash commits the entry to being a range. Without one, text that isn't an address is tried
    // as a host name below.
    if (slash != std::string_view::npos || address) {
      if (!address) {
        *error = "bad address in \"" + std::string(entry) + "\"";
        return std::nullopt;
      }
      CidrRange range{*address, address->v6 ? 128 : 32};
      if (slash != std::string_view::npos) {
        std::string_view bits = entry.substr(slash + 1);
        // -1 marks a bad prefix and ends the loop. The limit of three digits keeps the sum from
        // overflowing.
        int prefix = bits.empty() || bits.size() > 3 ? -1 : 0;
        for (std::size_t i = 0; prefix >= 0 && i < bits.size(); ++i) {
          prefix = bits[i] >= '0' && bits[i] <= '9' ? prefix * 10 + (bits[i] - '0') : -1;
        }
        if (prefix < 0 || prefix > range.prefix) {
          *error = "bad prefix length in \"" + std::string(entry) + "\"";
          return std::nullopt;
        }
        range.prefix = prefix;
      }
      // A mapped IPv6 range is kept as the IPv4 range it stands for.
      if (range.base.Unmapped().v6 != range.base.v6 && range.prefix >= 96) {
        range.base = range.base.Unmapped();
        range.prefix -= 96;
      }
      out.ranges_.push_back(range);
      continue;
    }

    std::string host = LowerAscii(entry);
    if (host.back() == '.') host.pop_back();
    // A lone "." is empty by now and is refused, so hosts_ never holds an empty name.
    bool valid = !host.empty();
    for (char c : host) {
      valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                        c == '_');
    }
    if (!valid) {
      *error = "bad host name \"" + std::string(entry) + "\"";
      return std::nullopt;
    }
    out.hosts_.push_back(std::move(host));
  }
  return out;
}

// Whole names are compared, so an entry "internal" doesn't cover "api.internal".
bool AllowList::AllowsHost(std::string_view host) const {
  if (hosts_.empty() || host.empty()) return false;
  std::string name = LowerAscii(host);
  if (name.back() == '.') name.pop_back();
  for (const std::string& h : hosts_) {
    if (h == name) return true;
  }
  return false;
}

std::optional<AddressClass> AllowList::Refuses(const IpAddress& address, bool named_host) const {
  if (AllowsAddress(address)) return std::nullopt;
  AddressClass c = ClassifyAddress(address);
  if (c == AddressClass::kPublic) return std::nullopt;
  bool opened_by_name = named_host && (c == AddressClass::kPrivate || c == AddressClass::kShared ||
                                       c == AddressClass::kUniqueLocal);
  if (opened_by_name) return std::nullopt;
  return c;
}

bool AllowList::AllowsAddress(const IpAddress& address) const {
  for (const CidrRange& range : ranges_) {
    if (range.Contains(address)) return true;
  }
  return false;
}

}  // namespace halvecrest
