// Helpers of the tests of the sets' data in the stand-in driver: replicas
// on simulated disks through the replica requests, and a set's user records
// and name-space entries through the record and name requests.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disksim.h"
#include "disksim_admin.h"
#include "meta_base.h"
#include "meta_replicas.h"
#include "meta_sets.h"

namespace sdtest {

using Bytes = std::vector<unsigned char>;

struct Disk {
  int id = 0;
  std::string name;
  uint32_t minor7() const { return static_cast<uint32_t>(id) * DSK_NPARTS + 7; }
};

// A new disk named name on this node (and on the other nodes given).
inline Disk make_disk(const std::string& name, const std::vector<std::string>& other_nodes = {}) {
  Disk d;
  d.name = name;
  disksim::DiskSpec spec;
  spec.bytes = 16ull << 20;
  EXPECT_EQ(disksim::create_disk(spec, d.id), 0);
  EXPECT_EQ(disksim::attach(d.id, disksim::this_node(), name), 0);
  for (const auto& node : other_nodes) EXPECT_EQ(disksim::attach(d.id, node, name), 0);
  return d;
}

// The error record's code: 0 when clean, the replica error code for the
// replica class, -errno for a system error, -100000 for any other class.
inline int code_of(md_error_t* ep) {
  int code = 0;
  if (ep->errclass == MDEC_MDDB) code = mderrnum(ep);
  else if (ep->errclass == MDEC_SYS) code = -mderrnum(ep);
  else if (!mdisok(ep)) code = -100000;
  mdclrerror(ep);
  return code;
}

template <typename Block>
int send(int cmd, Block& b) {
  if (metaioctl(cmd, &b, &b.c_mde, nullptr) == 0) return 0;
  int code = code_of(&b.c_mde);
  return code == 0 ? -100000 : code;
}

// Writes a header block at blk listing the next n - 1 blocks, as the library
// prepares a replica area.
inline void write_area(const Disk& d, int32_t blk, int32_t n, uint32_t setno) {
  mddb_mb_t mb;
  std::memset(&mb, 0, sizeof mb);
  mb.mb_magic = MDDB_MAGIC_MB;
  mb.mb_revision = MDDB_REV_MB;
  mb.mb_blkno = blk;
  mb.mb_setno = setno;
  mb.mb_blkcnt = n - 1;
  mb.mb_ext[0].first = blk + 1;
  mb.mb_ext[0].count = n - 1;
  crcfunc(0, &mb, &mb.mb_checksum, sizeof mb, nullptr, 0);
  int fd = dsk_open(disksim::raw_path(d.name, 7).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<char> zero(static_cast<size_t>(n) * DEV_BSIZE, 0);
  ASSERT_EQ(dsk_pwrite(fd, zero.data(), zero.size(), static_cast<off_t>(blk) * DEV_BSIZE),
            static_cast<ssize_t>(zero.size()));
  ASSERT_EQ(dsk_pwrite(fd, &mb, sizeof mb, static_cast<off_t>(blk) * DEV_BSIZE), DEV_BSIZE);
  dsk_close(fd);
}

inline mddb_cfg_req locator(const Disk& d, int32_t blk, uint32_t setno) {
  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  c.c_setno = setno;
  std::strcpy(c.c_setname, setno == 0 ? "" : "blue");
  std::strcpy(c.c_drvnm, DISKSIM_DRIVER);
  c.c_mnum = d.minor7();
  c.c_devt = MD_MAKEDEV(MDSIM_DISK_MAJOR, d.minor7());
  c.c_blk = blk;
  std::string slice = disksim::block_path(d.name, 7);
  EXPECT_EQ(splitname(slice.c_str(), &c.c_devname), 0);
  return c;
}

// A replica of the set at block 16 of slice 7 (blocks long).
inline int attach(const Disk& d, uint32_t setno, int32_t blocks = 1034) {
  write_area(d, 16, blocks, setno);
  mddb_cfg_req c = locator(d, 16, setno);
  return send(MD_DB_ATTACH_DEV, c);
}

inline int detach_first(uint32_t setno) {
  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  c.c_setno = setno;
  return send(MD_DB_DETACH_DEV, c);
}

// Hands the location of that replica to the driver, as taking a set or the
// location file at start-up does.
inline int hand_over(const Disk& d, uint32_t setno) {
  mddb_cfg_req c = locator(d, 16, setno);
  return send(MD_DB_SET_LOCATION, c);
}

// The database's status flags (MDDB_STAT_*) as the first replica's entry
// reports them, or -1 when the set has no database.
inline int db_status(uint32_t setno) {
  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  c.c_setno = setno;
  if (send(MD_DB_ENDDEV, c) != 0 || c.c_dbcnt == 0) return -1;
  return static_cast<int>(c.c_flags);
}

// ---- User records ----

inline mddb_userreq_t rec_request(uint32_t setno, mddb_usercmd_t cmd, mddb_recid_t id) {
  mddb_userreq_t r;
  std::memset(&r, 0, sizeof r);
  r.ur_mde = mdnullerror;
  r.ur_cmd = cmd;
  r.ur_setno = setno;
  r.ur_type = MDDB_TYPE_USER;
  r.ur_type2 = MDDB_REC_ANY;
  r.ur_recid = id;
  return r;
}

inline int rec_send(mddb_userreq_t& r) {
  if (metaioctl(MD_DB_RECORD_REQ, &r, &r.ur_mde, nullptr) == 0) return 0;
  int code = code_of(&r.ur_mde);
  return code == 0 ? -100000 : code;
}

// Creates a record holding data in the driver's memory; its id, 0 on failure.
inline mddb_recid_t create(uint32_t setno, const Bytes& data) {
  mddb_userreq_t r = rec_request(setno, DB_REC_CREATE, 0);
  r.ur_type2 = MDDB_REC_SET;
  r.ur_size = static_cast<u_int>(data.size());
  if (rec_send(r) != 0) return 0;
  mddb_userreq_t w = rec_request(setno, DB_REC_SETDATA, r.ur_recid);
  w.ur_size = static_cast<u_int>(data.size());
  w.ur_data = reinterpret_cast<uintptr_t>(data.data());
  return rec_send(w) == 0 ? r.ur_recid : 0;
}

inline int set_data(uint32_t setno, mddb_recid_t id, const Bytes& data) {
  mddb_userreq_t w = rec_request(setno, DB_REC_SETDATA, id);
  w.ur_size = static_cast<u_int>(data.size());
  w.ur_data = reinterpret_cast<uintptr_t>(data.data());
  return rec_send(w);
}

inline int commit(uint32_t setno, std::vector<mddb_recid_t> ids) {
  ids.push_back(0);
  mddb_userreq_t r = rec_request(setno, DB_REC_COMMIT, 0);
  r.ur_size = static_cast<u_int>(ids.size() * sizeof(mddb_recid_t));
  r.ur_data = reinterpret_cast<uintptr_t>(ids.data());
  return rec_send(r);
}

inline int delete_record(uint32_t setno, mddb_recid_t id) {
  mddb_userreq_t r = rec_request(setno, DB_REC_DELETE, id);
  return rec_send(r);
}

// Every record of the set with its data; the request's code in *code.
inline std::map<mddb_recid_t, Bytes> records(uint32_t setno, int* code = nullptr) {
  std::map<mddb_recid_t, Bytes> out;
  int rc = 0;
  for (mddb_recid_t id = 0;;) {
    mddb_userreq_t r = rec_request(setno, DB_REC_NEXT, id);
    if ((rc = rec_send(r)) != 0 || r.ur_recid <= 0) break;
    id = r.ur_recid;
    r.ur_cmd = DB_REC_GETSIZE;
    if ((rc = rec_send(r)) != 0) break;
    Bytes data(r.ur_size);
    r.ur_cmd = DB_REC_GETDATA;
    r.ur_data = reinterpret_cast<uintptr_t>(data.data());
    if ((rc = rec_send(r)) != 0) break;
    out[id] = data;
  }
  if (code != nullptr) *code = rc;
  else EXPECT_EQ(rc, 0) << "reading the records of set " << setno;
  return out;
}

// ---- Name space ----

inline mdnm_params_t name_request(uint32_t setno, uint32_t side, mdkey_t key) {
  mdnm_params_t p;
  std::memset(&p, 0, sizeof p);
  p.mde = mdnullerror;
  p.setno = setno;
  p.side = side;
  p.key = key;
  return p;
}

inline int name_send(int cmd, mdnm_params_t& p) {
  if (metaioctl(cmd, &p, &p.mde, nullptr) == 0) return 0;
  int code = code_of(&p.mde);
  return code == 0 ? -100000 : code;
}

// Adds path on a side under key (0: a new key); the answer's code, the key in *out.
inline int add_name(uint32_t setno, uint32_t side, const std::string& path, mdkey_t key = 0,
                    mdkey_t* out = nullptr) {
  mdnm_params_t p = name_request(setno, side, key);
  std::strcpy(p.drvnm, DISKSIM_DRIVER);
  p.mnum = 7;
  p.devname = reinterpret_cast<uintptr_t>(path.c_str());
  p.devname_len = static_cast<uint32_t>(path.size() + 1);
  int rc = name_send(MD_IOC_ADD_NAME, p);
  if (out != nullptr) *out = p.key;
  return rc;
}

inline int remove_name(uint32_t setno, uint32_t side, mdkey_t key) {
  mdnm_params_t p = name_request(setno, side, key);
  return name_send(MD_IOC_REMOVE_NAME, p);
}

// The set's entries on a side as "key path", in key order; the last
// request's code in *code.
inline std::vector<std::string> names(uint32_t setno, uint32_t side, int* code = nullptr) {
  std::vector<std::string> out;
  int rc = 0;
  for (mdkey_t key = 0;;) {
    mdnm_params_t p = name_request(setno, side, key);
    if ((rc = name_send(MD_IOC_NEXT_KEY, p)) != 0 || p.key == 0) break;
    key = p.key;
    char buf[MD_NM_NAMEBUF];
    mdnm_params_t g = name_request(setno, side, key);
    g.devname = reinterpret_cast<uintptr_t>(buf);
    g.devname_len = sizeof buf;
    if ((rc = name_send(MD_IOC_GET_NAME, g)) != 0) break;
    out.push_back(std::to_string(key) + " " + buf);
  }
  if (code != nullptr) *code = rc;
  else EXPECT_EQ(rc, 0) << "reading the names of set " << setno;
  return out;
}

}  // namespace sdtest
