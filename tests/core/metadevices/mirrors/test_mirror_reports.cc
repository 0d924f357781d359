#include <fcntl.h>
#include <cstring>
#include "mirror_fixture.h"
namespace {
using unittest::Mirrors;
TEST_F(Mirrors, Scratch) {
  ASSERT_EQ(init("d20 -m d10"), 0) << err();
  std::printf("[%s]\n", print("d20", PRT_SHORT).c_str());
  std::printf("[%s]\n", print("d20", PRT_HEADER).c_str());
  pace(0);
  mdname_t* d20 = name("d20");
  ASSERT_EQ(meta_mirror_attach(sp_, d20, name("d11"), CMD_PRINT, &e_), 0) << err();
  std::printf("[%s]\n", print("d20", PRT_HEADER|PRT_DEBUG).c_str());
  pace(100000);
  EXPECT_TRUE(wait_resync("d20"));
  ASSERT_EQ(mddrv::fail_unit_component(MD_DEV_MINOR(name("d11")->dev), 0), 0);
  std::printf("[%s]\n", print("d20", PRT_HEADER|PRT_TIMES).c_str());
  ASSERT_EQ(mddrv::fail_unit_component(MD_DEV_MINOR(name("d10")->dev), 0), 0);
  std::printf("[%s]\n", print("d20", PRT_HEADER).c_str());
}
}
namespace {
TEST_F(Mirrors, Dbg) {
  int fd = mddrv_open("/dev/md/rdsk/d10", O_RDONLY);
  std::printf("open %d %s\n", fd, strerror(errno));
  dsk_geom g{};
  int rc = mddrv_ioctl(fd, DSK_IOC_GEOM, &g);
  std::printf("geom %d %s ncyl %u\n", rc, strerror(errno), g.g_ncyl);
  system("ls -l /dev/md/rdsk /dev/md/dsk");
}
}
