// Mirrors of stripes through the library on the driver stand-in: the
// stripes d10 to d13 on slices 0 of c1t0d0 to c1t3d0, the resync worker's
// pace under the test's control, and waiting for a resync to end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <disk_services.h>

#include "mddrv_ctl.h"
#include "resync_worker.h"
#include "units_fixture.h"

namespace unittest {

class Mirrors : public Units {
 protected:
  int ndisks() const override { return 6; }
  void SetUp() override {
    Units::SetUp();
    for (int i = 0; i < 5; ++i) {
      std::string line = "d1";
      line += std::to_string(i);
      line += " 1 1 c1t";
      line += std::to_string(i);
      line += "d0s0";
      ASSERT_EQ(init(line), 0) << err();
    }
  }
  // Forgets every cached unit and name: what follows asks the driver.
  void forget() {
    metaflushnames(0);
    sp_ = metasetname("", &e_);
  }
  md_mirror_t* mirror(const std::string& uname) {
    forget();
    md_mirror_t* m = meta_get_mirror(sp_, name(uname), &e_);
    EXPECT_NE(m, nullptr) << err();
    return m;
  }
  // Resync status of the mirror as the driver reports it: percent done, or
  // -1 when it cannot be asked.
  int percent_done(const std::string& uname) {
    md_mirror_t* m = mirror(uname);
    return m == nullptr ? -1 : m->percent_done;
  }
  bool resyncing(const std::string& uname) {
    md_mirror_t* m = mirror(uname);
    return m != nullptr && (m->common.state & MD_UN_RESYNC_ACTIVE) != 0;
  }
  // True once the mirror's resync has ended (within 20 s).
  bool wait_resync(const std::string& uname) {
    for (int i = 0; i < 400; ++i) {
      if (!resyncing(uname)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The disk stand-in's id of c1t<i>d0: the node's disks are numbered from
  // 1 in the order they were made.
  static int disk_id(int i) { return i + 1; }
  void pace(uint64_t blocks_per_second) { ASSERT_EQ(mddrv::write_resync_pace(blocks_per_second), 0); }
  // Fails component comp of a stripe as an injected fault does.
  void fail(const std::string& stripe, uint32_t comp) {
    ASSERT_EQ(mddrv::fail_unit_component(MD_DEV_MINOR(name(stripe)->dev), comp), 0);
    forget();
  }
  // Bytes of a slice's image, or of a metadevice's special file.
  std::string read_slice(const std::string& disk, unsigned slice, off_t at, size_t n) {
    int fd = dsk_open(disksim::raw_path(disk, slice).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << disk;
    std::string out(n, '\0');
    EXPECT_EQ(dsk_pread(fd, out.data(), n, at), static_cast<ssize_t>(n));
    dsk_close(fd);
    return out;
  }
  void write_slice(const std::string& disk, unsigned slice, off_t at, const std::string& data) {
    int fd = dsk_open(disksim::raw_path(disk, slice).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << disk;
    EXPECT_EQ(dsk_pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    dsk_close(fd);
  }
  std::string read_unit(const std::string& uname, off_t at, size_t n) {
    int fd = mddrv_open(("/dev/md/rdsk/" + uname).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << uname;
    std::string out(n, '\0');
    EXPECT_EQ(mddrv_pread(fd, out.data(), n, at), static_cast<ssize_t>(n)) << uname << " " << strerror(errno);
    mddrv_close(fd);
    return out;
  }
  ssize_t write_unit(const std::string& uname, off_t at, const std::string& data) {
    int fd = mddrv_open(("/dev/md/rdsk/" + uname).c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << uname;
    ssize_t n = mddrv_pwrite(fd, data.data(), data.size(), at);
    mddrv_close(fd);
    return n;
  }
  // The stripes' first blocks are at block 0 of their slices 0.
  static std::string pattern(char c, size_t n) {
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 97) s[i] = static_cast<char>(c + i % 7);
    return s;
  }
};

}  // namespace unittest
