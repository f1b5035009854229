// The trusted-proxy list: what it accepts, and which peer addresses it
// covers across IPv4, IPv6 and the IPv4-mapped form of the one in the other.
#include "core/u_address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

std::vector<TAddressRange> List(const std::string& text) {
  std::vector<TAddressRange> ranges;
  std::string why;
  EXPECT_TRUE(ParseAddressList(text, ranges, &why)) << text << ": " << why;
  return ranges;
}

TEST(AddressList, Membership) {
  struct {
    const char* list;
    const char* address;
    bool in;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.6", false},
      {" 10.0.0.5 , 192.168.1.1 ", "192.168.1.1", true},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the network ignored
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"10.0.0.5/32", "10.0.0.5", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::1", "2001:0db8:0:0:0:0:0:1", true},  // another spelling
      {"::1", "::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      // The mapped form and the plain one name the same machine.
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"::ffff:10.0.0.0/104", "10.1.1.1", true},
      {"::ffff:10.0.0.5", "10.0.0.5", true},
      {"::ffff:10.0.0.0/104", "11.1.1.1", false},
      // An IPv6 network does not reach IPv4 peers, nor the other way round.
      {"::/0", "10.0.0.1", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      // What is no address is never in the list.
      {"10.0.0.0/8", "10.0.0.1:443", false},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "unknown", false},
      {"", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressListContains(List(c.list), c.address), c.in) << c.list << " / " << c.address;
  }
}

TEST(AddressList, EntriesThatAreNoAddress) {
  for (const char* bad : {"10.0.0.256", "10.0.0", "localhost", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1",
                          "10.0.0.0/8x", "2001:db8::/129", "::ffff:10.0.0.0/95", "[::1]", "fe80::1%eth0",
                          "010.0.0.1", "10.0.0.1:80", "10.0.0.0/8/8"}) {
    std::vector<TAddressRange> ranges = List("127.0.0.1");
    std::string why;
    EXPECT_FALSE(ParseAddressList(std::string("10.0.0.1, ") + bad, ranges, &why)) << bad;
    EXPECT_TRUE(ranges.empty()) << bad;  // nothing half-read is kept
    EXPECT_NE(why.find(bad), std::string::npos) << why;
  }
}

TEST(AddressList, EmptyEntriesAreNoEntries) {
  EXPECT_TRUE(List("").empty());
  EXPECT_TRUE(List(" , ,").empty());
  EXPECT_EQ(List("10.0.0.1,,::1,").size(), 2u);
  EXPECT_EQ(List("10.0.0.0/8"), List("10.200.0.0/8"));  // one network, two spellings
}

}  // namespace
}  // namespace korvel
