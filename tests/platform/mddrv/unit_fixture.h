// Helpers of the tests of the driver stand-in's unit and hot-spare modules:
// slices on simulated disks named in a set's name space, stripe records
// built as the library builds them, and the requests sent with mddrv_ioctl
// on the admin device, their answers as short texts.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <metadisk.h>
#include "setdata_fixture.h"

namespace unittest {

using sdtest::Disk;
using Bytes = std::vector<uint8_t>;

// Slice 0 of a disk of setdata_fixture: all cylinders but the six of slice 7.
constexpr uint32_t kSlice0Blocks = 15 * 1520;

struct Slice {
  Disk disk;
  unsigned slice = 0;
  mdkey_t key = MD_NOKEY;
  dev_md_t dev() const { return MD_MAKEDEV(MDSIM_DISK_MAJOR, static_cast<uint32_t>(disk.id) * DSK_NPARTS + slice); }
  std::string raw() const { return disksim::raw_path(disk.name, slice); }
};

// Enters a slice into the set's name space, as the library does before it
// names a slice in a unit.
inline mdkey_t name_slice(uint32_t setno, const Disk& d, unsigned slice) {
  std::string path = disksim::block_path(d.name, slice);
  mdnm_params_t p = sdtest::name_request(setno, 0, 0);
  std::strcpy(p.drvnm, DISKSIM_DRIVER);
  p.mnum = static_cast<uint32_t>(d.id) * DSK_NPARTS + slice;
  p.devname = reinterpret_cast<uintptr_t>(path.c_str());
  p.devname_len = static_cast<uint32_t>(path.size() + 1);
  EXPECT_EQ(sdtest::name_send(MD_IOC_ADD_NAME, p), 0) << path;
  return p.key;
}

// A new disk's slice 0, named in the set.
inline Slice new_slice(uint32_t setno, const std::string& name) {
  Slice s;
  s.disk = sdtest::make_disk(name);
  s.key = name_slice(setno, s.disk, 0);
  return s;
}

// A component of a record: the device, its key and its first block.
struct Comp {
  mdkey_t key;
  dev_md_t dev;
  uint32_t start = 0;
};
inline Comp comp_of(const Slice& s, uint32_t start = 0) { return {s.key, s.dev(), start}; }
// A metadevice as a component, named in the set as the library names it.
inline Comp comp_of_unit(minor_t mnum) {
  std::string path = "/dev/md/dsk/d" + std::to_string(MD_MIN2UNIT(mnum));
  mdnm_params_t p = sdtest::name_request(MD_MIN2SET(mnum), 0, 0);
  std::strcpy(p.drvnm, "md");
  p.mnum = mnum;
  p.devname = reinterpret_cast<uintptr_t>(path.c_str());
  p.devname_len = static_cast<uint32_t>(path.size() + 1);
  EXPECT_EQ(sdtest::name_send(MD_IOC_ADD_NAME, p), 0) << path;
  return {p.key, MD_MAKEDEV(MDSIM_MD_MAJOR, mnum), 0};
}

struct Row {
  uint32_t interlace;
  uint32_t per_comp;  // usable blocks of each component
  std::vector<Comp> comps;
};

// A stripe record as the library's create builds it.
inline Bytes stripe_record(minor_t mnum, const std::vector<Row>& rows, hsp_t hsp = static_cast<hsp_t>(-1)) {
  uint32_t ncomps = 0;
  for (const Row& r : rows) ncomps += static_cast<uint32_t>(r.comps.size());
  Bytes rec(MD_STRIPE_REC_SIZE(rows.size(), ncomps), 0);
  uint8_t* p = rec.data();
  uint32_t comp_offset = MD_STRIPE_COMP_OFFSET(rows.size()), first = 0, end = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    size_t at = MD_STRIPE_ROWS_OFF + r * MD_STRIPE_ROW_SIZE;
    uint32_t blocks = rows[r].per_comp * static_cast<uint32_t>(rows[r].comps.size());
    end += blocks;
    md_be32_put(p, at + MD_ROW_FIRST_COMP_OFF, first);
    md_be32_put(p, at + MD_ROW_NCOMP_OFF, static_cast<uint32_t>(rows[r].comps.size()));
    md_be32_put(p, at + MD_ROW_BLOCKS_OFF, blocks);
    md_be32_put(p, at + MD_ROW_END_BLOCK_OFF, end);
    md_be32_put(p, at + MD_ROW_INTERLACE_OFF, rows[r].interlace);
    for (const Comp& c : rows[r].comps) {
      size_t ca = comp_offset + size_t{first++} * MD_STRIPE_COMP_SIZE;
      md_be32_put(p, ca + MD_COMP_KEY_OFF, c.key);
      md_be32_put(p, ca + MD_COMP_DEV_OFF, c.dev);
      md_be32_put(p, ca + MD_COMP_START_OFF, c.start);
      md_be32_put(p, ca + MD_COMP_STATE_OFF, CS_OKAY);
      md_be32_put(p, ca + MD_COMP_TIME_OFF, 1000);
    }
  }
  md_be32_put(p, MD_UN_TYPE_OFF, MD_TYPE_STRIPE);
  md_be32_put(p, MD_UN_SELF_ID_OFF, mnum);
  md_be32_put(p, MD_UN_SIZE_OFF, static_cast<uint32_t>(rec.size()));
  md_be32_put(p, MD_UN_TOTAL_BLOCKS_OFF, end);
  md_be32_put(p, MD_UN_ACTUAL_BLOCKS_OFF, end);
  md_be16_put(p, MD_UN_NHEAD_OFF, 16);
  md_be16_put(p, MD_UN_NSECT_OFF, 95);
  md_be32_put(p, MD_STRIPE_HSP_ID_OFF, hsp);
  md_be32_put(p, MD_STRIPE_NROWS_OFF, static_cast<uint32_t>(rows.size()));
  md_be32_put(p, MD_STRIPE_COMP_OFFSET_OFF, comp_offset);
  return rec;
}

// The admin device, opened read-write once per test program.
inline int admin() {
  static int fd = -1;
  if (fd < 0) fd = mddrv_open(ADMSPECIAL, O_RDWR);
  return fd;
}

// The answer of a request: "ok", "errno <n>" for a refusal, or
// "<class> <code>" of the error record the driver filled.
template <typename Block>
std::string send(unsigned long cmd, Block& b, md_error_t& mde) {
  std::memset(&mde, 0, sizeof mde);
  if (mddrv_ioctl(admin(), cmd, &b) != 0) return "errno " + std::to_string(errno);
  if (mde.errclass == MDEC_VOID && mde.info.void_error.errnum == 0) return "ok";
  return std::to_string(mde.errclass) + " " + std::to_string(mde.info.void_error.errnum);
}
inline std::string md_answer(int code) { return std::to_string(MDEC_MD) + " " + std::to_string(code); }
inline std::string answer(int errclass, int code) { return std::to_string(errclass) + " " + std::to_string(code); }

template <typename Block>
Block block(const char* module, set_t setno) {
  Block b;
  std::memset(&b, 0, sizeof b);
  std::strcpy(b.md_driver.md_driver, module);
  b.md_driver.setno = setno;
  return b;
}

inline std::string create(minor_t mnum, Bytes rec, const char* module = MD_STRIPE) {
  auto b = block<md_i_create_unit_t>(module, MD_MIN2SET(mnum));
  b.mnum = mnum;
  b.mdp = reinterpret_cast<uintptr_t>(rec.data());
  b.size = static_cast<uint32_t>(rec.size());
  return send(MD_IOC_CREATE_UNIT, b, b.mde);
}

// The unit's record through the two calls of GET_UNIT; empty when refused
// (the answer in *out).
inline Bytes get(minor_t mnum, const char* module = MD_STRIPE, std::string* out = nullptr) {
  bool pool = std::strcmp(module, MD_HOTSPARES) == 0;
  auto b = block<md_i_get_unit_t>(module, pool ? HSP_SET(mnum) : MD_MIN2SET(mnum));
  b.mnum = mnum;
  std::string a = send(MD_IOC_GET_UNIT, b, b.mde);
  Bytes rec;
  if (a == "ok") {
    rec.resize(b.size);
    b.mdp = reinterpret_cast<uintptr_t>(rec.data());
    a = send(MD_IOC_GET_UNIT, b, b.mde);
    if (a != "ok") rec.clear();
  }
  if (out != nullptr) *out = a;
  return rec;
}

inline std::string clear(minor_t mnum, bool force = false, const char* module = MD_STRIPE) {
  auto b = block<md_i_clear_unit_t>(module, MD_MIN2SET(mnum));
  b.mnum = mnum;
  b.force = force ? 1 : 0;
  return send(MD_IOC_CLEAR_UNIT, b, b.mde);
}

// The units of a module in the set through NEXT_UNIT.
inline std::vector<minor_t> list(set_t setno, const char* module = MD_STRIPE) {
  std::vector<minor_t> out;
  auto b = block<md_i_next_unit_t>(module, setno);
  for (b.mnum = 0; send(MD_IOC_NEXT_UNIT, b, b.mde) == "ok"; ++b.mnum) out.push_back(b.mnum);
  EXPECT_EQ(b.mde.errclass, MDEC_VOID);
  EXPECT_EQ(b.mde.info.void_error.errnum, MDE_UNIT_NOT_FOUND);
  return out;
}

// HS_SET in the local set with the fields a spare's add, delete, replace or
// enable fills.
inline std::string hs_set(uint32_t cmd, uint32_t scope, hsp_t id, const Slice* s = nullptr, uint32_t start = 0,
                          uint32_t blocks = kSlice0Blocks, const Slice* with = nullptr) {
  auto b = block<md_set_hs_params_t>(MD_HOTSPARES, 0);
  b.cmd = cmd;
  b.scope = scope;
  b.hsp_id = id;
  if (s != nullptr) {
    b.dev = b.new_dev = s->dev();
    b.key = s->key;
  }
  if (with != nullptr) {
    b.new_dev = with->dev();
    b.new_key = with->key;
  }
  b.start_blk = static_cast<int32_t>(start);
  b.number_blks = static_cast<int32_t>(blocks);
  return send(MD_IOC_HS_SET, b, b.mde);
}

// A spare's state through HS_GET; 0 when refused.
inline uint32_t spare_state(set_t setno, mdkey_t key) {
  auto b = block<md_get_hs_params_t>(MD_HOTSPARES, setno);
  b.key = key;
  return send(MD_IOC_HS_GET, b, b.mde) == "ok" ? b.state : 0;
}

inline uint32_t be32(const Bytes& rec, size_t off) { return rec.size() >= off + 4 ? md_be32_get(rec.data(), off) : 0; }
// A field of component c of a record with rows rows.
inline uint32_t comp_be32(const Bytes& rec, uint32_t nrows, uint32_t c, size_t field) {
  return be32(rec, MD_STRIPE_COMP_OFFSET(nrows) + size_t{c} * MD_STRIPE_COMP_SIZE + field);
}

}  // namespace unittest
