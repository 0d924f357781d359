// Soft partitions through the library on the driver stand-in: the
// placements and the watermarks left on the slice for create, grow and
// clear, refusals that leave disk and driver alone, reports, the data
// path, the in-use check and the capacity queries.
#include <fcntl.h>

#include <disk_services.h>

#include <tuple>

#include "meta_sp.h"
#include "units_fixture.h"

namespace {

constexpr uint64_t kSlice0 = 121600;

using Ext = std::tuple<uint64_t, uint64_t, uint64_t>;               // voff, poff, len
using Mark = std::tuple<uint32_t, uint32_t, uint64_t, std::string>;  // type, seq, length, owner

class SoftParts : public unittest::Units {
 protected:
  std::vector<Ext> extents(const std::string& uname) {
    mdname_t* np = name(uname);
    meta_invalidate_name(np);
    md_sp_t* msp = meta_get_sp(sp_, np, &e_);
    EXPECT_NE(msp, nullptr) << err();
    std::vector<Ext> out;
    for (u_int i = 0; msp != nullptr && i < msp->extents.extents_len; ++i)
      out.emplace_back(msp->extents.extents_val[i].voff, msp->extents.extents_val[i].poff,
                       msp->extents.extents_val[i].len);
    return out;
  }
  // The watermark at block blk of slice 0 of disk c1t<disk>d0.
  Mark mark(uint64_t blk, int disk = 0) {
    unsigned char b[512];
    std::string path = "/dev/rdsk/c1t" + std::to_string(disk) + "d0s0";
    int fd = dsk_open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(dsk_pread(fd, b, sizeof b, static_cast<off_t>(blk * 512)), 512);
    dsk_close(fd);
    mp_watermark_t wm;
    meta_sp_decode_wm(b, &wm);
    if (wm.wm_magic != MD_SP_MAGIC || meta_sp_wm_checksum(b) != wm.wm_checksum) return {0, 0, 0, "(damaged)"};
    return {wm.wm_type, wm.wm_seq, wm.wm_length, wm.wm_name};
  }
  std::string slice_bytes(uint64_t blk, size_t blocks) {
    std::string b(blocks * 512, '\0');
    int fd = dsk_open("/dev/rdsk/c1t0d0s0", O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(dsk_pread(fd, b.data(), b.size(), static_cast<off_t>(blk * 512)), static_cast<ssize_t>(b.size()));
    dsk_close(fd);
    return b;
  }
  int sp_count() {
    mdnamelist_t* nlp = nullptr;
    md_error_t e = mdnullerror;
    int n = meta_get_sp_names(sp_, &nlp, 0, &e);
    metafreenamelist(nlp);
    return n;
  }
};

TEST_F(SoftParts, CreateGrowAndClearLeaveTheirWatermarksOnTheSlice) {
  // The first partition: one extent right after its watermark at block 0.
  ASSERT_EQ(init("d10 -p c1t0d0s0 100b"), 0) << err();
  EXPECT_EQ(extents("d10"), (std::vector<Ext>{{0, 1, 100}}));
  EXPECT_EQ(mark(0), (Mark{EXTTYP_ALLOC, 0, 100, "d10"}));
  EXPECT_EQ(mark(101), (Mark{EXTTYP_FREE, 0, kSlice0 - 103, "free"}));
  EXPECT_EQ(mark(kSlice0 - 1), (Mark{EXTTYP_END, 0, 0, "free"}));
  md_sp_t* msp = meta_get_sp(sp_, name("d10"), &e_);
  ASSERT_NE(msp, nullptr);
  EXPECT_EQ(msp->status, MD_SP_OK);
  EXPECT_EQ(msp->common.size, 100);
  EXPECT_EQ(msp->common.capabilities, MD_CAN_PARENT);

  // Free space right behind it: the extent grows in place.
  ASSERT_EQ(meta_sp_attach(sp_, name("d10"), const_cast<char*>("50b"), 0, &e_), 0) << err();
  EXPECT_EQ(extents("d10"), (std::vector<Ext>{{0, 1, 150}}));
  EXPECT_EQ(mark(0), (Mark{EXTTYP_ALLOC, 0, 150, "d10"}));
  EXPECT_EQ(mark(151), (Mark{EXTTYP_FREE, 0, kSlice0 - 153, "free"}));

  // d11 follows; d10 then grows by a second extent behind d11.
  ASSERT_EQ(init("d11 -p c1t0d0s0 10b"), 0) << err();
  EXPECT_EQ(extents("d11"), (std::vector<Ext>{{0, 152, 10}}));
  ASSERT_EQ(meta_sp_attach(sp_, name("d10"), const_cast<char*>("20b"), 0, &e_), 0) << err();
  EXPECT_EQ(extents("d10"), (std::vector<Ext>{{0, 1, 150}, {150, 163, 20}}));
  EXPECT_EQ(mark(162), (Mark{EXTTYP_ALLOC, 1, 20, "d10"}));
  EXPECT_EQ(mark(183), (Mark{EXTTYP_FREE, 0, kSlice0 - 185, "free"}));

  // Cleared: both of d10's extents are free on the slice, d11 stays.
  ASSERT_EQ(meta_sp_reset(sp_, name("d10"), 0, &e_), 0) << err();
  EXPECT_EQ(mark(0), (Mark{EXTTYP_FREE, 0, 150, "free"}));
  EXPECT_EQ(mark(162), (Mark{EXTTYP_FREE, 0, 20, "free"}));
  EXPECT_EQ(mark(151), (Mark{EXTTYP_ALLOC, 0, 10, "d11"}));
  EXPECT_EQ(sp_count(), 1);
  // The next create reuses the first hole that holds it.
  ASSERT_EQ(init("d12 -p c1t0d0s0 30b"), 0) << err();
  EXPECT_EQ(extents("d12"), (std::vector<Ext>{{0, 1, 30}}));
}

TEST_F(SoftParts, ALargerRequestSpreadsOverTheHolesInOrder) {
  ASSERT_EQ(init("d10 -p c1t0d0s0 -o 1 -b 99"), 0) << err();
  ASSERT_EQ(init("d11 -p c1t0d0s0 -o 201 -b 100"), 0) << err();
  ASSERT_EQ(init("d12 -p c1t0d0s0 -o 401 -b " + std::to_string(kSlice0 - 403)), 0) << err();
  // Holes: [100, 200) and [301, 400): 99 and 98 data blocks.
  ASSERT_EQ(init("d13 -p c1t0d0s0 150b"), 0) << err();
  EXPECT_EQ(extents("d13"), (std::vector<Ext>{{0, 101, 99}, {99, 302, 51}}));
  EXPECT_EQ(mark(100), (Mark{EXTTYP_ALLOC, 0, 99, "d13"}));
  EXPECT_EQ(mark(301), (Mark{EXTTYP_ALLOC, 1, 51, "d13"}));
}

TEST_F(SoftParts, RefusedLinesLeaveTheDiskAndTheDriverAlone) {
  ASSERT_EQ(init("d10 -p c1t0d0s0 -o 5000 -b 50"), 0) << err();
  EXPECT_EQ(extents("d10"), (std::vector<Ext>{{0, 5000, 50}}));
  EXPECT_EQ(mark(4999), (Mark{EXTTYP_ALLOC, 0, 50, "d10"}));
  std::string before = slice_bytes(0, 8);
  struct Case {
    const char* line;
    md_errclass_t errclass;
    int code;
  } cases[] = {
      {"d11 -p c1t0d0s0 200000b", MDEC_MD, MDE_MD_NO_SPACE},
      {"d11 -p c1t0d0s0 -o 5020 -b 10", MDEC_MD, MDE_MD_EXTENT_OVERLAP},  // inside d10
      {"d11 -p c1t0d0s0 -o 100", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d11 -p c1t0d0s0 -b 100", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d11 -p c1t0d0s0 -o 100 -b 50 -o 140 -b 5", MDEC_VOID, MDE_SYNTAX_ERR},  // they overlap
      {"d11 -p c1t0d0s0 -x 1", MDEC_VOID, MDE_BAD_OPTION},
      {"d11 -p c1t0d0s0 100", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d11 -p c1t0d0s0 100b extra", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d11 -p c1t0d0s0", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d10 -p c1t0d0s0 1b", MDEC_MD, MDE_MD_ALREADY_SETUP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(init(c.line), -1) << c.line;
    EXPECT_TRUE(mdiserror(&e_, c.errclass, c.code)) << c.line << ": " << err();
    EXPECT_EQ(sp_count(), 1) << c.line;
    EXPECT_EQ(slice_bytes(0, 8), before) << c.line;
    EXPECT_EQ(mark(5050), (Mark{EXTTYP_FREE, 0, kSlice0 - 5052, "free"})) << c.line;
  }
}

TEST_F(SoftParts, ReportsAreTheConfigurationLineOrTheExtentTable) {
  ASSERT_EQ(init("d10 -p c1t0d0s0 -o 1 -b 100 -o 300 -b 20"), 0) << err();
  EXPECT_EQ(print("d10", PRT_SHORT), "d10 -p c1t0d0s0 -o 1 -b 100  -o 300 -b 20 \n");
  EXPECT_EQ(print("d10", PRT_HEADER),
            "d10: Soft Partition\n"
            "    Component: c1t0d0s0\n"
            "    State: Okay\n"
            "    Size: 120 blocks\n"
            "\tExtent              Start Block              Block count\n"
            "\t     0                        1                      100\n"
            "\t     1                      300                       20\n"
            "\n");
  EXPECT_EQ(print("", PRT_SHORT), "d10 -p c1t0d0s0 -o 1 -b 100  -o 300 -b 20 \n");
}

TEST_F(SoftParts, DataGoesThroughTheExtentsOntoTheSlice) {
  ASSERT_EQ(init("d10 -p c1t0d0s0 -o 10 -b 2 -o 100 -b 2"), 0) << err();
  std::string data(4 * 512, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i / 512);
  int fd = mddrv_open("/dev/md/rdsk/d10", O_RDWR);
  ASSERT_GE(fd, 0);
  // Across the end of the first extent into the second.
  ASSERT_EQ(mddrv_pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  std::string back(data.size(), '\0');
  EXPECT_EQ(mddrv_pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  // Past the end: nothing read, a write refused.
  EXPECT_EQ(mddrv_pread(fd, back.data(), 512, 4 * 512), 0);
  EXPECT_EQ(mddrv_pwrite(fd, data.data(), 512, 4 * 512), -1);
  mddrv_close(fd);
  EXPECT_EQ(slice_bytes(10, 2), data.substr(0, 1024));
  EXPECT_EQ(slice_bytes(100, 2), data.substr(1024));
  // The watermarks in front of the extents are untouched.
  EXPECT_EQ(mark(9), (Mark{EXTTYP_ALLOC, 0, 2, "d10"}));
  EXPECT_EQ(mark(99), (Mark{EXTTYP_ALLOC, 1, 2, "d10"}));
}

TEST_F(SoftParts, ASliceWithSoftPartitionsIsInUseForOtherUnits) {
  ASSERT_EQ(init("d10 -p c1t0d0s0 100b"), 0) << err();
  // Other soft partitions may share it; a stripe may not.
  ASSERT_EQ(init("d11 -p c1t0d0s0 100b"), 0) << err();
  EXPECT_EQ(init("d20 1 1 c1t0d0s0"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  // The in-use check is not answered from a listing of another component.
  mdnamelist_t* nlp = nullptr;
  EXPECT_EQ(meta_sp_get_by_component(sp_, name("c1t3d0s0"), &nlp, 1, &e_), 0) << err();
  EXPECT_EQ(meta_check_insp(sp_, name("c1t0d0s0"), 0, -1, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  mdclrerror(&e_);
  // A slice a stripe uses takes no soft partition.
  ASSERT_EQ(init("d21 1 1 c1t1d0s0"), 0) << err();
  EXPECT_EQ(init("d12 -p c1t1d0s0 10b"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  // Clearing the component's partitions frees it.
  ASSERT_EQ(meta_sp_reset_component(sp_, const_cast<char*>("c1t0d0s0"), 0, &e_), 0) << err();
  EXPECT_EQ(sp_count(), 0);
  EXPECT_EQ(meta_sp_reset_component(sp_, const_cast<char*>("c1t0d0s0"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_NO_SP)) << err();
  mdclrerror(&e_);
  EXPECT_EQ(init("d20 1 1 c1t0d0s0"), 0) << err();
}

TEST_F(SoftParts, CapacityQueriesCountWhatFitsWithTheWatermarks) {
  mdname_t* comp = name("c1t2d0s0");
  // Empty: the free space less the end marker's block, less 10.
  EXPECT_EQ(meta_sp_get_free_space(sp_, comp), kSlice0 - 1 - 10);
  // 121599 free blocks: two of 60798 with their watermarks, not two of 60799.
  EXPECT_EQ(meta_sp_get_number_of_possible_sps(sp_, comp, 60798), 2);
  EXPECT_EQ(meta_sp_get_number_of_possible_sps(sp_, comp, 60799), 1);
  EXPECT_EQ(meta_sp_can_create_sps(sp_, comp, 2, 60798), 1);
  EXPECT_EQ(meta_sp_can_create_sps(sp_, comp, 2, 60799), 0);
  EXPECT_EQ(meta_sp_can_create_sps(sp_, comp, 0, 10), 0);
  // Two equal partitions: each as large as both watermarks allow.
  EXPECT_EQ(meta_sp_get_possible_sp_size(sp_, comp, 2), 60794u);
  EXPECT_EQ(meta_sp_get_possible_sp_size(sp_, comp, 0), 0u);
}

}  // namespace

namespace {

TEST_F(SoftParts, PartitionsOnAMetadeviceShareItAsTheirParent) {
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  ASSERT_EQ(init("d20 -p d10 100b"), 0) << err();
  ASSERT_EQ(init("d21 -p d10 50b"), 0) << err();
  auto parent_of_d10 = [&] {
    mdname_t* np = name("d10");
    meta_invalidate_name(np);
    md_common_t* cp = meta_get_unit(sp_, np, &e_);
    EXPECT_NE(cp, nullptr) << err();
    return cp != nullptr ? cp->parent : 0;
  };
  EXPECT_EQ(parent_of_d10(), MD_DEV_MINOR(name("d20")->dev));
  EXPECT_EQ(extents("d21"), (std::vector<Ext>{{0, 102, 50}}));
  md_sp_t* msp = meta_get_sp(sp_, name("d21"), &e_);
  ASSERT_NE(msp, nullptr) << err();
  EXPECT_EQ(msp->common.capabilities, 0u);  // nothing stacks on a partition of a metadevice
  // The stripe under them stays while they are there.
  EXPECT_EQ(meta_reset_by_name(sp_, name("d10"), 0, &e_), -1);
  mdclrerror(&e_);
  // Data through d21 lands on the slice under the stripe.
  std::string data(512, 'q');
  int fd = mddrv_open("/dev/md/rdsk/d21", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mddrv_pwrite(fd, data.data(), data.size(), 0), 512);
  mddrv_close(fd);
  EXPECT_EQ(slice_bytes(102, 1), data);
  // Cleared, the first partition hands the stripe to the other one.
  ASSERT_EQ(meta_sp_reset(sp_, name("d20"), 0, &e_), 0) << err();
  EXPECT_EQ(parent_of_d10(), MD_DEV_MINOR(name("d21")->dev));
  ASSERT_EQ(meta_sp_reset(sp_, name("d21"), CMD_RECURSE, &e_), 0) << err();
  // With the recursion the stripe went too.
  EXPECT_EQ(sp_count(), 0);
  md_error_t e = mdnullerror;
  EXPECT_EQ(metagetmiscname(name("d10"), &e), nullptr);
  mdclrerror(&e);
}

}  // namespace
