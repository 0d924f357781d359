// The mediator part of a shared set's replica requests, from the set's
// record on this host's set daemon: the mediator hosts with this node
// flagged and their addresses, the driver's translation table set up, and
// each mediator asked whether it answers unless the caller skips that.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "dgd_host.h"
#include "med_prot.h"
#include "meta_base.h"

namespace {

using dgdtest::text;
using ::testing::HasSubstr;

class MedCfg : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.start(), "");
    ASSERT_EQ(dgdtest::make_local_db(), "");
    ASSERT_EQ(host_.start_daemon(), "");
    ASSERT_EQ(dgdtest::create_set("blue", 1, {"peer"}), "");
  }
  void TearDown() override {
    mdclrerror(&e_);
    metarpccloseall();
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }

  // The set's mediator hosts, one slot per list of aliases.
  void mediators(const std::vector<std::vector<std::string>>& slots) {
    md_h_arr_t meds;
    std::memset(&meds, 0, sizeof meds);
    meds.n_cnt = static_cast<int32_t>(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      meds.n_lst[i].a_cnt = static_cast<int32_t>(slots[i].size());
      for (size_t j = 0; j < slots[i].size(); ++j) std::strcpy(meds.n_lst[i].a_nm[j], slots[i][j].c_str());
    }
    mdsetname_t* sp = metafakesetname(1, "blue");
    ASSERT_EQ(clnt_lock_set(mynode(), sp, &e_), 0) << text(&e_);
    ASSERT_EQ(clnt_updmeds(mynode(), sp, &meds, &e_), 0) << text(&e_);
    ASSERT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(1, "blue"), &e_), 0) << text(&e_);
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }

  int setup(mddb_cfg_req& c, int skip_check) {
    std::memset(&c, 0, sizeof c);
    mdsetname_t* sp = metasetname("blue", &e_);
    EXPECT_NE(sp, nullptr) << text(&e_);
    return sp == nullptr ? -1 : setup_med_cfg(sp, &c, skip_check, &e_);
  }

  dgdtest::Host host_;
  md_error_t e_ = mdnullerror;
};

TEST_F(MedCfg, MediatorsGoToTheDriverWithAddressesAndThisNodeFlagged) {
  mediators({{mynode()}, {"peer", "peer2"}});
  mddb_cfg_req c;
  // No mediator daemon runs here: skipping the check contacts none.
  ASSERT_EQ(setup(c, 1), 0) << text(&e_);
  EXPECT_EQ(c.c_med.n_cnt, 2);
  EXPECT_STREQ(c.c_med.n_lst[0].a_nm[0], mynode());
  EXPECT_EQ(c.c_med.n_lst[0].a_flg, MD_HI_THIS_NODE);
  EXPECT_EQ(c.c_med.n_lst[0].a_ip[0], inet_addr("127.0.1.1"));
  EXPECT_EQ(c.c_med.n_lst[1].a_cnt, 2);
  EXPECT_EQ(c.c_med.n_lst[1].a_flg, 0U);
  EXPECT_EQ(c.c_med.n_lst[1].a_ip[0], inet_addr("127.0.0.1"));
  EXPECT_EQ(c.c_med.n_lst[1].a_ip[1], inet_addr("127.0.0.1"));
  EXPECT_EQ(c.c_med.n_lst[2].a_cnt, 0);

  // The driver's translation table now holds the admin device's number.
  std::vector<unsigned char> buf(MD_MED_TBL_HDR_SIZE + 4 * sizeof(md_med_tle_t), 0);
  auto* t = reinterpret_cast<md_med_tbl_t*>(buf.data());
  t->med_tbl_nents = 4;
  ASSERT_EQ(metaioctl(MD_IOC_GET_MED_TABLE, t, &t->med_tbl_mde, nullptr), 0);
  EXPECT_EQ(t->med_tbl_setup, 1);
  ASSERT_EQ(t->med_tbl_nents, 1);
  struct stat st;
  ASSERT_EQ(stat(t->med_tbl_ents[0].med_tle_path, &st), 0) << t->med_tbl_ents[0].med_tle_path;
  EXPECT_EQ(t->med_tbl_ents[0].med_tle_dev, static_cast<dev_md_t>(st.st_rdev));
}

TEST_F(MedCfg, AMediatorThatDoesNotAnswerIsNamedWithTheSet) {
  mediators({{"peer"}});
  mddb_cfg_req c;
  EXPECT_EQ(setup(c, 0), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DS, MDE_DS_MED_UNREACHABLE));
  EXPECT_THAT(text(&e_), HasSubstr("unable to contact rpc.mediatord on host \"peer\""));
  mdclrerror(&e_);
  // Once the daemon runs, the check passes.
  ASSERT_EQ(host_.start_program({RPC_MEDIATORD_BIN, "-f", "-d", "/tmp/medd"}, MED_PROG, MED_VERS), "");
  EXPECT_EQ(setup(c, 0), 0) << text(&e_);
}

TEST_F(MedCfg, AMediatorNameWithoutAnAddressFailsNamingIt) {
  mediators({{"peer"}, {"peer2", "nosuchhost"}});
  mddb_cfg_req c;
  EXPECT_EQ(setup(c, 1), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EADDRNOTAVAIL));
  EXPECT_STREQ(e_.name, "nosuchhost");
}

TEST_F(MedCfg, TheLocalSetHasNoMediatorPart) {
  mddb_cfg_req c;
  std::memset(&c, 0xa5, sizeof c);
  mddb_cfg_req before = c;
  mdsetname_t* local = metasetname("", &e_);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(setup_med_cfg(local, &c, 0, &e_), 0);
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
}

}  // namespace
