// A node whose local set has its replicas on c0t0d0 and seven more disks
// c1t0d0 to c1t6d0, and the users that can take a slice: a new replica, a
// stripe component, a hot spare, a soft partition, a trans master and log,
// a RAID column. (A slice joins a mirror only through its stripe.)
// A refused request must leave the disk and the driver as they were.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <disk_services.h>

#include <cstdio>
#include <ostream>
#include <cstdlib>
#include <string>
#include <vector>

#include "dgd_host.h"
#include "disksim_admin.h"
#include "meta_base.h"
#include "meta_units.h"
#include "units_fixture.h"

namespace inusetest {

// One way of taking a slice.
enum class User { Replica, Stripe, Spare, SoftPart, TransMaster, TransLog, RaidColumn };

inline const char* user_name(User u) {
  switch (u) {
    case User::Replica: return "Replica";
    case User::Stripe: return "Stripe";
    case User::Spare: return "Spare";
    case User::SoftPart: return "SoftPart";
    case User::TransMaster: return "TransMaster";
    case User::TransLog: return "TransLog";
    case User::RaidColumn: return "RaidColumn";
  }
  return "?";
}

// A row: who takes which slice, and the refusal expected (class and number;
// MDEC_VOID 0 when the request is sound and carried out).
struct Row {
  User user;
  const char* slice;
  md_errclass_t errclass;
  int errnum;
};

inline void PrintTo(const Row& r, std::ostream* os) {
  *os << user_name(r.user) << " " << r.slice << " -> " << r.errclass << "/" << r.errnum;
}

inline std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string s = info.param.slice;
  return std::string(user_name(info.param.user)) + "_" + s;
}

class InUse : public unittest::Units, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ASSERT_EQ(dgdtest::make_local_db(), "");
    unittest::Units::SetUp();
  }
  int ndisks() const override { return 7; }

  // Takes the slice as the user of the row does; 0, or -1 with e_ filled.
  int take(User u, const std::string& slice) {
    switch (u) {
      case User::Replica: return attach_replica(slice);
      case User::Stripe: return init("d50 1 1 " + slice);
      case User::Spare: return init("hsp050 " + slice);
      case User::SoftPart: return init("d51 -p " + slice + " 100b");
      case User::TransMaster: return init("d52 -t " + slice);
      case User::TransLog: return init("d53 -t c1t2d0s0 " + slice);
      case User::RaidColumn: return init("d54 -r " + slice + " c1t5d0s0 c1t6d0s0");
    }
    return -1;
  }
  int attach_replica(const std::string& slice, int options = 0) {
    mdclrerror(&e_);
    mdname_t* np = name(slice);
    if (np == nullptr) return -1;
    mdnamelist_t* nlp = nullptr;
    metanamelist_append(&nlp, np);
    int rc = meta_db_attach(sp_, nlp, options, nullptr, 1, MD_DBSIZE, nullptr, &e_);
    metafreenamelist(nlp);
    return rc;
  }

  // What a refusal must not change: the first and last blocks of every
  // slice of the disk (labels, replica headers, watermarks, log headers
  // live there), the driver's units and pools, and the replicas.
  std::string state(const std::string& drive) {
    std::string out;
    std::string raw = "/dev/rdsk/" + drive + "s2";
    int fd = dsk_open(raw.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << raw;
    uint32_t partno = 0;
    mdvtoc_t* vt = metagetvtoc(name(drive + "s2"), 0, &partno, &e_);
    EXPECT_NE(vt, nullptr) << err();
    if (fd >= 0 && vt != nullptr) {
      off_t size = static_cast<off_t>(vt->parts[2].size) * 512;
      constexpr off_t kHead = (9120 + 4096) * 512LL, kTail = 4096 * 512LL;
      for (auto [at, len] : {std::pair<off_t, off_t>{0, kHead}, {size - kTail, kTail}}) {
        std::string b(static_cast<size_t>(len), '\0');
        EXPECT_EQ(dsk_pread(fd, b.data(), b.size(), at), len) << raw;
        out += b;
      }
      dsk_close(fd);
    }
    int rc = 0;
    out += print("", PRT_SHORT, &rc);
    mdclrerror(&e_);
    md_replicalist_t* rl = nullptr;
    md_error_t e = mdnullerror;
    out += "replicas " + std::to_string(metareplicalist(sp_, MDDB_LIST_NOCHK, &rl, &e));
    metafreereplicalist(rl);
    return out;
  }

  // Runs the row against a slice already in use; the refusal's text.
  std::string expect_row(const Row& r) {
    std::string drive = std::string(r.slice).substr(0, 6);
    std::string before = state(drive);
    int rc = take(r.user, r.slice);
    if (r.errclass == MDEC_VOID && r.errnum == 0) {
      EXPECT_EQ(rc, 0) << err();
      return {};
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(mdiserror(&e_, r.errclass, r.errnum)) << err();
    std::string text = err();
    // Read everything afresh: nothing cached may hide a change.
    metaflushnames(0);
    sp_ = metasetname("", &e_);
    EXPECT_TRUE(state(drive) == before) << "a refused request changed the disk or the driver";
    return text;
  }
};

}  // namespace inusetest
