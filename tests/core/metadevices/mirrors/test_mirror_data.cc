// The data path of mirrors through their special files: a disk failing
// under a write, reads by the read option, and a mirror growing with its
// submirrors.
#include <sys/file.h>

#include <cstring>
#include <fstream>

#include "boot.h"
#include "meta_replicas.h"

#include "mirror_fixture.h"

namespace {

using unittest::Mirrors;

constexpr long kSlice0 = 121600;

TEST_F(Mirrors, ADiskThatFailsUnderAWriteErrsItsSubmirrorAndTheWriteLandsOnTheOther) {
  ASSERT_EQ(init("d20 -m d10 d11"), 0) << err();
  ASSERT_EQ(disksim::set_fail(disk_id(1), disksim::Fail::Io), 0);
  std::string data = pattern('w', 8192);
  EXPECT_EQ(write_unit("d20", 8192, data), 8192);
  EXPECT_EQ(mirror("d20")->submirrors[1].state, SMS_COMP_ERRED);
  EXPECT_EQ(mirror("d20")->submirrors[0].state, SMS_RUNNING);
  EXPECT_EQ(read_slice("c1t0d0", 0, 8192, 8192), data);
  EXPECT_EQ(read_unit("d20", 8192, 8192), data);
  // The last copy failing too: the mirror's transfers fail, nothing is lost
  // silently.
  ASSERT_EQ(disksim::set_fail(disk_id(0), disksim::Fail::Io), 0);
  int fd = mddrv_open("/dev/md/rdsk/d20", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mddrv_pwrite(fd, data.data(), 512, 0), -1);
  EXPECT_EQ(errno, EIO);
  mddrv_close(fd);
  md_mirror_t* m = mirror("d20");
  EXPECT_EQ(m->submirrors[0].state, SMS_COMP_ERRED | SMS_LAST_ERRED);
  ASSERT_EQ(disksim::set_fail(disk_id(0), disksim::Fail::None), 0);
  ASSERT_EQ(disksim::set_fail(disk_id(1), disksim::Fail::None), 0);
}

TEST_F(Mirrors, AReadComesFromTheSubmirrorTheReadOptionChooses) {
  ASSERT_EQ(init("d20 -m d10 d11 -r"), 0) << err();
  // Different bytes under the two copies show which one answers.
  std::string a = pattern('A', 4096), b = pattern('B', 4096);
  const off_t far = (kSlice0 - 16) * 512;
  for (off_t at : {off_t{0}, far}) {
    write_slice("c1t0d0", 0, at, a);
    write_slice("c1t1d0", 0, at, b);
  }
  EXPECT_EQ(read_unit("d20", 0, 4096), a);
  EXPECT_EQ(read_unit("d20", far, 4096), a);
  mm_params_t p{};
  p.change_read_option = 1;
  p.read_option = MM_RD_GEOMETRIC;
  ASSERT_EQ(meta_mirror_set_params(sp_, name("d20"), &p, &e_), 0) << err();
  // Each copy serves its half of the mirror.
  EXPECT_EQ(read_unit("d20", 0, 4096), a);
  EXPECT_EQ(read_unit("d20", far, 4096), b);
  p.read_option = MM_RD_ROUNDROBIN;
  ASSERT_EQ(meta_mirror_set_params(sp_, name("d20"), &p, &e_), 0) << err();
  std::string one = read_unit("d20", 0, 4096), two = read_unit("d20", 0, 4096);
  EXPECT_NE(one, two);
  EXPECT_TRUE((one == a && two == b) || (one == b && two == a));
  // The driver checks what it is given.
  p = mm_params_t{};
  p.change_pass_num = 1;
  p.pass_num = 10;
  EXPECT_EQ(meta_mirror_set_params(sp_, name("d20"), &p, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_BAD_PASS)) << err();
  p.pass_num = 0;
  ASSERT_EQ(meta_mirror_set_params(sp_, name("d20"), &p, &e_), 0) << err();
  EXPECT_EQ(mirror("d20")->pass_num, 0);
  EXPECT_EQ(mirror("d20")->read_option, MM_RD_ROUNDROBIN);
}

TEST_F(Mirrors, AMirrorGrowsWithItsSmallestSubmirror) {
  ASSERT_EQ(init("d20 -m d10 d11"), 0) << err();
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, name("c1t5d0s0"));
  // One submirror grown: the other still bounds the mirror.
  ASSERT_EQ(meta_stripe_attach(sp_, name("d10"), nlp, 0, 0, &e_), 0) << err();
  EXPECT_EQ(mirror("d20")->common.size, kSlice0);
  metafreenamelist(nlp);
  nlp = nullptr;
  ASSERT_EQ(meta_mirror_detach(sp_, name("d20"), name("d11"), 0, &e_), 0) << err();
  // Told that its submirrors grew, it takes what the one left has.
  ASSERT_EQ(meta_mirror_attach(sp_, name("d20"), nullptr, 0, &e_), 0) << err();
  EXPECT_EQ(mirror("d20")->common.size, 2 * kSlice0);
  EXPECT_EQ(write_unit("d20", (2 * kSlice0 - 1) * 512, pattern('e', 512)), 512);
}

TEST_F(Mirrors, AResyncCutShortByABootGoesOnAfterItFromTheSetsReplicas) {
  std::ofstream("/etc/system") << "* kernel settings\n";
  mdnamelist_t* db = nullptr;
  metanamelist_append(&db, name("c1t5d0s7"));
  ASSERT_EQ(meta_db_attach(sp_, db, MDDB_ATT_ALLOW_NODBS, nullptr, 2, MD_DBSIZE, nullptr, &e_), 0) << err();
  metafreenamelist(db);
  ASSERT_EQ(init("d20 -m d10"), 0) << err();
  std::string data = pattern('b', 65536);
  ASSERT_EQ(write_unit("d20", 4096, data), 65536);
  // No worker runs before the boot: the test holds its lock.
  int held = open(mddrv::kResyncWorkerLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(meta_mirror_attach(sp_, name("d20"), name("d11"), 0, &e_), 0) << err();
  EXPECT_EQ(percent_done("d20"), 0);
  close(held);
  ASSERT_EQ(mddrv::boot_driver(), 0);
  pace(400000);
  // The first look at the set after the boot finds the job and a worker
  // takes it up.
  ASSERT_TRUE(wait_resync("d20"));
  EXPECT_EQ(mirror("d20")->submirrors[1].state, SMS_RUNNING);
  EXPECT_EQ(read_slice("c1t1d0", 0, 4096, 65536), data);
}

}  // namespace
