/*
 * Checks how address text becomes a class and how an allow list turns that class into a pass or a
 * refusal. The tables build on one another: classification comes first, then the parser's limits,
 * then matching of list entries, and last Refuses, which weighs class, entries and whether the
 * host was named. Rows are independent of each other, so new ones can go in at any place.
 */
#include "guard.hpp"

#include <gtest/gtest.h>

namespace halvecrest {
namespace {

using C = AddressClass;

TEST(ClassifyAddress, EveryClassAndEmbeddedForm) {
  struct Case {
    std::string_view address;
    AddressClass want;
  } cases[] = {
      {"8.8.8.8", C::kPublic},
      {"1.1.1.1", C::kPublic},
      {"2606:4700::1111", C::kPublic},
      {"0.0.0.0", C::kUnspecified},
      {"0.1.2.3", C::kUnspecified},  // "this network"
      {"::", C::kUnspecified},
      {"127.0.0.1", C::kLoopback},
      {"127.255.255.254", C::kLoopback},
      {"::1", C::kLoopback},
      {"10.0.0.1", C::kPrivate},
      {"172.16.0.1", C::kPrivate},
      {"172.31.255.255", C::kPrivate},
      {"172.32.0.1", C::kPublic},
      {"172.15.255.255", C::kPublic},
      {"192.168.1.1", C::kPrivate},
      {"fec0::1", C::kPrivate},       // old site-local
      {"64:ff9b:1::1", C::kPrivate},  // local-use translation prefix
      {"169.254.169.254", C::kLinkLocal},
      {"fe80::1", C::kLinkLocal},
      {"febf:ffff::1", C::kLinkLocal},
      {"100.64.0.1", C::kShared},
      {"100.127.255.255", C::kShared},
      {"100.128.0.1", C::kPublic},
      {"100.63.255.255", C::kPublic},
      {"fc00::1", C::kUniqueLocal},
      {"fd12:3456::1", C::kUniqueLocal},
      {"224.0.0.1", C::kMulticast},
      {"239.255.255.250", C::kMulticast},
      {"ff02::1", C::kMulticast},
      {"255.255.255.255", C::kReserved},
      {"240.0.0.1", C::kReserved},
      {"198.18.0.1", C::kReserved},
      // IPv4 carried inside IPv6 takes the class of the IPv4 address.
      {"::ffff:127.0.0.1", C::kLoopback},  // mapped
      {"::ffff:10.1.2.3", C::kPrivate},
      {"::ffff:8.8.8.8", C::kPublic},
      {"::127.0.0.1", C::kLoopback},  // compatible
      {"::169.254.169.254", C::kLinkLocal},
      {"::ffff:0:127.0.0.1", C::kLoopback},  // translated
      {"64:ff9b::127.0.0.1", C::kLoopback},  // NAT64
      {"64:ff9b::10.0.0.1", C::kPrivate},
      {"64:ff9b::8.8.8.8", C::kPublic},
      {"2002:7f00:1::", C::kLoopback},       // 6to4 of 127.0.0.1
      {"2002:a9fe:a9fe::1", C::kLinkLocal},  // 6to4 of 169.254.169.254
      {"2002:0808:0808::1", C::kPublic},
      {"2001:0:7f00:1::", C::kLoopback},            // Teredo, server 127.0.0.1
      {"2001:0:808:808::80f5:fffe", C::kLoopback},  // Teredo, client ~ -> 127.10.0.1
      {"2001:0:808:808::f7f7:f7f7", C::kPublic},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::Parse(c.address);
    // This has to stop the test, since the next statement dereferences the result.
    ASSERT_TRUE(a) << c.address;
    // Comparing names instead of enum values makes a failure readable, at the price that two
    // classes sharing a name would not be told apart.
    EXPECT_EQ(AddressClassName(ClassifyAddress(*a)), std::string(AddressClassName(c.want)))
        << c.address;
  }
}

TEST(IpAddress, ParsesOnlyNumericAddresses) {
  // Brackets are accepted only around IPv6 and only as a pair. A zone suffix, a leading zero and a
  // trailing space are refused too; the list parser below does its own trimming around commas.
  for (std::string_view bad : {"", "localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "[1.2.3.4]",
                               "::1%lo", "01.2.3.4", "[::1", "1.2.3.4 "}) {
    EXPECT_FALSE(IpAddress::Parse(bad)) << bad;
  }
  EXPECT_EQ(IpAddress::Parse("[::1]")->ToString(), "::1");
  EXPECT_EQ(IpAddress::Parse("::ffff:1.2.3.4")->Unmapped().ToString(), "1.2.3.4");
}

TEST(AllowList, ParsesAndMatches) {
  std::string error;
  auto list = AllowList::Parse(
      " 127.0.0.2 , 10.1.0.0/16,[fd00::1],fe80::/10, Api.Internal., "
      "::ffff:192.168.7.0/120,",
      &error);
  ASSERT_TRUE(list) << error;
  struct Case {
    std::string_view address;
    bool allowed;
  } cases[] = {
      {"127.0.0.2", true},    {"127.0.0.1", false}, {"::ffff:127.0.0.2", true},
      {"10.1.255.255", true}, {"10.2.0.0", false},  {"fd00::1", true},
      {"fd00::2", false},     {"fe80::abcd", true}, {"192.168.7.200", true},
      {"192.168.8.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list->AllowsAddress(*IpAddress::Parse(c.address)), c.allowed) << c.address;
  }
  // Names match whole, ignoring case and one final dot on either side. Neither a parent domain nor
  // a subdomain of an entry gets in.
  EXPECT_TRUE(list->AllowsHost("api.internal"));
  EXPECT_TRUE(list->AllowsHost("API.INTERNAL."));
  EXPECT_FALSE(list->AllowsHost("internal"));
  EXPECT_FALSE(list->AllowsHost("x.api.internal"));

  for (std::string_view bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "1.2.3/8",
                               "bad host", "a/b", "10.0.0.0/-1"}) {
    EXPECT_FALSE(AllowList::Parse(bad, &error)) << bad;
    // The error has to quote the entry it rejects. Four characters are enough to recognise it, and
    // substr takes what there is when the entry is shorter, as with "a/b".
    EXPECT_NE(error.find(bad.substr(0, 4)), std::string::npos) << error;
  }
  // A list of nothing but blanks is a valid empty list, not an error.
  auto empty = AllowList::Parse(" , ", &error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());
}

// A name entry opens the private network its name points into, never loopback, link-local
// (where cloud metadata answers) or unspecified addresses; an address or range entry does.
TEST(AllowList, NameEntriesDoNotOpenThisMachineOrItsLink) {
  std::string error;
  auto names = AllowList::Parse("api.internal", &error);
  auto ranges = AllowList::Parse("127.0.0.0/8,169.254.169.254,::", &error);
  ASSERT_TRUE(names && ranges) << error;
  struct Case {
    std::string_view address;
    std::optional<AddressClass> by_name;   // refused class with the name entry
    std::optional<AddressClass> by_range;  // refused class with the range entries
  } cases[] = {
      {"10.1.2.3", std::nullopt, AddressClass::kPrivate},
      {"100.64.0.1", std::nullopt, AddressClass::kShared},
      {"fd00::1", std::nullopt, AddressClass::kUniqueLocal},
      {"8.8.8.8", std::nullopt, std::nullopt},
      {"127.0.0.1", AddressClass::kLoopback, std::nullopt},
      {"::ffff:127.0.0.1", AddressClass::kLoopback, std::nullopt},
      {"::1", AddressClass::kLoopback, AddressClass::kLoopback},
      {"169.254.169.254", AddressClass::kLinkLocal, std::nullopt},
      {"fe80::1", AddressClass::kLinkLocal, AddressClass::kLinkLocal},
      {"0.0.0.0", AddressClass::kUnspecified, AddressClass::kUnspecified},
      {"::", AddressClass::kUnspecified, std::nullopt},
      {"224.0.0.1", AddressClass::kMulticast, AddressClass::kMulticast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto ip = *IpAddress::Parse(c.address);
    EXPECT_EQ(names->Refuses(ip, /*named_host=*/true), c.by_name);
    EXPECT_EQ(ranges->Refuses(ip, /*named_host=*/false), c.by_range);
    // Not being named, the host gets nothing from the name entry.
    EXPECT_EQ(names->Refuses(ip, false), ip == *IpAddress::Parse("8.8.8.8")
                                             ? std::nullopt
                                             : std::optional(ClassifyAddress(ip)));
  }
}

}  // namespace
}  // namespace halvecrest
