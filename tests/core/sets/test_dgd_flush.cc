// The set daemon's flush: after it, every answer about the records comes
// from what the replicas hold now, changes other processes committed
// meanwhile included, and the records are checked again before use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dgd_host.h"
#include "dgd_prot.h"
#include "meta_base.h"

namespace {

using dgdtest::text;

class Flush : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host.start(), "");
    ASSERT_EQ(dgdtest::make_local_db(), "");
    ASSERT_EQ(host.start_daemon(), "");
    ASSERT_EQ(dgdtest::create_set("blue", 1), "");
  }
  void TearDown() override {
    mdclrerror(&err);
    metarpccloseall();
    sr_cache_flush(1);
  }
  // The daemon's record of blue, or none with err set.
  md_set_record* daemon_record() {
    md_set_record* sr = nullptr;
    if (clnt_getset(mynode(), "blue", 0, &sr, &err) != 0) return nullptr;
    return sr;
  }
  // Changes blue's record in the replicas as another process would, not
  // through the daemon.
  void commit_here(void (*change)(md_set_record*)) {
    sr_cache_flush(1);
    md_set_record* sr = metad_getsetbynum(1, &err);
    ASSERT_NE(sr, nullptr) << text(&err);
    change(sr);
    commitset(sr, 1, &err);
    ASSERT_TRUE(mdisok(&err)) << text(&err);
  }
  void flush() {
    CLIENT* clnt = metarpcopen(mynode(), 60, &err);
    ASSERT_NE(clnt, nullptr) << text(&err);
    mdrpc_null_args args;
    std::memset(&args, 0, sizeof args);
    mdrpc_generic_res res;
    std::memset(&res, 0, sizeof res);
    ASSERT_EQ(mdrpc_flush_internal_1(&args, &res, clnt), RPC_SUCCESS);
    EXPECT_TRUE(mdisok(&res.status)) << text(&res.status);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdrpc_generic_res), reinterpret_cast<char*>(&res));
    metarpcclose(clnt);
  }

  dgdtest::Host host;
  md_error_t err = mdnullerror;
};

TEST_F(Flush, TheNextAnswerHasWhatAnotherProcessCommitted) {
  md_set_record* before = daemon_record();
  ASSERT_NE(before, nullptr) << text(&err);
  u_int genid = before->sr_genid;
  free_sr(before);
  commit_here([](md_set_record* sr) { sr->sr_flags |= 0x40000; });
  flush();
  md_set_record* after = daemon_record();
  ASSERT_NE(after, nullptr) << text(&err);
  EXPECT_EQ(after->sr_genid, genid + 1);
  EXPECT_TRUE(after->sr_flags & 0x40000);
  free_sr(after);
  // A second change and flush: each flush reads afresh, not only the first.
  commit_here([](md_set_record* sr) { sr->sr_flags &= ~0x40000u; });
  flush();
  after = daemon_record();
  ASSERT_NE(after, nullptr) << text(&err);
  EXPECT_EQ(after->sr_genid, genid + 2);
  EXPECT_FALSE(after->sr_flags & 0x40000);
  free_sr(after);
}

TEST_F(Flush, ARecordThatNoLongerListsThisHostIsDroppedBeforeTheNextAnswer) {
  commit_here([](md_set_record* sr) {
    for (auto& slot : sr->sr_nodes) slot[0] = '\0';
    std::strcpy(sr->sr_nodes[0], "elsewhere");
  });
  flush();
  EXPECT_EQ(daemon_record(), nullptr);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET)) << text(&err);
  // Dropped from the replicas too, not only from the daemon's answers.
  mdclrerror(&err);
  sr_cache_flush(1);
  EXPECT_EQ(metad_getsetbynum(1, &err), nullptr);
}

}  // namespace
