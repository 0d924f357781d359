// Set and drive records in the driver's user records: the stored images,
// filling the cache in a tool and in the daemon (old records, cut chains,
// orphans, re-reading after a partial flush), committing a set with its
// drives, the daemon's start-up validation, and the driver's record store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dgd_host.h"
#include "disksim.h"
#include "disksim_admin.h"
#include "mddrv_ctl.h"
#include "meta_base.h"
#include "meta_notify.h"
#include "noderoot.h"
#include "userrec.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Default place for errors from the helpers below and from the library calls; tests that expect a
// request to fail mostly pass an error of their own instead.
md_error_t err = mdnullerror;

// Starting point of the record requests here. Zeroing leaves size and data empty, so a caller
// fills in only what its command needs.
mddb_userreq_t request(mddb_usercmd_t cmd, mddb_userrec_t sub, mddb_recid_t id) {
  mddb_userreq_t r;
  std::memset(&r, 0, sizeof r);
  r.ur_cmd = cmd;
  r.ur_type = MDDB_TYPE_USER;
  r.ur_type2 = sub;
  r.ur_recid = id;
  return r;
}

// Takes the request by reference because the driver answers in it, for example with a new id or a
// size. On failure the error is moved out of the request into ep.
int send(mddb_userreq_t& r, md_error_t* ep) { return metaioctl(MD_DB_RECORD_REQ, &r, &r.ur_mde, nullptr) == 0 ? 0 : mdstealerror(ep, &r.ur_mde); }

// Returns the id that the driver wrote into the request. The record does not outlive a driver
// restart until it is committed.
mddb_recid_t create(mddb_userrec_t sub, u_int size) {
  mddb_userreq_t r = request(DB_REC_CREATE, sub, 0);
  r.ur_size = size;
  EXPECT_EQ(send(r, &err), 0) << dgdtest::text(&err);
  return r.ur_recid;
}

// Changes only the driver's memory; without a commit a restart brings back the data last
// committed.
void setdata(mddb_userrec_t sub, mddb_recid_t id, const Bytes& data) {
  mddb_userreq_t r = request(DB_REC_SETDATA, sub, id);
  r.ur_size = static_cast<u_int>(data.size());
  r.ur_data = reinterpret_cast<uintptr_t>(data.data());
  EXPECT_EQ(send(r, &err), 0) << dgdtest::text(&err);
}

// The driver wants the id list closed by a 0, so one is added to the by-value copy. Two ids thus
// go out as three entries, and ur_size counts all three.
int commit(std::vector<mddb_recid_t> ids, md_error_t* ep = &err) {
  ids.push_back(0);
  mddb_userreq_t r = request(DB_REC_COMMIT, MDDB_REC_ANY, 0);
  r.ur_size = static_cast<u_int>(ids.size() * sizeof(mddb_recid_t));
  r.ur_data = reinterpret_cast<uintptr_t>(ids.data());
  return send(r, ep);
}

// The record's data, or nothing when the driver has no such record.
Bytes getdata(mddb_recid_t id) {
  // Asks for the size first, then reuses the request to fetch the data, since a buffer shorter
  // than the record is refused. An empty result stands for a missing record; failures other than
  // ENOENT also fail the test.
  mddb_userreq_t r = request(DB_REC_GETSIZE, MDDB_REC_ANY, id);
  md_error_t e = mdnullerror;
  if (send(r, &e) != 0) {
    EXPECT_TRUE(mdiserror(&e, MDEC_SYS, ENOENT)) << dgdtest::text(&e);
    mdclrerror(&e);
    return {};
  }
  Bytes data(r.ur_size);
  r.ur_cmd = DB_REC_GETDATA;
  r.ur_data = reinterpret_cast<uintptr_t>(data.data());
  EXPECT_EQ(send(r, &e), 0) << dgdtest::text(&e);
  return data;
}

// Each id found is the starting point for the next request, beginning with 0; an answer of 0 or
// less ends the walk.
std::vector<mddb_recid_t> all_records() {
  std::vector<mddb_recid_t> ids;
  for (mddb_recid_t id = 0;;) {
    mddb_userreq_t r = request(DB_REC_NEXT, MDDB_REC_ANY, id);
    EXPECT_EQ(send(r, &err), 0);
    if (r.ur_recid <= 0) break;
    ids.push_back(id = r.ur_recid);
  }
  return ids;
}

// The generation starts at 4, so a single raise shows as 5. A host's place in the list is its
// slot, and an empty string leaves that slot free. The mediator and mhiargs are filled so that
// tests can see whether they are stored or lost.
md_set_record set_record(const char* name, set_t setno, std::vector<std::string> hosts) {
  md_set_record sr;
  std::memset(&sr, 0, sizeof sr);
  sr.sr_revision = 2;
  sr.sr_flags = SR_STATE_OK;
  sr.sr_setno = setno;
  std::strcpy(sr.sr_setname, name);
  sr.sr_ctime = {100, 200};
  sr.sr_genid = 4;
  for (size_t i = 0; i < hosts.size(); ++i) std::strcpy(sr.sr_nodes[i], hosts[i].c_str());
  sr.sr_mhiargs = MD_DEF_MHIARGS;
  sr.sr_med.n_cnt = 1;
  sr.sr_med.n_lst[0].a_cnt = 1;
  std::strcpy(sr.sr_med.n_lst[0].a_nm[0], "med1");
  return sr;
}

Bytes image(const md_set_record& sr) {
  Bytes b(MD_SET_RECORD_SIZE);
  sr_to_image(&sr, b.data());
  return b;
}

Bytes image(const md_drive_record& dr) {
  Bytes b(MD_DRIVE_RECORD_SIZE);
  dr_to_image(&dr, b.data());
  return b;
}

md_set_record read_set(const Bytes& b) {
  md_set_record sr;
  sr_from_image(b.data(), b.size(), &sr);
  return sr;
}

// dr_from_image is given no length, so short data is first padded with zeros to a whole record.
// Missing data then reads as a record of zeros instead of running past the buffer.
md_drive_record read_drive(const Bytes& b) {
  md_drive_record dr;
  Bytes full(b);
  full.resize(MD_DRIVE_RECORD_SIZE, 0);
  dr_from_image(full.data(), &dr);
  return dr;
}

// Stores a set with drives (keys as given) and commits it; returns the
// set's id, and the drives' ids in chain order.
mddb_recid_t store_set(md_set_record sr, const std::vector<mdkey_t>& keys, std::vector<mddb_recid_t>* drive_ids = nullptr,
                       u_int drflags = DR_STATE_OK) {
  sr.sr_selfid = create(MDDB_REC_SET, MD_SET_RECORD_SIZE);
  std::vector<md_drive_record> drives(keys.size());
  // All drive records are created before any is written, because each one stores the id of the
  // record after it.
  for (size_t i = 0; i < keys.size(); ++i) {
    std::memset(&drives[i], 0, sizeof drives[i]);
    drives[i].dr_selfid = create(MDDB_REC_DRIVE, MD_DRIVE_RECORD_SIZE);
    drives[i].dr_flags = drflags;
    drives[i].dr_key = keys[i];
    drives[i].dr_genid = 4;
  }
  std::vector<mddb_recid_t> ids{sr.sr_selfid};
  for (size_t i = 0; i < drives.size(); ++i) {
    // With three drives the first stores the second's id, the second the third's, and the third 0,
    // which ends the chain.
    drives[i].dr_nextrec = i + 1 < drives.size() ? drives[i + 1].dr_selfid : 0;
    setdata(MDDB_REC_DRIVE, drives[i].dr_selfid, image(drives[i]));
    ids.push_back(drives[i].dr_selfid);
  }
  // The set holds only the id of the first drive; the others are reached through dr_nextrec.
  sr.sr_driverec = drives.empty() ? 0 : drives[0].dr_selfid;
  setdata(MDDB_REC_SET, sr.sr_selfid, image(sr));
  EXPECT_EQ(commit(ids), 0) << dgdtest::text(&err);
  // The set's own id is first in ids, so the drives start at the second entry.
  if (drive_ids != nullptr) *drive_ids = std::vector<mddb_recid_t>(ids.begin() + 1, ids.end());
  return sr.sr_selfid;
}

// An old, 604-byte set record.
mddb_recid_t store_old_set(const char* name, set_t setno, u_int extra_flags = 0) {
  md_set_record sr = set_record(name, setno, {mynode()});
  sr.sr_flags |= extra_flags;
  sr.sr_selfid = create(MDDB_REC_SET, MD_OLD_SET_RECORD_SIZE);
  Bytes full = image(sr);
  // Keeps the first 604 bytes, which end with sr_driverec at offset 600. The mhiargs and mediators
  // that set_record filled in are cut off.
  setdata(MDDB_REC_SET, sr.sr_selfid, Bytes(full.begin(), full.begin() + MD_OLD_SET_RECORD_SIZE));
  EXPECT_EQ(commit({sr.sr_selfid}), 0);
  return sr.sr_selfid;
}

// Follows the cached dr_next pointers, not the stored dr_nextrec ids, so it counts what the
// library linked after reading.
size_t chain_length(const md_set_record* sr) {
  size_t n = 0;
  for (const md_drive_record* dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next) ++n;
  return n;
}

class SetRecords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dgdtest::make_local_db(), ""); }
  void TearDown() override {
    // The cache and the daemon flag belong to the process, not to the fixture. Left as they are, a
    // following test in the same process could see this test's sets or run as the daemon.
    sr_cache_flush(1);
    md_in_daemon = 0;
  }
};

TEST_F(SetRecords, StoredImageLayout) {
  md_set_record sr = set_record("blue", 3, {"node1", "", "node3"});
  sr.sr_selfid = 42;
  sr.sr_driverec = 43;
  Bytes b = image(sr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[20])), "blue");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[84])), "node1");
  // A host slot takes 64 bytes, so node3 in slot 2 lies at 84 + 2 * 64.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[84 + 128])), "node3");
  int32_t v;
  std::memcpy(&v, &b[8], 4);
  EXPECT_EQ(v, 42);
  std::memcpy(&v, &b[600], 4);
  EXPECT_EQ(v, 43);
  std::memcpy(&v, &b[604], 4);
  // From offset 604 on come the fields that an old record lacks: mhiargs here, the mediator count
  // at 620 and the first mediator's name at 628.
  EXPECT_EQ(v, 1000);
  std::memcpy(&v, &b[620], 4);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[628])), "med1");
  // A name that fills its stored field is read back terminated within it.
  std::memset(&b[20], 'x', 51);
  md_set_record back = read_set(b);
  // 51 bytes were overwritten without a terminator; the last of them gives way to one, which
  // leaves 50 characters.
  EXPECT_EQ(std::strlen(back.sr_setname), 50u);
}

TEST_F(SetRecords, OldRecordGrowsInMemoryOutsideTheDaemon) {
  mddb_recid_t id = store_old_set("blue", 1);
  md_set_record* sr = metad_getsetbynum(1, &err);
  ASSERT_NE(sr, nullptr) << dgdtest::text(&err);
  EXPECT_STREQ(sr->sr_setname, "blue");
  EXPECT_EQ(sr->sr_selfid, id);
  // The values were not zero when the record was built, so zeros here show that the missing tail
  // was cleared and not read from elsewhere.
  EXPECT_EQ(sr->sr_mhiargs.mh_ff, 0);
  EXPECT_EQ(sr->sr_mhiargs.mh_tk.max_ownership_delay, 0);
  EXPECT_EQ(sr->sr_med.n_cnt, 0);
  EXPECT_TRUE(sr->sr_flags & SR_CHECK_PENDING);
  // Nothing was written.
  EXPECT_EQ(getdata(id).size(), static_cast<size_t>(MD_OLD_SET_RECORD_SIZE));
  EXPECT_EQ(all_records(), std::vector<mddb_recid_t>{id});
}

TEST_F(SetRecords, OldRecordIsReplacedInsideTheDaemon) {
  mddb_recid_t old_id = store_old_set("blue", 1);
  // Must be set before the first read: the flag decides whether the snarf replaces old records,
  // and a finished snarf is not repeated.
  md_in_daemon = 1;
  ASSERT_EQ(set_snarf(&err), 0) << dgdtest::text(&err);
  md_set_record* sr = metad_getsetbyname("blue", &err);
  ASSERT_NE(sr, nullptr);
  // A different id shows that a new, full-size record was created; the old one was not enlarged in
  // place.
  EXPECT_NE(sr->sr_selfid, old_id);
  EXPECT_FALSE(sr->sr_flags & SR_CONVERTED);
  // The old record went in the orphan sweep of the same snarf.
  EXPECT_EQ(all_records(), std::vector<mddb_recid_t>{sr->sr_selfid});
  Bytes stored = getdata(sr->sr_selfid);
  ASSERT_EQ(stored.size(), static_cast<size_t>(MD_SET_RECORD_SIZE));
  md_set_record back = read_set(stored);
  EXPECT_EQ(back.sr_selfid, sr->sr_selfid);
  EXPECT_STREQ(back.sr_setname, "blue");
  EXPECT_FALSE(back.sr_flags & SR_CONVERTED);
  // It survives a restart of the driver: it was committed.
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(getdata(sr->sr_selfid).size(), static_cast<size_t>(MD_SET_RECORD_SIZE));
}

TEST_F(SetRecords, ConvertedLeftoverOfAStoppedDaemonIsDeleted) {
  // The daemon stopped after the conversion was committed and before the
  // old record was deleted: both records are there.
  mddb_recid_t old_id = store_old_set("blue", 1, SR_CONVERTED);
  md_set_record full = set_record("blue", 1, {mynode()});
  mddb_recid_t new_id = store_set(full, {});
  md_in_daemon = 1;
  ASSERT_EQ(set_snarf(&err), 0) << dgdtest::text(&err);
  md_set_record* sr = metad_getsetbynum(1, &err);
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->sr_selfid, new_id);
  // Both records named set 1, so a second entry in the list would mean that the leftover was
  // cached as well.
  EXPECT_EQ(sr->sr_next, nullptr);
  EXPECT_TRUE(getdata(old_id).empty());
}

TEST_F(SetRecords, OrphansAreSweptInsideTheDaemonOnly) {
  mddb_recid_t kept = store_set(set_record("blue", 1, {mynode()}), {5});
  mddb_recid_t orphan_drive = create(MDDB_REC_DRIVE, MD_DRIVE_RECORD_SIZE);
  // Committed, but named by no set's chain, which is what makes it an orphan.
  ASSERT_EQ(commit({orphan_drive}), 0);
  ASSERT_EQ(set_snarf(&err), 0);
  EXPECT_FALSE(getdata(orphan_drive).empty());
  // Without the flush the next snarf would find the records already read and return before any
  // sweep.
  sr_cache_flush(1);
  md_in_daemon = 1;
  ASSERT_EQ(set_snarf(&err), 0);
  EXPECT_TRUE(getdata(orphan_drive).empty());
  EXPECT_FALSE(getdata(kept).empty());
}

TEST_F(SetRecords, CutDriveChainIsStoredCut) {
  std::vector<mddb_recid_t> drives;
  mddb_recid_t set_id = store_set(set_record("blue", 1, {mynode()}), {5, 6, 7}, &drives);
  // Removes the last of three drives behind the set's back, so the second drive still stores the
  // id of a record that is gone.
  mddb_userreq_t del = request(DB_REC_DELETE, MDDB_REC_DRIVE, drives[2]);
  ASSERT_EQ(send(del, &err), 0);
  md_set_record* sr = metad_getsetbynum(1, &err);
  ASSERT_NE(sr, nullptr) << dgdtest::text(&err);
  EXPECT_EQ(sr->sr_selfid, set_id);
  ASSERT_EQ(chain_length(sr), 2u);
  EXPECT_EQ(sr->sr_drivechain->dr_next->dr_nextrec, 0);
  // The cut is also written to the driver's copy of the second drive, while the first drive's link
  // stays as it was.
  EXPECT_EQ(read_drive(getdata(drives[1])).dr_nextrec, 0);
  EXPECT_EQ(read_drive(getdata(drives[0])).dr_nextrec, drives[1]);
}

TEST_F(SetRecords, DriveChainThatLoopsIsCut) {
  std::vector<mddb_recid_t> drives;
  store_set(set_record("blue", 1, {mynode()}), {5, 6}, &drives);
  md_drive_record last = read_drive(getdata(drives[1]));
  // The chain now runs first, second, first again; followed blindly it would never end.
  last.dr_nextrec = drives[0];
  setdata(MDDB_REC_DRIVE, drives[1], image(last));
  ASSERT_EQ(commit({drives[1]}), 0);
  md_set_record* sr = metad_getsetbynum(1, &err);
  ASSERT_NE(sr, nullptr) << dgdtest::text(&err);
  // Each drive is kept once, and the link that led back to the first is stored as 0.
  EXPECT_EQ(chain_length(sr), 2u);
  EXPECT_EQ(read_drive(getdata(drives[1])).dr_nextrec, 0);
}

TEST_F(SetRecords, SnarfReadsTheRecordsOnce) {
  store_set(set_record("blue", 1, {mynode()}), {});
  ASSERT_EQ(set_snarf(&err), 0);
  // The state is 2 once the records are read, 0 after a flush or a failed read, and 3 after
  // validation.
  EXPECT_EQ(sr_snarf_state(), 2);
  mddrv::Fault f;
  f.cmd = MD_DB_RECORD_REQ;
  f.kind = mddrv::FaultKind::Refuse;
  f.value = EIO;
  ASSERT_EQ(mddrv::inject_fault(f), 0);
  // Record requests now fail with EIO, so this success can only come from the cache.
  EXPECT_EQ(set_snarf(&err), 0) << dgdtest::text(&err);
  EXPECT_NE(metad_getsetbyname("blue", &err), nullptr);
  // A failing read empties the cache and leaves it to be read again.
  sr_cache_flush(0);
  EXPECT_EQ(set_snarf(&err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_SYS, EIO)) << dgdtest::text(&err);
  EXPECT_EQ(sr_snarf_state(), 0);
  ASSERT_EQ(mddrv::clear_faults(0), 0);
  // The lookup reads the records again by itself; no separate snarf is needed after the failure.
  EXPECT_NE(metad_getsetbynum(1, &err), nullptr) << dgdtest::text(&err);
}

TEST_F(SetRecords, ResnarfAfterPartialFlushKeepsTheOtherSet) {
  store_set(set_record("blue", 1, {mynode()}), {5});
  store_set(set_record("red", 2, {mynode()}), {6});
  md_set_record* red = metad_getsetbynum(2, &err);
  ASSERT_NE(red, nullptr);
  sr_cache_flush_setno(1);
  // Dropping one set marks the whole cache as not read, even though red is still in it.
  EXPECT_EQ(sr_snarf_state(), 0);
  // Getting the same pointer shows that the new read kept the cached red and did not replace it,
  // so pointers to it stay valid. The chain length of 1 shows that its drive was not linked a
  // second time.
  EXPECT_EQ(metad_getsetbynum(2, &err), red);
  EXPECT_EQ(chain_length(red), 1u);
  md_set_record* blue = metad_getsetbynum(1, &err);
  ASSERT_NE(blue, nullptr) << dgdtest::text(&err);
  EXPECT_EQ(chain_length(blue), 1u);
  // Only blue was missing, so it was added behind the set that stayed.
  EXPECT_EQ(red->sr_next, blue);
}

TEST_F(SetRecords, CommitsetBumpsAndCommitsSetAndDrivesTogether) {
  store_set(set_record("blue", 1, {mynode()}), {5, 6});
  md_set_record* sr = metad_getsetbynum(1, &err);
  ASSERT_NE(sr, nullptr);
  ASSERT_EQ(chain_length(sr), 2u);
  // The 1 asks for the generation to be raised, from 4 to 5, in the set and in both drives. The
  // call with 0 further down leaves it at 5.
  commitset(sr, 1, &err);
  ASSERT_TRUE(mdisok(&err)) << dgdtest::text(&err);
  EXPECT_EQ(sr->sr_genid, 5u);
  EXPECT_EQ(sr->sr_drivechain->dr_genid, 5u);
  EXPECT_EQ(sr->sr_drivechain->dr_next->dr_genid, 5u);
  // Committed, not only written to the driver's memory.
  ASSERT_EQ(mddrv::restart_driver(), 0);
  // Restarting the driver does not empty the library's cache, so it is flushed to make the values
  // come from the stored records.
  sr_cache_flush(1);
  sr = metad_getsetbynum(1, &err);
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->sr_genid, 5u);
  EXPECT_EQ(sr->sr_drivechain->dr_genid, 5u);
  EXPECT_EQ(sr->sr_drivechain->dr_next->dr_genid, 5u);
  commitset(sr, 0, &err);
  EXPECT_EQ(sr->sr_genid, 5u);
}

TEST(RecordStore, CommitIsAllOrNothing) {
  ASSERT_EQ(dgdtest::make_local_db(), "");
  mddb_recid_t a = create(MDDB_REC_SET, 8);
  mddb_recid_t b = create(MDDB_REC_DRIVE, 8);
  ASSERT_EQ(commit({a, b}), 0);
  // The committed state is still eight zero bytes in each record; these writes exist in the
  // driver's memory only.
  setdata(MDDB_REC_SET, a, Bytes(8, 1));
  setdata(MDDB_REC_DRIVE, b, Bytes(8, 2));
  // One unknown id: nothing of the list is committed.
  md_error_t e = mdnullerror;
  // The unknown id stands between two good ones, so both stopping at it after committing a and
  // skipping over it to commit b would be noticed.
  EXPECT_EQ(commit({a, 9999, b}, &e), -1);
  EXPECT_TRUE(mdiserror(&e, MDEC_SYS, ENOENT)) << dgdtest::text(&e);
  mdclrerror(&e);
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(getdata(a), Bytes(8, 0));
  EXPECT_EQ(getdata(b), Bytes(8, 0));
  // A record never committed is gone after the restart.
  mddb_recid_t c = create(MDDB_REC_SET, 8);
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_TRUE(getdata(c).empty());
}

TEST(RecordStore, RecordsOutliveTheProcessThatWroteThem) {
  ASSERT_EQ(dgdtest::make_local_db(), "");
  mddb_recid_t a = create(MDDB_REC_SET, 4);
  ASSERT_EQ(commit({a}), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setdata(MDDB_REC_SET, a, Bytes{1, 2, 3, 4});
    commit({a});
    // Killed before it could commit its second change.
    setdata(MDDB_REC_SET, a, Bytes{9, 9, 9, 9});
    // SIGKILL cannot be caught, so the child runs no exit handlers that could tidy up after it.
    raise(SIGKILL);
  }
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(mdsim::wait_status(pid), 128 + SIGKILL);
  // The driver's memory still has the last change; its replicas the commit.
  EXPECT_EQ(getdata(a), (Bytes{9, 9, 9, 9}));
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(getdata(a), (Bytes{1, 2, 3, 4}));
}

TEST(RecordStore, MalformedRequestsAreRefused) {
  ASSERT_EQ(dgdtest::make_local_db(), "");
  mddb_recid_t a = create(MDDB_REC_SET, 16);
  Bytes small(8);
  mddb_userreq_t r = request(DB_REC_GETDATA, MDDB_REC_SET, a);
  r.ur_size = static_cast<u_int>(small.size());  // shorter than the record
  r.ur_data = reinterpret_cast<uintptr_t>(small.data());
  md_error_t e = mdnullerror;
  EXPECT_EQ(send(r, &e), -1);
  EXPECT_TRUE(mdiserror(&e, MDEC_SYS, EINVAL)) << dgdtest::text(&e);
  // A command number that the driver does not know has to fail as well.
  mddb_userreq_t bad = request(static_cast<mddb_usercmd_t>(77), MDDB_REC_SET, a);
  EXPECT_EQ(send(bad, &e), -1);
  mddb_userreq_t unterminated = request(DB_REC_COMMIT, MDDB_REC_ANY, 0);
  mddb_recid_t ids[1] = {a};
  // The size covers the one id alone, so the driver meets the end of the list without a closing 0.
  unterminated.ur_size = sizeof ids;
  unterminated.ur_data = reinterpret_cast<uintptr_t>(ids);
  EXPECT_EQ(send(unterminated, &e), -1);
  mdclrerror(&e);
}

TEST(RecordStore, OwnerQuery) {
  md_error_t e = mdnullerror;
  EXPECT_EQ(s_ownset(1, &e), MD_SETOWNER_NO);
  ASSERT_EQ(mddrv::set_taken(1, true), 0);
  EXPECT_EQ(s_ownset(1, &e), MD_SETOWNER_YES);
  // The local set counts as owned without having been taken.
  EXPECT_EQ(s_ownset(0, &e), MD_SETOWNER_YES);
  // The restart drops the taken mark, so set 1 has no owner again.
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(s_ownset(1, &e), MD_SETOWNER_NO);
  // A set number beyond the driver's limit: the request fails, the answer is 0.
  EXPECT_EQ(s_ownset(99, &e), 0);
  EXPECT_FALSE(mdisok(&e));
  mdclrerror(&e);
}

// ---- Validation in the daemon ----

mdkey_t add_entry(side_t side, mdkey_t key, const std::string& dev) {
  mdnm_params_t p;
  std::memset(&p, 0, sizeof p);
  p.setno = 0;
  p.side = side;
  // A key of 0 asks the driver for a new key, which is returned. Passing that key again with
  // another side adds the second host's name for the same drive.
  p.key = key;
  std::strcpy(p.drvnm, DISKSIM_DRIVER);
  p.mnum = 7;
  p.devname = reinterpret_cast<uintptr_t>(dev.c_str());
  // The length counts the terminating null byte.
  p.devname_len = static_cast<uint32_t>(dev.size() + 1);
  EXPECT_EQ(metaioctl(MD_IOC_ADD_NAME, &p, &p.mde, nullptr), 0) << dgdtest::text(&p.mde);
  return p.key;
}

bool has_entry(side_t side, mdkey_t key) {
  char buf[MD_NM_NAMEBUF];
  mdnm_params_t p;
  std::memset(&p, 0, sizeof p);
  p.side = side;
  p.key = key;
  p.devname = reinterpret_cast<uintptr_t>(buf);
  p.devname_len = sizeof buf;
  // Any failure counts as no entry, and its error is dropped so that nothing is left over for the
  // caller.
  bool ok = metaioctl(MD_IOC_GET_NAME, &p, &p.mde, nullptr) == 0;
  mdclrerror(&p.mde);
  return ok;
}

// Validation works on the cached sets, so the helper raises the daemon flag, reads the records and
// only then validates. Tests must store all their records before calling it.
class Validation : public SetRecords {
 protected:
  void snarf_and_validate() {
    md_in_daemon = 1;
    ASSERT_EQ(set_snarf(&err), 0) << dgdtest::text(&err);
    sr_validate();
    EXPECT_EQ(sr_snarf_state(), 3);
  }
};

TEST_F(Validation, SetListedByNodeIdIsKept) {
  mkdir("/etc/cluster", 0755);
  std::ofstream("/etc/cluster/nodeid") << "5\n";
  // Neither slot holds this host's name; slot 1 matches only through the node id 5 written to the
  // file above.
  md_set_record sr = set_record("blue", 1, {"othernode", "5"});
  sr.sr_flags = 0;  // not marked complete yet
  store_set(sr, {});
  snarf_and_validate();
  md_set_record* kept = metad_getsetbyname("blue", &err);
  ASSERT_NE(kept, nullptr) << dgdtest::text(&err);
  EXPECT_EQ(kept->sr_flags, SR_STATE_OK);
  // After a restart getdata shows what was committed, so the flag raised by validation must have
  // reached the replicas.
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(read_set(getdata(kept->sr_selfid)).sr_flags, SR_STATE_OK);
}

TEST_F(Validation, SetsWithoutThisHostOrStillAddingAreRemoved) {
  // The drive is there to show that removing a set takes its drive records along; the list of all
  // records below holds only green.
  mddb_recid_t foreign = store_set(set_record("blue", 1, {"othernode"}), {5});
  md_set_record adding = set_record("red", 2, {mynode()});
  adding.sr_flags = SR_STATE_ADDING;
  mddb_recid_t half = store_set(adding, {});
  mddb_recid_t good = store_set(set_record("green", 3, {mynode()}), {});
  snarf_and_validate();
  EXPECT_EQ(metad_getsetbyname("blue", &err), nullptr);
  EXPECT_EQ(metad_getsetbyname("red", &err), nullptr);
  EXPECT_NE(metad_getsetbyname("green", &err), nullptr);
  EXPECT_TRUE(getdata(foreign).empty());
  EXPECT_TRUE(getdata(half).empty());
  EXPECT_EQ(all_records(), std::vector<mddb_recid_t>{good});
  EXPECT_TRUE(mdsim::wait_syslog("Removing set blue from database", 2000));
}

TEST_F(Validation, DrivesAddingOrMissingAName) {
  // Hosts on sides 0 and 2: names live on sides 1 and 3.
  mdkey_t both = add_entry(1, 0, "/dev/dsk/c1t1d0s7");
  add_entry(3, both, "/dev/dsk/c2t1d0s7");
  // Has no name on side 3, the side of othernode, so this drive must be dropped.
  mdkey_t one_side = add_entry(1, 0, "/dev/dsk/c1t2d0s7");
  mdkey_t adding = add_entry(1, 0, "/dev/dsk/c1t3d0s7");
  add_entry(3, adding, "/dev/dsk/c2t3d0s7");
  // No drive record uses this key, so its name must go too.
  mdkey_t unused = add_entry(1, 0, "/dev/dsk/c1t4d0s7");
  md_set_record sr = set_record("blue", 1, {mynode(), "", "othernode"});
  std::vector<mddb_recid_t> drives;
  // The drives start with flags 0, neither complete nor being added, so validation has to decide
  // by their names alone.
  mddb_recid_t set_id = store_set(sr, {both, one_side}, &drives, 0);
  // A third drive still being added.
  md_drive_record add_dr;
  std::memset(&add_dr, 0, sizeof add_dr);
  add_dr.dr_selfid = create(MDDB_REC_DRIVE, MD_DRIVE_RECORD_SIZE);
  add_dr.dr_flags = DR_STATE_ADDING;
  add_dr.dr_key = adding;
  setdata(MDDB_REC_DRIVE, add_dr.dr_selfid, image(add_dr));
  md_drive_record second = read_drive(getdata(drives[1]));
  // Hooks the third drive on behind the second. Both records change, so both are committed
  // together below.
  second.dr_nextrec = add_dr.dr_selfid;
  setdata(MDDB_REC_DRIVE, drives[1], image(second));
  ASSERT_EQ(commit({add_dr.dr_selfid, drives[1]}), 0);

  snarf_and_validate();
  md_set_record* kept = metad_getsetbyname("blue", &err);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(chain_length(kept), 1u);
  EXPECT_EQ(kept->sr_drivechain->dr_key, both);
  EXPECT_EQ(kept->sr_drivechain->dr_flags, DR_STATE_OK);
  // The two drives behind it were removed, so the survivor's link, which named the second, has to
  // become 0.
  EXPECT_EQ(kept->sr_drivechain->dr_nextrec, 0);
  // Stored that way.
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(read_set(getdata(set_id)).sr_driverec, drives[0]);
  EXPECT_EQ(read_drive(getdata(drives[0])).dr_nextrec, 0);
  EXPECT_EQ(read_drive(getdata(drives[0])).dr_flags, DR_STATE_OK);
  EXPECT_TRUE(getdata(drives[1]).empty());
  EXPECT_TRUE(getdata(add_dr.dr_selfid).empty());
  // The name space keeps only the names of the drive left.
  EXPECT_TRUE(has_entry(1, both));
  EXPECT_TRUE(has_entry(3, both));
  EXPECT_FALSE(has_entry(1, one_side));
  // This key had names on both sides, so it was the adding state that cost the drive its place.
  EXPECT_FALSE(has_entry(1, adding));
  EXPECT_FALSE(has_entry(1, unused));
}

// ---- Deleting a set ----

TEST_F(Validation, DeletingASetAnnouncesItsHostsDrivesAndItself) {
  int id = 0;
  disksim::DiskSpec disk;
  ASSERT_EQ(disksim::create_disk(disk, id), 0);
  ASSERT_EQ(disksim::attach(id, mynode(), "c1t1d0"), 0);
  const std::string slice7 = disksim::block_path("c1t1d0", 7);
  // This host is slot 1: its names are on side 2.
  mdkey_t named = add_entry(2, 0, slice7);
  // Entered on side 1, which is othernode's, so a lookup on this host's side 2 finds nothing for
  // this key.
  mdkey_t unnamed = add_entry(1, 0, "/dev/dsk/c9t9d0s7");
  store_set(set_record("blue", 1, {"othernode", mynode(), "", "third"}), {named, unnamed});
  md_error_t e = mdnullerror;
  mdsetname_t* local = metasetname("", &e);
  ASSERT_NE(local, nullptr) << dgdtest::text(&e);
  mdname_t* np = metaname(&local, slice7.c_str(), &e);
  ASSERT_NE(np, nullptr) << dgdtest::text(&e);
  const uint32_t dev = np->dev, nodev = MD_NODEV;
  // If the two were equal, the events of the named and the unnamed drive could not be told apart.
  ASSERT_NE(dev, nodev);

  // The queue has to exist before the set is deleted, as the events are read from it afterwards.
  ASSERT_EQ(meta_notify_createq("watch", 0, &e), 0) << dgdtest::text(&e);
  md_in_daemon = 1;
  ASSERT_EQ(set_snarf(&err), 0) << dgdtest::text(&err);
  s_delset("blue", &err);
  ASSERT_TRUE(mdisok(&err)) << dgdtest::text(&err);
  EXPECT_EQ(metad_getsetbyname("blue", &e), nullptr);
  mdclrerror(&e);
  EXPECT_TRUE(all_records().empty());

  // Events in the order expected: a host event carries the slot number, so slots 0, 1 and 3 appear
  // and the empty slot 2 does not. Each drive gives two events, leaving set 1 and joining set 0.
  // With three hosts, two drives and the set itself that is 3 + 4 + 1 = 8.
  struct Want {
    uint32_t type, setno, obj, code;
  } want[] = {
      {EVO_HOST, 1, 0, EV_REMOVE},      {EVO_HOST, 1, 1, EV_REMOVE},  {EVO_HOST, 1, 3, EV_REMOVE},
      {EVO_DRIVE, 1, dev, EV_REMOVE},   {EVO_DRIVE, 0, dev, EV_ADD},  // as this host names the drive
      {EVO_DRIVE, 1, nodev, EV_REMOVE}, {EVO_DRIVE, 0, nodev, EV_ADD},  // a drive this host has no name for
      {EVO_SET, 1, static_cast<uint32_t>(-1), EV_DELETE},
  };
  md_evlist_t* list = nullptr;
  // The call returns the number of events; requiring exactly eight keeps the index in the loop
  // below within want.
  ASSERT_EQ(meta_notify_getevlist("watch", 0, &list, &e), static_cast<int>(std::size(want))) << dgdtest::text(&e);
  size_t i = 0;
  for (md_evlist_t* l = list; l != nullptr; l = l->next, ++i) {
    EXPECT_EQ(l->evp->obj_type, want[i].type) << i;
    EXPECT_EQ(l->evp->setno, want[i].setno) << i;
    EXPECT_EQ(l->evp->obj_id, want[i].obj) << i;
    EXPECT_EQ(l->evp->ev_code, want[i].code) << i;
  }
  meta_notify_freeevlist(list);
}

}  // namespace
