// The cluster state file: what is written reads back, and damaged files are
// refused rather than half-read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <cluster_framework.h>
#include "state.h"

namespace {

// The strings hold spaces, percent signs, a tab, a newline, non-ASCII bytes or nothing at all, so
// a round trip works only if the encoding escapes them and keeps empty fields. The references must
// stay consistent: primary 2 is in the service's node list, and both listed ids are cluster nodes.
// ReferencesToUnknownNodesAreRefused edits pieces of this state's encoded text, so a value changed
// here may need its edits changed too.
kxsim::State sample() {
  kxsim::State st;
  st.exists = true;
  st.cluster = "sim cluster";
  st.nodes.push_back({1, "node one", true, "p%1", "172.16.4.1"});
  st.nodes.push_back({2, "n\xc3\xa9\n2", false, "", ""});
  kxsim::Service s;
  s.cls = "plx";
  s.name = "blue set";
  // Out of numeric order, so a decoder that sorted the list would fail the round trip.
  s.nodes = {2, 1};
  s.ordered = true;
  s.devs = {{85, 8192, 16383}};
  s.props = {{"index", "1"}, {"empty", ""}, {"odd", "a b%c\td"}};
  s.online = true;
  s.primary = 2;
  s.changes = 7;
  st.services.push_back(s);
  st.dids.push_back({"d4", {{1, "/dev/rdsk/c1t2d0"}, {2, "/dev/rdsk/c3 t2d0"}}});
  return st;
}

TEST(StateFile, EverythingWrittenReadsBack) {
  kxsim::State in = sample(), out;
  ASSERT_EQ(kxsim::decode_state(kxsim::encode_state(in), out), KX_OK);
  EXPECT_EQ(out.cluster, in.cluster);
  // ASSERT leaves the test on a wrong count, where EXPECT would go on and index past the end of
  // the vector.
  ASSERT_EQ(out.nodes.size(), 2u);
  EXPECT_EQ(out.nodes[1].name, "n\xc3\xa9\n2");
  EXPECT_FALSE(out.nodes[1].online);
  EXPECT_EQ(out.nodes[0].priv_host, "p%1");
  ASSERT_EQ(out.services.size(), 1u);
  const auto& s = out.services[0];
  EXPECT_EQ(s.name, "blue set");
  EXPECT_EQ(s.nodes, (std::vector<int>{2, 1}));
  ASSERT_EQ(s.devs.size(), 1u);
  EXPECT_EQ(s.devs[0].last, 16383u);
  EXPECT_EQ(s.props, in.services[0].props);
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.primary, 2);
  EXPECT_EQ(s.changes, 7u);
  ASSERT_EQ(out.dids.size(), 1u);
  EXPECT_EQ(out.dids[0].paths[1].path, "/dev/rdsk/c3 t2d0");
}

TEST(StateFile, DamagedTextIsRefused) {
  // EverythingWrittenReadsBack shows that this text is accepted undamaged, so the cut or the added
  // line is what gets it refused. The cut of four characters takes off "end" and its newline.
  const std::string good = kxsim::encode_state(sample());
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"wrong header", "kxsim-state 2\nend\n"},
      {"cut before the end mark", good.substr(0, good.size() - 4)},
      {"text after the end mark", good + "cluster x\n"},
      {"bad escape", "kxsim-state 1\ncluster a%G1\nend\n"},
      {"escape cut short", "kxsim-state 1\ncluster a%4\nend\n"},
      {"unknown record", "kxsim-state 1\nwidget 1\nend\n"},
      {"node list without service", "kxsim-state 1\nnodes 1 2\nend\n"},
      {"duplicate node id", "kxsim-state 1\nnode 1 1 a % %\nnode 1 1 b % %\nend\n"},
      {"node id not a number", "kxsim-state 1\nnode x 1 a % %\nend\n"},
      {"service field missing", "kxsim-state 1\nservice plx blue 0 0 0 0\nend\n"},
      {"duplicate node name", "kxsim-state 1\nnode 1 1 a % %\nnode 2 1 a % %\nend\n"},
      {"duplicate service", "kxsim-state 1\nservice plx b 0 0 0 0 0\nservice x b 0 0 0 0 0\nend\n"},
      {"duplicate instance", "kxsim-state 1\ndid d1\ndid d1\nend\n"},
  };
  for (const auto& c : cases) {
    kxsim::State st;
    // The code is the same for every kind of damage, so a new case should hold a single defect, or
    // it may pass for another reason.
    EXPECT_EQ(kxsim::decode_state(c.text, st), KX_ESTATE) << c.what;
  }
}

TEST(StateFile, ManyServicesReadInLinearTime) {
  // Every framework call reads the file afresh: 300000 services (11 MB)
  // must not cost a scan of the earlier services per service, which took
  // minutes.
  std::string text = "kxsim-state 1\nnode 1 1 n1 % %\n";
  constexpr int kServices = 300000;
  // The five numbers follow the order seen in the sample's "1 0 1 2 7": the third is online and
  // the fourth the primary. An offline service needs primary 0, as here, or the text would be
  // refused.
  for (int i = 0; i < kServices; ++i) text += "service plx s" + std::to_string(i) + " 1 0 0 0 0\nnodes 1\n";
  text += "end\n";
  // Started after the text is built, so only the decoding is timed.
  auto start = std::chrono::steady_clock::now();
  kxsim::State st;
  ASSERT_EQ(kxsim::decode_state(text, st), KX_OK);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(st.services.size(), static_cast<size_t>(kServices));
  EXPECT_EQ(st.services.back().name, "s299999");
  // Comparing each service with all earlier ones would take about 45 billion comparisons (300000
  // squared, halved), far beyond this limit, while a slow machine still has ample room for one
  // pass.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// Records that read well one by one but name what the cluster does not have.
TEST(StateFile, ReferencesToUnknownNodesAreRefused) {
  const struct {
    const char* what;
    // Only the first match is replaced, so the piece must be long enough to hit the intended
    // record.
    std::string from, to;  // an edit of the sample's text
    std::string why;       // what the refusal names
  } cases[] = {
      {"service on an unknown node", "\nnodes 2 1\n", "\nnodes 2 7\n", "service blue set: node 7 is not a cluster node"},
      {"service lists a node twice", "\nnodes 2 1\n", "\nnodes 2 1 2\n", "node 2 listed twice"},
      {"primary not among its nodes", "plx blue%20set 1 0 1 2 7", "plx blue%20set 1 0 1 3 7", "primary 3"},
      {"offline with a primary", "plx blue%20set 1 0 1 2 7", "plx blue%20set 1 0 0 2 7", "primary 2"},
      {"online without a primary", "plx blue%20set 1 0 1 2 7", "plx blue%20set 1 0 1 0 7", "primary 0"},
      {"device path of an unknown node", "path 2 ", "path 5 ", "device d4: node 5 is not a cluster node"},
  };
  const std::string good = kxsim::encode_state(sample());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = good;
    size_t at = text.find(c.from);
    // If the encoding changes and the piece is gone, this stops with the text printed; replace()
    // at npos would throw instead.
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, c.from.size(), c.to);
    kxsim::State st;
    std::string why;
    EXPECT_EQ(kxsim::decode_state(text, st, why), KX_ESTATE);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // A refusal must not leave a state that looks like an existing cluster.
    EXPECT_FALSE(st.exists);
  }
}

}  // namespace
