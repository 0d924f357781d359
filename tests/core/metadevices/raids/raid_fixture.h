// RAID units on small simulated disks (1 MiB: 32 cylinders of 4 heads and
// 16 sectors; slice 7 the first 6 cylinders, slice 0 the other 26, 1664
// blocks), built through the library on the driver stand-in. The tests
// hold the resync worker's lock and step the jobs themselves.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <disk_services.h>

#include <filesystem>
#include <string>

#include "resync_worker.h"
#include "units_fixture.h"

namespace raidtest {

constexpr long kSlice0 = 1664;

class Raids : public unittest::Units {
 protected:
  void SetUp() override {
    disksim::DiskSpec spec;
    spec.bytes = 1ull << 20;
    spec.nhead = 4;
    spec.nsect = 16;
    for (int i = 0; i < 6; ++i) simtest::make_disk("c1t" + std::to_string(i) + "d0", spec);
    Units::SetUp();
    std::string dir = mddrv::kResyncWorkerLock;
    std::filesystem::create_directories(dir.substr(0, dir.rfind('/')));
    worker_ = open(mddrv::kResyncWorkerLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(worker_, 0);
    ASSERT_EQ(flock(worker_, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(mddrv::write_resync_pace(mddrv::kMaxPace), 0);
  }
  void TearDown() override {
    if (worker_ >= 0) close(worker_);
    Units::TearDown();
  }
  int ndisks() const override { return 0; }

  // Steps the jobs until none is left (false if they never end).
  bool finish_jobs() {
    for (int i = 0; i < 100; ++i) {
      int left = mddrv::resync_round(100);
      if (left < 0) return false;
      if (left == 0) {
        // The driver changed the units: what the library cached is stale.
        mdnamelist_t* nlp = nullptr;
        md_error_t e = mdnullerror;
        meta_get_raid_names(sp_, &nlp, 0, &e);
        for (mdnamelist_t* p = nlp; p != nullptr; p = p->next) meta_invalidate_name(p->namep);
        metafreenamelist(nlp);
        mdclrerror(&e);
        return true;
      }
    }
    return false;
  }
  md_raid_t* raid(const std::string& uname) {
    mdname_t* np = name(uname);
    meta_invalidate_name(np);
    return meta_get_raid(sp_, np, &e_);
  }
  // Blocks of a slice's image.
  std::vector<uint8_t> slice_bytes(const std::string& slice, uint64_t blk, uint64_t nblk) {
    std::vector<uint8_t> out(nblk * 512);
    int fd = dsk_open(("/dev/rdsk/" + slice).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << slice;
    if (fd < 0) return out;
    EXPECT_EQ(dsk_pread(fd, out.data(), out.size(), static_cast<off_t>(blk * 512)), static_cast<ssize_t>(out.size()));
    dsk_close(fd);
    return out;
  }
  void put_slice_bytes(const std::string& slice, uint64_t at, const std::vector<uint8_t>& bytes) {
    int fd = dsk_open(("/dev/rdsk/" + slice).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << slice;
    EXPECT_EQ(dsk_pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    dsk_close(fd);
  }

  int worker_ = -1;
};

}  // namespace raidtest
