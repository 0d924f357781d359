// When the ownership client sends its requests: the runtime parameter
// file's switch, the environment's, and empty lists. This node runs no
// ownership daemon, so a request that is sent fails to reach it, and one
// that is not succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "meta_base.h"
#include "meta_sets.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Each test writes the runtime file, then calls the library with a one-drive list built from the
// fixture's own members. Results are told apart by outcome: 0 with a clear error means no request
// left, -1 with an RPC error means one did.
class OwnParams : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&dn_, 0, sizeof dn_);
    dn_.cname = const_cast<char*>("c1t0d0");
    dn_.rname = const_cast<char*>("/dev/rdsk/c1t0d0");
    list_.next = nullptr;
    list_.drivenamep = &dn_;
    mkdir("/etc/lvm", 0755);
    // A value left by an earlier test in the same process would make release, status and listing
    // skip their requests.
    unsetenv("MD_NOMHIOCTL");
  }
  void TearDown() override { mdclrerror(&e_); }

  void runtime_cf(const std::string& text) {
    std::ofstream f(META_RUNTIME_CF);
    f << text;
    // Flushing here makes a failed write show up as such, not later as a wrong switch value.
    ASSERT_TRUE(f.flush());
  }
  // The request went out: no daemon answered it.
  void expect_sent(int rc, const char* context) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(e_.errclass, MDEC_RPC);
    EXPECT_THAT(mde_sperror(&e_, "%s", ""), HasSubstr(context));
    // Clearing the expected error lets the test go on with e_ for its next call.
    mdclrerror(&e_);
  }

  mddrivename_t dn_;
  mddrivenamelist_t list_;
  md_error_t e_ = mdnullerror;
};

TEST_F(OwnParams, OffInTheRuntimeFileTakesAndReleasesWithoutTheDaemon) {
  // The three texts cover a blank as separator, an equals sign with blanks after other lines, and
  // a leading indent without a final newline.
  for (const char* text : {"ownerioctls off\n", "# ownership\nother=1\nownerioctls = off\n", "  ownerioctls=off"}) {
    SCOPED_TRACE(text);
    runtime_cf(text);
    EXPECT_EQ(do_owner_ioctls(), 0);
    EXPECT_EQ(meta_take_own("blue", &list_, &defmhiargs, 1, &e_), 0);
    EXPECT_EQ(meta_rel_own("blue", &list_, 1, &e_), 0);
    EXPECT_TRUE(mdisok(&e_));
  }
}

TEST_F(OwnParams, OnAMissingFileOrAnyOtherValueSendsTheRequests) {
  runtime_cf("ownerioctls on\n");
  EXPECT_EQ(do_owner_ioctls(), 1);
  expect_sent(meta_take_own("blue", &list_, &defmhiargs, 1, &e_), "ownerd clnt_create");

  runtime_cf("ownerioctls maybe\n");
  CaptureStderr();
  EXPECT_EQ(do_owner_ioctls(), 1);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("do_owner_ioctls(): illegal value for ownerioctls: maybe.\n"));

  // One name is a letter short and the other a letter long, so matching by prefix in either
  // direction would wrongly read off.
  runtime_cf("ownerioctl off\nownerioctlsx off\n");
  CaptureStderr();
  EXPECT_EQ(do_owner_ioctls(), 1);
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("meta_get_rt_param(): value of ownerioctls not set or error in /etc/lvm/runtime.cf\n"));

  ASSERT_EQ(unlink(META_RUNTIME_CF), 0);
  CaptureStderr();
  EXPECT_EQ(do_owner_ioctls(), 1);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("meta_get_rt_param(): can't open /etc/lvm/runtime.cf\n"));
  expect_sent(meta_rel_own("blue", &list_, 1, &e_), "ownerd clnt_create");
}

TEST_F(OwnParams, AnOverlongLineIsOneLineAndTheFirstValueWins) {
  runtime_cf("x " + std::string(400, 'y') + " ownerioctls off\nownerioctls off\nownerioctls on\n");
  EXPECT_EQ(do_owner_ioctls(), 0);
  char* v = meta_get_rt_param("ownerioctls");
  ASSERT_NE(v, nullptr);
  // The last line says on, so off shows that a later setting does not replace an earlier one.
  EXPECT_STREQ(v, "off");
  free(v);
}

TEST_F(OwnParams, NoMhIoctlSkipsReleaseStatusAndListingButNotTaking) {
  runtime_cf("ownerioctls on\n");
  setenv("MD_NOMHIOCTL", "1", 1);
  CaptureStderr();
  EXPECT_EQ(meta_rel_own("blue", &list_, 1, &e_), 0);
  md_disk_status_list_t* dsl = meta_drive_to_disk_status_list(&list_);
  ASSERT_NE(dsl, nullptr);
  EXPECT_EQ(dsl->drivenamep, &dn_);
  EXPECT_EQ(meta_status_own("blue", dsl, 1, &e_), 0);
  // The entry points at the fixture's dn_, which is used again below, so freeing the list must
  // leave the drive alone.
  meta_free_disk_status_list(dsl);
  mhd_drive_info_list_t l;
  EXPECT_EQ(meta_list_drives(nullptr, nullptr, 0, &l, &e_), 0);
  EXPECT_EQ(l.mhd_drive_info_list_t_len, 0U);
  std::string err = GetCapturedStderr();
  // One line each comes from release, status and listing; building the status list prints nothing.
  EXPECT_EQ(err, "NOT doing MH ioctls\nNOT doing MH ioctls\nNOT doing MH ioctls\n");
  expect_sent(meta_take_own("blue", &list_, &defmhiargs, 1, &e_), "ownerd clnt_create");
}

TEST_F(OwnParams, EmptyListsAreTakenAndReleasedWithoutTheDaemon) {
  // The switch is on, so the zeros below come from the empty lists and not from the setting.
  runtime_cf("ownerioctls on\n");
  EXPECT_EQ(meta_take_own("blue", nullptr, &defmhiargs, 1, &e_), 0);
  EXPECT_EQ(meta_rel_own("blue", nullptr, 1, &e_), 0);
  EXPECT_EQ(meta_status_own("blue", nullptr, 1, &e_), 0);
  mdsetname_t* sp = metafakesetname(1, "blue");
  EXPECT_EQ(tk_own_bydd(sp, nullptr, &defmhiargs, 0, &e_), 0);
  EXPECT_EQ(rel_own_bydd(sp, nullptr, 0, &e_), 0);
  EXPECT_TRUE(mdisok(&e_));
}

}  // namespace
