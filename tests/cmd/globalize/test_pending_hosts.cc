// The record of mediator hosts globalize is registering again, as a later
// run reads it back: only names a host-name slot can hold, each once, at
// most one per mediator host of a set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "globalize_hosts.h"

namespace {

using Hosts = std::vector<std::string>;

TEST(PendingHosts, WrittenHostsReadBackTheSame) {
  for (const Hosts& hosts : {Hosts{}, Hosts{"node1"}, Hosts{"med-1.example", "node_2", "10.1.2.3"}})
    EXPECT_EQ(globalize::parse_pending_hosts(globalize::format_pending_hosts(hosts)), hosts);
}

TEST(PendingHosts, ReadingSkipsWhatNoHostNameSlotHolds) {
  const std::string longest(63, 'h'), too_long(64, 'h');
  struct Case {
    std::string text;
    Hosts hosts;
  } cases[] = {
      {"node1", {"node1"}},                                  // no newline at the end
      {"\n\nnode1\n\n", {"node1"}},                          // empty lines
      {"node1\nnode1\nnode2\n", {"node1", "node2"}},         // a name once
      {"a b\nnode/1\n-x\t\nnode1\r\n", {}},                  // blanks, slashes, control characters
      {std::string("no\0de\nnode2\n", 12), {"node2"}},       // a NUL byte
      {longest + "\n" + too_long + "\n", {longest}},         // the slot keeps 63 bytes and its NUL
      {"h1\nh2\nh3\nh4\n", {"h1", "h2", "h3"}},              // a set has three mediator hosts
      {"\xc3\xa9t\xc3\xa9\nnode1\n", {"node1"}},             // bytes beyond ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(globalize::parse_pending_hosts(c.text), c.hosts) << c.text;
}

}  // namespace
