// Trans units on the driver stand-in: the stripe fixture's node and disks,
// the driver's record of a unit, and mounting a unit's block device.
#pragma once

#include <mount_table.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "trans_model.h"
#include "units_fixture.h"

namespace transtest {

class Trans : public unittest::Units {
 protected:
  md_trans_t* trans(const std::string& uname) {
    mdclrerror(&e_);
    return meta_get_trans(sp_, name(uname), &e_);
  }
  // A field of the driver's record of the unit.
  uint32_t field(const std::string& uname, size_t off) {
    void* rec = meta_get_mdunit(sp_, name(uname), &e_);
    EXPECT_NE(rec, nullptr) << err();
    if (rec == nullptr) return 0;
    uint32_t v = md_be32_get(rec, off);
    Free(rec);
    return v;
  }
  minor_t mnum(const std::string& uname) { return MD_DEV_MINOR(name(uname)->dev); }
  // The driver reports these of the unit (its log state for every unit on its log).
  void report(const std::string& uname, const mddrv::TransReport& r) {
    ASSERT_EQ(mddrv::set_trans_report(mnum(uname), r), 0);
    metaflushnames(0);
    sp_ = metasetname("", &e_);
  }
  // Mounts the unit's block device on dir, as mount would.
  void mount(const std::string& uname, const std::string& dir) {
    mkdir(dir.c_str(), 0755);
    mnttab_entry_t m{};
    std::strcpy(m.mnt_special, name(uname)->bname);
    std::strcpy(m.mnt_mountp, dir.c_str());
    std::strcpy(m.mnt_fstype, "ufs");
    std::strcpy(m.mnt_mntopts, "rw");
    m.mnt_time = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(mnttab_add(&m), 0) << std::strerror(errno);
  }
};

}  // namespace transtest
