// The replicated table of the engine-backed framework, driven by hand in
// agreed order: every member of a partition gets the same events in the
// same order, as the engine delivers them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>

#include <cluster_framework.h>

#include "table.h"

namespace {

namespace wire = kxsim::wire;
using kxcpgd::Result;
using kxcpgd::Table;
using Part = std::vector<uint32_t>;

std::vector<kxsim::Node> engine_nodes(int n) {
  std::vector<kxsim::Node> nodes;
  for (int i = 1; i <= n; ++i) {
    std::string name = "node";
    name += std::to_string(i);
    nodes.push_back({i, name, false, "", ""});
  }
  return nodes;
}

kxsim::State state_of(const Table& t) {
  kxsim::State st;
  EXPECT_EQ(kxsim::decode_state(t.view().state, st), KX_OK);
  return st;
}

// The cluster: one table per node, and the membership events and messages
// of each partition delivered to every member of it in one order.
class Group {
 public:
  explicit Group(int n, const std::string& dir = "") {
    for (int i = 1; i <= n; ++i)
      tables_[i] = std::make_unique<Table>(engine_nodes(n), "c", i, dir.empty() ? "" : dir + "/t" + std::to_string(i));
  }
  Table& at(uint32_t n) { return *tables_.at(n); }

  // A new membership: each member's Sync, to be delivered with syncs().
  std::vector<std::pair<uint32_t, wire::Sync>> members(const Part& part) {
    std::vector<std::pair<uint32_t, wire::Sync>> out;
    for (uint32_t m : part)
      if (auto s = at(m).membership(part)) out.emplace_back(m, *s);
    return out;
  }
  void syncs(const Part& part, const std::vector<std::pair<uint32_t, wire::Sync>>& msgs) {
    for (const auto& [from, s] : msgs)
      for (uint32_t m : part) collect(m, at(m).sync(from, s));
  }
  void form(const Part& part) { syncs(part, members(part)); }

  // A change made on node from's table, delivered to every member of part.
  void cast(const Part& part, uint32_t from, const std::function<void(kxsim::State&)>& change,
            uint64_t request, int64_t base = -1) {
    kxsim::State st = state_of(at(from));
    change(st);
    wire::Cast c{request, base < 0 ? at(from).version() : static_cast<uint64_t>(base), kxsim::encode_state(st)};
    for (uint32_t m : part) collect(m, at(m).cast(from, 7, c));
  }

  // What every member said about each request: all must agree.
  int status(uint64_t request) const {
    auto it = results_.find(request);
    return it == results_.end() ? -1 : it->second;
  }
  void expect_same(const Part& part) {
    for (uint32_t m : part) {
      EXPECT_EQ(at(m).version(), at(part[0]).version()) << "node " << m;
      EXPECT_EQ(at(m).view().state, at(part[0]).view().state) << "node " << m;
    }
  }

 private:
  void collect(uint32_t member, const std::vector<Result>& rs) {
    for (const auto& r : rs) {
      auto [it, fresh] = results_.emplace(r.request, r.status);
      EXPECT_TRUE(fresh || it->second == r.status) << "node " << member << " decided request " << r.request
                                                  << " otherwise";
    }
  }
  std::map<uint32_t, std::unique_ptr<Table>> tables_;
  std::map<uint64_t, int> results_;
};

auto add_service(const std::string& name, std::vector<int> nodes) {
  return [=](kxsim::State& st) {
    kxsim::Service s;
    s.cls = "plx";
    s.name = name;
    s.nodes = nodes;
    st.place(s);
    st.services.push_back(s);
  };
}

auto set_prop(const std::string& service, const std::string& k, const std::string& v) {
  return [=](kxsim::State& st) { st.service(service)->props.emplace_back(k, v); };
}

int primary(Table& t, const std::string& service) {
  kxsim::State st = state_of(t);
  return st.service(service) ? st.service(service)->primary : -1;
}

TEST(Table, ChangesMadeFromOneVersionOnlyTheFirstApplies) {
  Group g(3);
  Part all{1, 2, 3};
  g.form(all);
  ASSERT_TRUE(g.at(1).quorate());
  g.cast(all, 1, add_service("blue", {2, 1}), 1);
  EXPECT_EQ(g.status(1), KX_OK);
  // Two nodes change the table as they read it; the second was made from a
  // table the first has replaced and is refused everywhere alike.
  uint64_t base = g.at(2).version();
  g.cast(all, 2, set_prop("blue", "a", "2"), 2, base);
  g.cast(all, 3, set_prop("blue", "b", "3"), 3, base);
  EXPECT_EQ(g.status(2), KX_OK);
  EXPECT_EQ(g.status(3), wire::kConflict);
  g.expect_same(all);
  kxsim::State st = state_of(g.at(3));
  ASSERT_NE(st.service("blue"), nullptr);
  EXPECT_EQ(st.service("blue")->primary, 2);
  EXPECT_EQ(st.service("blue")->props.size(), 1u);
}

TEST(Table, AJoiningNodeTakesTheMembersTableAndQueuedChangesFollow) {
  Group g(3);
  g.form({1, 2});
  g.cast({1, 2}, 1, add_service("blue", {1, 2, 3}), 1);
  g.cast({1, 2}, 2, set_prop("blue", "k", "v"), 2);
  ASSERT_EQ(g.status(2), KX_OK);
  // Node 3 was away with an empty table; a change arrives before the
  // members' tables do and waits for them.
  auto syncs = g.members({1, 2, 3});
  EXPECT_TRUE(g.at(3).syncing());
  g.cast({1, 2, 3}, 1, set_prop("blue", "during", "sync"), 3);
  EXPECT_EQ(g.status(3), -1);
  g.syncs({1, 2, 3}, syncs);
  EXPECT_EQ(g.status(3), KX_OK);
  g.expect_same({1, 2, 3});
  kxsim::State st = state_of(g.at(3));
  ASSERT_NE(st.service("blue"), nullptr);
  EXPECT_EQ(st.service("blue")->props.size(), 2u);
}

TEST(Table, AMinorityRefusesAndMovesNothingTheMajorityFailsOverAndWinsAtTheHeal) {
  Group g(5);
  Part all{1, 2, 3, 4, 5}, major{1, 2, 3}, minor{4, 5};
  g.form(all);
  g.cast(all, 1, add_service("green", {4, 1}), 1);
  ASSERT_EQ(primary(g.at(1), "green"), 4);

  g.form(major);  // only leaves: no sync round
  g.form(minor);
  EXPECT_TRUE(g.at(1).quorate());
  EXPECT_FALSE(g.at(4).quorate());
  EXPECT_EQ(primary(g.at(1), "green"), 1) << "the majority moves the service off the node that left";
  EXPECT_EQ(primary(g.at(4), "green"), 4) << "the minority must not start a second primary";

  g.cast(minor, 4, set_prop("green", "side", "minor"), 2);
  g.cast(major, 2, set_prop("green", "side", "major"), 3);
  EXPECT_EQ(g.status(2), KX_ENOQUORUM);
  EXPECT_EQ(g.status(3), KX_OK);

  g.form(all);
  g.expect_same(all);
  kxsim::State st = state_of(g.at(5));
  ASSERT_EQ(st.service("green")->props.size(), 1u);
  EXPECT_EQ(st.service("green")->props[0].second, "major");
  EXPECT_EQ(st.service("green")->primary, 1);
}

TEST(Table, AChangeMadeBeforeANodeLeftIsMadeAgain) {
  Group g(3);
  g.form({1, 2, 3});
  g.cast({1, 2, 3}, 1, add_service("blue", {1, 3}), 1);
  g.cast({1, 2, 3}, 1, add_service("green", {3, 1}), 2);
  uint64_t before = g.at(1).version();
  // Node 3 leaves; green moves off it, blue stays.
  g.form({1, 2});
  EXPECT_EQ(primary(g.at(2), "green"), 1);
  EXPECT_GT(g.at(2).version(), before);
  // A switch to node 3 made while it was still online, from the old table
  // and (as if nothing had moved) from the current one.
  auto to_node3 = [](kxsim::State& st) { st.service("blue")->primary = 3; };
  g.cast({1, 2}, 2, to_node3, 3, static_cast<int64_t>(before));
  g.cast({1, 2}, 2, to_node3, 4);
  EXPECT_EQ(g.status(3), wire::kConflict);
  EXPECT_EQ(g.status(4), wire::kConflict);
  EXPECT_EQ(primary(g.at(2), "blue"), 1);
  g.expect_same({1, 2});
}

TEST(Table, AFailbackServiceGoesBackOnlyWhenANodeBeforeItsPrimaryComesUp) {
  Group g(5);
  Part all{1, 2, 3, 4, 5};
  g.form(all);
  g.cast(all, 1, add_service("blue", {1, 2, 3}), 1);
  g.cast(all, 1, [](kxsim::State& st) { st.service("blue")->failback = true; }, 2);
  g.cast(all, 1, add_service("green", {1, 2, 3}), 3);
  ASSERT_EQ(g.status(3), KX_OK);

  g.form({2, 3, 4, 5});
  g.form({1});
  EXPECT_EQ(primary(g.at(2), "blue"), 2);
  g.form(all);
  EXPECT_EQ(primary(g.at(2), "blue"), 1) << "back to its first node, up again";
  EXPECT_EQ(primary(g.at(2), "green"), 2) << "without failback a service stays";
  g.expect_same(all);

  // Switched away on purpose: neither another node's leaving nor its coming
  // back moves it, only a node before the primary coming up does.
  g.cast(all, 2, [](kxsim::State& st) { st.service("blue")->primary = 3; }, 4);
  ASSERT_EQ(g.status(4), KX_OK);
  g.form({1, 2, 3, 4});
  g.form({5});
  EXPECT_EQ(primary(g.at(1), "blue"), 3);
  g.form(all);
  EXPECT_EQ(primary(g.at(1), "blue"), 3);
  g.form({1, 3, 4, 5});
  g.form({2});
  g.form(all);
  EXPECT_EQ(primary(g.at(1), "blue"), 2);
  g.expect_same(all);

  // Both of its first nodes cut off and healed: every member picks the
  // first of them alike, whichever side's table it held.
  Part minor{1, 2}, major{3, 4, 5};
  g.form(major);
  g.form(minor);
  EXPECT_EQ(primary(g.at(3), "blue"), 3);
  g.form(all);
  g.expect_same(all);
  EXPECT_EQ(primary(g.at(4), "blue"), 1);
}

TEST(Table, AChangeNamingANodeTheEngineDoesNotHaveIsRefused) {
  Group g(3);
  g.form({1, 2, 3});
  g.cast({1, 2, 3}, 1, add_service("blue", {1, 2}), 1);
  g.cast({1, 2, 3}, 1, [](kxsim::State& st) {
    st.nodes.push_back({9, "node9", true, "", ""});
    st.service("blue")->nodes.push_back(9);
  }, 2);
  EXPECT_EQ(g.status(2), KX_EINVAL);
  EXPECT_EQ(state_of(g.at(2)).service("blue")->nodes.size(), 2u);
}

TEST(Table, KeptOnDiskAcrossARestartAndADamagedFileSetAside) {
  char dir[] = "/tmp/kxtable-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  uint64_t version;
  {
    Group g(3, dir);
    g.form({1, 2, 3});
    g.cast({1, 2, 3}, 1, add_service("blue", {1, 2}), 1);
    version = g.at(2).version();
  }
  Table again(engine_nodes(3), "c", 2, std::string(dir) + "/t2");
  std::string why;
  ASSERT_TRUE(again.load(why)) << why;
  EXPECT_EQ(again.version(), version);
  EXPECT_NE(state_of(again).service("blue"), nullptr);

  // The file of node 1 names a node the engine's list no longer has.
  Table fewer(engine_nodes(1), "c", 1, std::string(dir) + "/t2");
  EXPECT_FALSE(fewer.load(why));
  EXPECT_EQ(fewer.version(), 0u);
  struct stat sb;
  EXPECT_EQ(stat((std::string(dir) + "/t2.damaged").c_str(), &sb), 0);

  std::ofstream(std::string(dir) + "/t3") << "kxcpgd-table 1 12\nnot a state\n";
  Table damaged(engine_nodes(3), "c", 3, std::string(dir) + "/t3");
  EXPECT_FALSE(damaged.load(why));
  EXPECT_EQ(damaged.version(), 0u);
}

}  // namespace
