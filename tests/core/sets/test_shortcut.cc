// Inside the set daemon, calls addressed to the daemon's own node name run
// the daemon's server routines in-process; calls to any other name (an
// alias of the same host included) go over RPC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dgd_host.h"
#include "dgd_prot.h"
#include "meta_base.h"

namespace {
int local_calls = 0;
}

// This program's own server routines, as the daemon supplies them.
extern "C" bool_t mdrpc_hostname_1_svc(mdrpc_null_args*, mdrpc_hostname_res* res, struct svc_req* rqstp) {
  std::memset(res, 0, sizeof *res);
  ++local_calls;
  res->hostname = Strdup(rqstp == nullptr ? "in-process" : "served");
  return TRUE;
}

extern "C" bool_t mdrpc_ownset_1_svc(mdrpc_sp_args* args, mdrpc_bool_res* res, struct svc_req*) {
  std::memset(res, 0, sizeof *res);
  ++local_calls;
  if (args->sp == nullptr || std::strcmp(args->sp->setname, "blue") != 0)
    mderror(&res->status, MDE_NO_SET, "ownset");
  else
    res->value = 1;
  return TRUE;
}

namespace {

using dgdtest::text;

class ShortCut : public ::testing::Test {
 protected:
  void SetUp() override { md_in_daemon = 1; }
  void TearDown() override {
    mdclrerror(&err);
    md_in_daemon = 0;
    metarpccloseall();
    sr_cache_flush(1);
  }
  md_error_t err = mdnullerror;
};

TEST_F(ShortCut, OwnNodeNameMakesNoRpc) {
  // No network of its own and no rpcbind: nothing could be reached over RPC.
  char* name = nullptr;
  ASSERT_EQ(clnt_hostname(mynode(), &name, &err), 0) << text(&err);
  EXPECT_STREQ(name, "in-process");
  Free(name);
  int own = 0;
  mdsetname_t* sp = metafakesetname(1, "blue");
  ASSERT_EQ(clnt_ownset(mynode(), sp, &own, &err), 0) << text(&err);
  EXPECT_EQ(own, 1);
  // The routine's verdict is the caller's error.
  mdsetname_t* other = metafakesetname(2, "red");
  EXPECT_EQ(clnt_ownset(mynode(), other, &own, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET));
  EXPECT_EQ(local_calls, 3);
  int entries = metarpc_cache_entries(nullptr, 0, nullptr);
  EXPECT_EQ(entries, 0);
}

TEST_F(ShortCut, GetsetAnswersFromTheDaemonsCache) {
  auto* sr = static_cast<md_set_record*>(Zalloc(sizeof(md_set_record)));
  sr->sr_setno = 4;
  std::strcpy(sr->sr_setname, "blue");
  sr_cache_add(sr);
  md_set_record* got = nullptr;
  ASSERT_EQ(clnt_getset(mynode(), "blue", 0, &got, &err), 0) << text(&err);
  EXPECT_EQ(got, sr);
  free_sr(got);  // the cache's record: left alone
  ASSERT_EQ(clnt_getset(mynode(), nullptr, 4, &got, &err), 0) << text(&err);
  EXPECT_EQ(got, sr);
  EXPECT_EQ(getsetbyname("blue", &err), sr);
  EXPECT_EQ(clnt_getset(mynode(), "red", 0, &got, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET));
  EXPECT_STREQ(err.name, "setname \"red\"");
  EXPECT_STREQ(sr->sr_setname, "blue");
}

TEST_F(ShortCut, AnyOtherNameGoesOverRpc) {
  dgdtest::Host host;
  ASSERT_EQ(host.start(), "");
  ASSERT_EQ(dgdtest::make_local_db(), "");
  ASSERT_EQ(host.start_daemon(), "");
  char* name = nullptr;
  ASSERT_EQ(clnt_hostname("peer", &name, &err), 0) << text(&err);
  // The daemon stand-in answers with its node name: this same host.
  EXPECT_STREQ(name, mynode());
  Free(name);
  EXPECT_EQ(local_calls, 0);
  EXPECT_EQ(metarpc_cache_entries(nullptr, 0, nullptr), 1);
}

}  // namespace
