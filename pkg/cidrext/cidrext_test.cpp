/*
 * Checks how an allow list and a deny list combine into one decision, and how a bad entry is
 * reported. Tables of cases build a list through NewAllowDenyList, then either ask it about an
 * address or compare its error text. Each decision case goes through both IsAllowed and
 * IsAllowedRaw, so the two must agree.
 */
#include "pkg/cidrext/cidrext.hpp"

#include <gtest/gtest.h>

namespace kivo::cidrext {
namespace {

TEST(AllowDenyList, Decisions) {
  struct Case {
    std::vector<std::string> allow, deny;
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "10.2.3.4", true},
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "10.1.2.3", false},
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "192.0.2.1", false},
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "::ffff:10.1.2.3", false},
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "::ffff:10.2.0.1", true},
      {{}, {}, "192.0.2.1", true},
      {{}, {}, "2001:db8::1", true},
      {{}, {"192.0.2.0/24"}, "192.0.2.1", false},
      {{}, {"192.0.2.0/24"}, "198.51.100.1", true},
      {{"2001:db8::/32", "192.0.2.0/24"}, {}, "2001:db8::5", true},
      {{"2001:db8::/32", "192.0.2.0/24"}, {}, "192.0.2.9", true},
      {{"2001:db8::/32", "192.0.2.0/24"}, {}, "2001:db9::5", false},
      {{"10.1.2.3/8"}, {}, "10.200.0.1", true},  // host address with a prefix length means its network
  };
  for (const auto& c : cases) {
    auto l = NewAllowDenyList(c.allow, c.deny);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    auto ip = netip::ParseAddr(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(l->IsAllowed(*ip), c.want) << c.ip;
    EXPECT_EQ(l->IsAllowedRaw(c.ip), c.want) << c.ip;
  }
}

TEST(AllowDenyList, RawRefusesWhatDoesNotParse) {
  auto l = NewAllowDenyList({}, {});
  ASSERT_TRUE(l.has_value());
  // With both lists empty IsAllowed accepts any address, so false can come only from the failed
  // parse.
  for (const char* s : {"", "junk", " 1.2.3.4", "1.2.3.4:80", "10.0.0.0/8"}) EXPECT_FALSE(l->IsAllowedRaw(s)) << s;
}

TEST(AllowDenyList, ConstructionErrors) {
  struct Case {
    std::vector<std::string> allow, deny;
    const char* want;
  };
  // The first case has bad entries in both lists, yet only "bad" is reported.
  const Case cases[] = {
      {{"10.0.0.0/8", "bad", "worse"}, {"also"}, "failed to parse allow CIDR bad: invalid CIDR address: bad"},
      {{"10.0.0.0/8"}, {"10.0.0.0/33"}, "failed to parse deny CIDR 10.0.0.0/33: invalid CIDR address: 10.0.0.0/33"},
      {{"10.0.0.1"}, {}, "failed to parse allow CIDR 10.0.0.1: invalid CIDR address: 10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto l = NewAllowDenyList(c.allow, c.deny);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kivo::cidrext
