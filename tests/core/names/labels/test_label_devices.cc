// Controller information, physical device paths and driver support libraries.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "names_fixture.h"

namespace {

using nametest::Names;
using nametest::str;

// Checks what the library reports about the device behind a slice: its controller record, the
// physical path its block link leads to, and the driver name. Answers are held in the name or
// drive record, so the tests compare returned pointers as well as values. Name records filled by
// hand on the stack cover links that no simulated disk has. The SupportLibrary tests add a driver
// library, found through METALDPATH and steered by TEST_ENCLOSURE, which can fill in the
// controller record or have it refused.
TEST_F(Names, ControllerInformationOfADisk) {
  simtest::make_disk("c3t5d0");
  mdname_t* np = name("c3t5d0s1");
  ASSERT_NE(np, nullptr);
  mdcinfo_t* ci = metagetcinfo(np, &e_);
  ASSERT_NE(ci, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_STREQ(ci->cname, "simhba");
  EXPECT_STREQ(ci->dname, "simdisk");
  // Controller and unit follow the numbers in the name: c3t5d0 gives controller 3 and unit 5.
  EXPECT_EQ(ci->cnum, 3u);
  EXPECT_EQ(ci->unit, 5u);
  EXPECT_EQ(ci->ctype, MHD_CTLR_GENERIC);
  EXPECT_EQ(ci->maxtransfer, 256u);
  EXPECT_EQ(ci->tray, 0u);  // no support library for this driver
  // Held in the drive record for every slice of the drive.
  EXPECT_EQ(metagetcinfo(name("c3t5d0s4"), &e_), ci);
  mdname_t* did = name("/dev/did/rdsk/d1s0");
  ASSERT_NE(did, nullptr);
  mdcinfo_t* dci = metagetcinfo(did, &e_);
  ASSERT_NE(dci, nullptr);
  EXPECT_STREQ(dci->dname, "did");
  // Something that is no disk does not answer.
  mdname_t* null = name("/dev/null");
  ASSERT_NE(null, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(null->drivenamep->type, MDNM_UNKNOWN);
  EXPECT_EQ(metagetcinfo(null, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_NOT_DISK));
  EXPECT_EQ(str(e_.name), "/dev/null");
}

TEST_F(Names, PhysicalPathsAndDriverNodes) {
  mdname_t* np = name("c1t0d0s2");
  ASSERT_NE(np, nullptr);
  char* phys = metagetdevicesname(np, &e_);
  ASSERT_NE(phys, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_STREQ(phys, "/simhba@1/simdisk@0,0:c");
  // The disk's name links into the physical device tree at /devices.
  char target[256] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back from the size keep
  // target a proper string.
  ASSERT_GT(readlink(np->bname, target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), std::string("/devices") + phys);
  struct stat st;
  EXPECT_EQ(stat((std::string("/devices") + phys).c_str(), &st), 0);
  // The same pointer comes back because the name record holds the path. getdrvnode below empties
  // that field, so phys must not be used after it.
  EXPECT_EQ(metagetdevicesname(np, &e_), phys);
  char* node = getdrvnode(np, &e_);
  EXPECT_STREQ(node, "simdisk");
  Free(node);
  EXPECT_EQ(np->devicesname, nullptr);  // read again next time
  // A block path that is no link, and a link outside the device tree.
  ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/notdevices"), 0);
  ASSERT_EQ(mknod("/tmp/plain", S_IFREG | 0644, 0), 0);
  // The zeroed record holds no path yet, so the call has to read the link. Device number 77 is
  // there to be found again in the error.
  mdname_t fake{};
  fake.dev = 77;
  fake.bname = const_cast<char*>("/tmp/notdevices");
  EXPECT_EQ(metagetdevicesname(&fake, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_DEVICES_NAME));
  EXPECT_EQ(e_.info.dev_error.dev, 77u);
  EXPECT_EQ(str(e_.name), "/tmp/notdevices");
  // readlink fails with EINVAL on a regular file, so this is a system error, while a link with
  // unsuitable text gives MDE_DEV_DEVICES_NAME.
  fake.bname = const_cast<char*>("/tmp/plain");
  EXPECT_EQ(metagetdevicesname(&fake, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL));
}

TEST_F(Names, PhysicalPathIsWhatFollowsDevicesInTheLink) {
  // The path begins at the slash after "/devices", whatever comes before:
  // "../../devices/simhba@1/..." gives "/simhba@1/...". In "/devices" and "/dev/devicesx/..." no
  // slash follows that word, so both are refused.
  struct Case {
    const char* link;
    const char* path;  // null: "can't parse /devices name"
  } cases[] = {
      {"/devices/pci@0,0/scsi@1/sd@2,0:a", "/pci@0,0/scsi@1/sd@2,0:a"},
      {"../../devices/simhba@1/simdisk@0,0:c", "/simhba@1/simdisk@0,0:c"},
      {"/devices/", "/"},
      {"/devices", nullptr},
      {"/dev/devicesx/simhba@1/simdisk@0,0:c", nullptr},
      {"simhba@1/simdisk@0,0:c", nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::string path = "/tmp/link" + std::to_string(i++);
    ASSERT_EQ(symlink(c.link, path.c_str()), 0);
    mdname_t fake{};
    fake.dev = 5;
    fake.bname = const_cast<char*>(path.c_str());
    mdclrerror(&e_);
    char* phys = metagetdevicesname(&fake, &e_);
    if (c.path == nullptr) {
      EXPECT_EQ(phys, nullptr);
      EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_DEVICES_NAME));
    } else {
      ASSERT_NE(phys, nullptr) << mde_sperror(&e_, nullptr);
      EXPECT_STREQ(phys, c.path);
      // fake sits on the stack and in no name cache, so the flush in TearDown does not release its
      // path.
      Free(fake.devicesname);
    }
  }
}

class SupportLibrary : public Names {
 protected:
  void SetUp() override {
    Names::SetUp();
    setenv("METALDPATH", SUPPORT_LIB_DIR, 1);
  }
};

TEST_F(SupportLibrary, FillsTheControllerRecord) {
  setenv("TEST_ENCLOSURE", "2", 1);
  mdname_t* np = name("c1t0d0s0");
  mdcinfo_t* ci = metagetcinfo(np, &e_);
  ASSERT_NE(ci, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(ci->tray, 7u);
  EXPECT_EQ(ci->bus, 101u);
  EXPECT_EQ(ci->wwn, 0x1234u);
  EXPECT_EQ(meta_match_enclosure(np, ci, &e_), 0);
}

TEST_F(SupportLibrary, AnEnclosureMatchRefusesTheRecord) {
  setenv("TEST_ENCLOSURE", "0", 1);
  mdname_t* np = name("c1t0d0s0");
  EXPECT_EQ(metagetcinfo(np, &e_), nullptr);
  // A refused record must not look filled: the name in the drive record stays empty.
  EXPECT_EQ(np->drivenamep->cinfo.cname[0], '\0');
  setenv("TEST_ENCLOSURE", "5", 1);
  mdcinfo_t rec{};
  EXPECT_EQ(meta_match_enclosure(np, &rec, &e_), 0);
}

TEST_F(SupportLibrary, OnlyPlainDriverNamesPickALibrary) {
  // Without the search directory the library is not found.
  unsetenv("METALDPATH");
  // The value 0 made the library refuse the record in the test above. Here the record is returned
  // with tray 0 instead of 7, which shows that no library was consulted.
  setenv("TEST_ENCLOSURE", "0", 1);
  mdname_t* np = name("c1t0d0s0");
  ASSERT_NE(metagetcinfo(np, &e_), nullptr);
  EXPECT_EQ(np->drivenamep->cinfo.tray, 0u);
}

}  // namespace
