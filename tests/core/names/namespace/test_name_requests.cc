// The driver's name-space requests as a caller other than the library
// would send them: key assignment, key walks and the bounds of the block.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mddrv_ctl.h"
#include "names_fixture.h"

namespace {

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = mddrv_open(ADMSPECIAL, O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { mddrv_close(fd_); }
  // Sends a request; the errno of a refusal, or 0 (the error record may be set).
  int send(unsigned long cmd, mdnm_params_t& nm) {
    return mddrv_ioctl(fd_, cmd, &nm) == 0 ? 0 : errno;
  }
  mdnm_params_t add(set_t setno, side_t side, mdkey_t key, const char* path) {
    mdnm_params_t nm;
    std::memset(&nm, 0, sizeof nm);
    std::strcpy(nm.drvnm, "simdisk");
    nm.mnum = 8;
    nm.setno = setno;
    nm.side = side;
    nm.key = key;
    nm.devname = reinterpret_cast<uintptr_t>(path);
    nm.devname_len = static_cast<uint32_t>(std::strlen(path) + 1);
    return nm;
  }
  int fd_ = -1;
};

TEST_F(Requests, TheDriverAssignsKeysPerSetAndWalksThemInOrder) {
  std::vector<mdkey_t> keys;
  for (const char* p : {"/dev/dsk/a", "/dev/dsk/b", "/dev/dsk/c"}) {
    mdnm_params_t nm = add(0, 0, 0, p);
    ASSERT_EQ(send(MD_IOC_ADD_NAME, nm), 0);
    ASSERT_TRUE(mdisok(&nm.mde));
    keys.push_back(nm.key);
  }
  EXPECT_EQ(keys, (std::vector<mdkey_t>{1, 2, 3}));
  mdnm_params_t other = add(1, 3, 0, "/dev/dsk/z");
  ASSERT_EQ(send(MD_IOC_ADD_NAME, other), 0);
  EXPECT_EQ(other.key, 1u);  // keys are counted per set
  // The same key for another side, but not twice for one side.
  mdnm_params_t side1 = add(0, 1, 2, "/dev/dsk/b");
  ASSERT_EQ(send(MD_IOC_ADD_NAME, side1), 0);
  EXPECT_EQ(side1.key, 2u);
  mdnm_params_t again = add(0, 1, 2, "/dev/dsk/b");
  ASSERT_EQ(send(MD_IOC_ADD_NAME, again), 0);
  EXPECT_TRUE(mdiserror(&again.mde, MDEC_SYS, EEXIST));
  // Walking the keys of set 0.
  std::vector<mdkey_t> walked;
  mdnm_params_t nm;
  std::memset(&nm, 0, sizeof nm);
  nm.side = MD_ANY_SIDE;
  for (;;) {
    ASSERT_EQ(send(MD_IOC_NEXT_KEY, nm), 0);
    if (nm.key == 0) break;
    walked.push_back(nm.key);
  }
  EXPECT_EQ(walked, keys);
  // Side 1 has only key 2.
  std::memset(&nm, 0, sizeof nm);
  nm.side = 1;
  ASSERT_EQ(send(MD_IOC_NEXT_KEY, nm), 0);
  EXPECT_EQ(nm.key, 2u);
  ASSERT_EQ(send(MD_IOC_NEXT_KEY, nm), 0);
  EXPECT_EQ(nm.key, 0u);
}

TEST_F(Requests, BlocksThatDoNotHoldTogetherAreRefused) {
  const char path[] = "/dev/dsk/a";
  mdnm_params_t nm = add(0, 0, 0, path);
  nm.devname_len = 3;  // the name does not end where its length says
  EXPECT_EQ(send(MD_IOC_ADD_NAME, nm), EINVAL);
  nm = add(0, 0, 0, path);
  nm.devname_len = MD_NM_NAMEBUF + 1;
  EXPECT_EQ(send(MD_IOC_ADD_NAME, nm), EINVAL);
  nm = add(0, 0, 0, path);
  std::memset(nm.drvnm, 'x', sizeof nm.drvnm);  // no NUL in the field
  EXPECT_EQ(send(MD_IOC_ADD_NAME, nm), EINVAL);
  nm = add(0, MD_ANY_SIDE, 0, path);
  EXPECT_EQ(send(MD_IOC_ADD_NAME, nm), EINVAL);
  nm = add(4, 0, 0, path);  // beyond the driver's sets
  EXPECT_EQ(send(MD_IOC_ADD_NAME, nm), EINVAL);
  // A lookup never writes past the buffer it is given.
  nm = add(0, 0, 0, "/dev/dsk/a-rather-long-name");
  ASSERT_EQ(send(MD_IOC_ADD_NAME, nm), 0);
  char small[8];
  std::memset(small, '#', sizeof small);
  mdnm_params_t get;
  std::memset(&get, 0, sizeof get);
  get.key = nm.key;
  get.devname = reinterpret_cast<uintptr_t>(small);
  get.devname_len = 4;
  EXPECT_EQ(send(MD_IOC_GET_NAME, get), ENAMETOOLONG);
  EXPECT_EQ(small[4], '#');
  get.devname = 0;
  EXPECT_EQ(send(MD_IOC_GET_NAME, get), EINVAL);
}

TEST_F(Requests, ARemovedKeyIsNotFoundAgain) {
  mdnm_params_t nm = add(0, 0, 0, "/dev/dsk/a");
  ASSERT_EQ(send(MD_IOC_ADD_NAME, nm), 0);
  mdnm_params_t rm;
  std::memset(&rm, 0, sizeof rm);
  rm.key = nm.key;
  ASSERT_EQ(send(MD_IOC_REMOVE_NAME, rm), 0);
  EXPECT_TRUE(mdisok(&rm.mde));
  ASSERT_EQ(send(MD_IOC_REMOVE_NAME, rm), 0);
  EXPECT_TRUE(mdiserror(&rm.mde, MDEC_SYS, ENOENT));
  // Removing needs a key and a side.
  rm = mdnm_params_t{};
  EXPECT_EQ(send(MD_IOC_REMOVE_NAME, rm), EINVAL);
}

}  // namespace
