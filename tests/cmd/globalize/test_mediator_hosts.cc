// Which mediator host texts globalize takes for addresses (left alone) and
// which for names (deleted and added again).
#include <gtest/gtest.h>

#include "globalize_hosts.h"

namespace {

TEST(MediatorHosts, OnlyFourHexGroupsBetweenThreeDotsAreAnAddress) {
  struct Case {
    const char* text;
    bool address;
  } cases[] = {
      {"10.1.2.3", true},     {"192.168.100.254", true}, {"a.b.c.d", true},  // hex digits count as address digits
      {"node1", false},       {"10.1.2", false},         {"10.1.2.3.4", false}, {"10..2.3", false},
      {".1.2.3", false},      {"10.1.2.", false},        {"10.1.2.3x", false}, {"med-host.example", false},
      {"", false},            {"...", false},
  };
  for (const Case& c : cases) EXPECT_EQ(globalize::looks_like_ipv4(c.text), c.address) << '"' << c.text << '"';
}

}  // namespace
