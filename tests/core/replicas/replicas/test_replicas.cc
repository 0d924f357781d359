// Replicas through the library on simulated disks: adding and removing them,
// the location file and the system file kept in step, handing the locations
// over at start-up, and the split form of device paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disksim.h"
#include "disksim_admin.h"
#include "mddb.h"
#include "meta_base.h"
#include "meta_replicas.h"
#include "noderoot.h"
#include "traced_child.h"

namespace {

// Comparisons with this text are byte for byte. It is also what the location file holds once the
// last replica is gone.
const std::string kHeader =
    "#metadevice database location file do not hand edit\n#driver\tminor_t\tdaddr_t\tchecksum\n";

// A path that can't be opened gives an empty string, not a failure, so a result of "" does not
// tell a missing file from an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content. The directory has to exist already, and a failed open is not
// reported here.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Builds a line as the library writes it: driver, minor number, block and checksum, parted by
// tabs. A nonzero adjust is added to the right checksum, so +1 gives a well-formed line that fails
// only the checksum test.
std::string loc_line(unsigned long mnum, long blk, long adjust = 0) {
  return std::string(DISKSIM_DRIVER) + "\t" + std::to_string(mnum) + "\t" + std::to_string(blk) + "\t" +
         std::to_string(meta_db_loc_cksum(DISKSIM_DRIVER, mnum, blk) + adjust) + "\n";
}

struct Disk {
  int id = 0;
  std::string name;
  // A disk's slices have consecutive minor numbers: slice 7 of the disk with id 2 is 2 *
  // DSK_NPARTS + 7. The id must be set first, which disk() does through create_disk.
  unsigned long minor(unsigned slice) const { return static_cast<unsigned long>(id) * DSK_NPARTS + slice; }
  std::string slice(unsigned s) const { return disksim::block_path(name, s); }
};

// Gives each test the local set, a known system file and one shared error record. Tests change
// replicas through add() or meta_db_detach and then compare three views that must agree: the
// driver's list, the location file and the system file. Steps that belong to a start-up come after
// restart().
class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("/etc/lvm", 0755);
    // The expected system files repeat this text, and so does the prefix in boot_block_of, so a
    // change here has to be made there too.
    spit("/etc/system", "* kernel settings\nset x=1\n");
    // The empty name selects the local set.
    sp = metasetname("", &err);
    ASSERT_NE(sp, nullptr) << mde_sperror(&err, "local set");
  }
  // Drops the library's cached names, so that the next test does not meet names of this test's
  // disks.
  void TearDown() override { metaflushnames(0); }

  // Makes a disk with the default layout and attaches it to the node under the given name. The
  // checks are EXPECT because gtest's fatal ASSERT can't be used in a function that returns a
  // value.
  Disk disk(const std::string& name) {
    Disk d;
    d.name = name;
    disksim::DiskSpec spec;
    EXPECT_EQ(disksim::create_disk(spec, d.id), 0);
    EXPECT_EQ(disksim::attach(d.id, "mynode", name), 0);
    return d;
  }

  // Resolves the paths in order and keeps duplicates, which the duplicate-slice test relies on. A
  // path that fails to resolve is recorded as a failure and left out. The fixture owns the list
  // and the caller must not free it.
  mdnamelist_t* names(const std::vector<std::string>& paths) {
    mdnamelist_t* nlp = nullptr;
    for (const auto& p : paths) {
      // metaname takes the address of a set pointer, so it gets a copy and the fixture's sp stays
      // as it is.
      mdsetname_t* tsp = sp;
      mdname_t* np = metaname(&tsp, p.c_str(), &err);
      EXPECT_NE(np, nullptr) << mde_sperror(&err, "%s", p.c_str());
      if (np != nullptr) metanamelist_append(&nlp, np);
    }
    lists.push_back(nlp);
    return nlp;
  }

  // The count is per slice: two slices with count 2 make four replicas. By default the option that
  // permits the first replicas of the local set is given; a test of that refusal passes 0 for
  // options. On failure the reason is left in err.
  int add(const std::vector<std::string>& paths, int count, int size = MD_DBSIZE,
          int options = MDDB_ATT_ALLOW_NODBS) {
    return meta_db_attach(sp, names(paths), options, nullptr, count, size, nullptr, &err);
  }

  std::vector<md_replica_t> list() {
    md_replicalist_t* rl = nullptr;
    std::vector<md_replica_t> out;
    int n = metareplicalist(sp, MDDB_LIST_NOCHK, &rl, &err);
    EXPECT_GE(n, 0) << mde_sperror(&err, "list");
    // The records are copied by value before the list is freed. Pointers inside them, such as
    // namep, still lead to the library's names, so copies from before a restart() should not be
    // followed after it.
    for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) out.push_back(*p->rl_repp);
    metafreereplicalist(rl);
    return out;
  }

  // Forgets the driver's in-core databases, as a restart of the node does.
  void restart() {
    ASSERT_EQ(mddrv::mddb_restart(), 0);
    // The flush comes before the set is looked up again, so sp is a fresh name and not one from
    // the dropped cache. Name lists made earlier should not be used after this.
    metaflushnames(0);
    sp = metasetname("", &err);
  }

  // gtest runs the destructor after TearDown, so the lists are freed when the names have already
  // been flushed.
  ~Replicas() override {
    for (auto* l : lists) metafreenamelist(l);
  }

  mdsetname_t* sp = nullptr;
  // Shared by the fixture's calls. After an expected failure a test clears it with mdclrerror, so
  // that the next check does not see the old error.
  md_error_t err = mdnullerror;
  // Each list that names() returned, kept until the fixture is destroyed.
  std::vector<mdnamelist_t*> lists;
};

TEST_F(Replicas, TwoReplicasOnASlice) {
  Disk a = disk("c1t0d0");
  ASSERT_EQ(add({a.slice(7)}, 2), 0) << mde_sperror(&err, "attach");
  auto reps = list();
  ASSERT_EQ(reps.size(), 2u);
  // The first area starts at block 16 and is 1034 blocks long, so the second starts at 16 + 1034 =
  // 1050 and its last block is 2083.
  EXPECT_EQ(reps[0].blkno, 16);
  EXPECT_EQ(reps[1].blkno, 1050);
  EXPECT_EQ(reps[0].nblks, 1034);
  EXPECT_STREQ(reps[1].namep->bname, a.slice(7).c_str());
  EXPECT_EQ(meta_db_minreplica(sp, &err), 1034);

  // The location file, and the system file's database block built from it.
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), kHeader + loc_line(a.minor(7), 16) + loc_line(a.minor(7), 1050));
  std::string entries = std::string(DISKSIM_DRIVER) + ":" + std::to_string(a.minor(7)) + ":16 " + DISKSIM_DRIVER +
                        ":" + std::to_string(a.minor(7)) + ":1050";
  // The block goes after the text that was there, which stays unchanged. The boot list has one
  // driver:minor:block entry for each replica, with a space between them.
  EXPECT_EQ(slurp("/etc/system"), std::string("* kernel settings\nset x=1\n") + MD_DB_BEGIN +
                                      "set md:mddb_bootlist1=\"" + entries + "\"\n" + MD_DB_END);

  mdnamelist_t* found = nullptr;
  // Both replicas are on one slice, and the result is still 2.
  EXPECT_EQ(meta_get_replica_names(sp, &found, 0, &err), 2);
  metafreenamelist(found);
  // Each replica has this host's side name.
  EXPECT_EQ(meta_db_delsidenm(sp, 0, reps[0].namep, 16, &err), 0) << mde_sperror(&err, "delsidenm");
}

// Two replicas of the default size need 16 + 2 * 1034 = 2084 blocks. Slice 4 is made one block too
// short and slice 5 exactly long enough.
TEST_F(Replicas, SliceSizeLimit) {
  Disk a = disk("c1t0d0");
  dsk_vtoc vt{};
  // The label is read first and then changed, so the other slices keep their entries.
  ASSERT_EQ(disksim::read_label(a.id, vt), 0);
  vt.v_part[4] = {4, 0, 20000, 2083};
  vt.v_part[5] = {4, 0, 30000, 2084};
  ASSERT_EQ(disksim::write_label(a.id, vt), 0);
  EXPECT_EQ(add({a.slice(4)}, 2), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_TOO_SMALL)) << mde_sperror(&err, "small");
  // The error carries the size of the slice, 2083, not the size that was needed.
  EXPECT_EQ(err.info.mddb_error.size, 2083u);
  mdclrerror(&err);
  ASSERT_EQ(add({a.slice(5)}, 2), 0) << mde_sperror(&err, "attach");
  auto reps = list();
  ASSERT_EQ(reps.size(), 2u);
  // The second area ends on the slice's last block: 1050 + 1034 = 2084.
  EXPECT_EQ(reps[1].blkno + reps[1].nblks, 2084);
}

TEST_F(Replicas, AttachRefusals) {
  Disk a = disk("c1t0d0");
  // The first replicas of the local set need the option for it.
  EXPECT_EQ(add({a.slice(7)}, 1, MD_DBSIZE, 0), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_NONE));
  mdclrerror(&err);
  // The same slice twice in one request is refused as a duplicate, with another error than a slice
  // that already has a replica.
  EXPECT_EQ(add({a.slice(7), a.slice(7)}, 1), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_DUP_DRIVE));
  mdclrerror(&err);
  // A null name list is an invalid argument, not an empty request that succeeds.
  EXPECT_EQ(meta_db_attach(sp, nullptr, MDDB_ATT_ALLOW_NODBS, nullptr, 1, MD_DBSIZE, nullptr, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_SYS, EINVAL));
  mdclrerror(&err);
  // The limit is 50 replicas. At 100 blocks each the request takes 16 + 51 * 100 = 5116 blocks,
  // against 52750 at the default size. The error's size field holds the number of replicas asked
  // for.
  EXPECT_EQ(add({a.slice(7)}, 51, 100), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_TOO_MANY));
  EXPECT_EQ(err.info.mddb_error.size, 51u);
  mdclrerror(&err);
  // None of the refused requests has left a replica behind.
  EXPECT_TRUE(list().empty());
}

TEST_F(Replicas, DetachTheLastReplica) {
  Disk a = disk("c1t0d0"), b = disk("c1t1d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  // The other disk has no replica, so the error is about that device and not about the number of
  // replicas left.
  EXPECT_EQ(meta_db_detach(sp, names({b.slice(7)}), 0, nullptr, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_DEV, MDE_DEV_NO_DB));
  mdclrerror(&err);
  // MDDB_DET_KEEPONE makes the detach fail when it would remove the last replica. The same call
  // with options 0 succeeds below.
  EXPECT_EQ(meta_db_detach(sp, names({a.slice(7)}), MDDB_DET_KEEPONE, nullptr, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_TOO_FEW_DBS));
  mdclrerror(&err);
  EXPECT_EQ(list().size(), 1u);
  ASSERT_EQ(meta_db_detach(sp, names({a.slice(7)}), 0, nullptr, &err), 0) << mde_sperror(&err, "detach");
  EXPECT_TRUE(list().empty());
  // With no replica left both files remain: the location file with just its header, the system
  // file with an empty block between its markers.
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), kHeader);
  EXPECT_EQ(slurp("/etc/system"), std::string("* kernel settings\nset x=1\n") + MD_DB_BEGIN + MD_DB_END);
}

TEST_F(Replicas, DetachKeepsTheOthers) {
  Disk a = disk("c1t0d0"), b = disk("c1t1d0");
  ASSERT_EQ(add({a.slice(7), b.slice(7)}, 2), 0) << mde_sperror(&err, "attach");
  ASSERT_EQ(list().size(), 4u);
  // Detaching names a slice, not a single replica, so both replicas on it go: 4 - 2 = 2.
  ASSERT_EQ(meta_db_detach(sp, names({a.slice(7)}), MDDB_DET_KEEPONE, nullptr, &err), 0);
  auto reps = list();
  ASSERT_EQ(reps.size(), 2u);
  // The remaining replicas move up, so the first entry is now the other disk's.
  EXPECT_STREQ(reps[0].namep->bname, b.slice(7).c_str());
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), kHeader + loc_line(b.minor(7), 16) + loc_line(b.minor(7), 1050));
}

// A refused attach writes nothing: the slice that already holds the local
// set's only replica keeps its database, records included, across a restart.
TEST_F(Replicas, RefusedAttachLeavesTheLiveReplicaAlone) {
  Disk a = disk("c1t0d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  // Records put straight into the database show later whether its content on disk was overwritten.
  ASSERT_EQ(mddrv::mddb_write_section(0, "records", {"rec one", "rec two"}), 0);
  std::string loc = slurp("/etc/lvm/mddb.cf"), sys = slurp("/etc/system");

  // Count 1 asks only for the taken block 16. Count 2 also asks for the free area at 1050, and it
  // must be refused as a whole, without adding the free one.
  for (int count : {1, 2}) {
    EXPECT_EQ(add({a.slice(7)}, count), -1);
    EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_EXISTS)) << mde_sperror(&err, "attach again");
    // The error names the slice without its directory, here c1t0d0s7.
    EXPECT_EQ(std::string(err.name), a.name + "s7");
    mdclrerror(&err);
  }
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), loc);
  EXPECT_EQ(slurp("/etc/system"), sys);

  // The records have to be read from disk after this. Without the restart the driver could answer
  // from memory and hide a damaged area.
  restart();
  ASSERT_EQ(meta_setup_db_locations(&err), 0) << mde_sperror(&err, "setup");
  auto reps = list();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].flags & MDDB_F_ERRMASK, 0u);
  std::vector<std::string> lines;
  ASSERT_EQ(mddrv::mddb_read_section(0, "records", lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"rec one", "rec two"}));
}

TEST_F(Replicas, AttachOfNoBlocksIsRefused) {
  Disk a = disk("c1t0d0");
  // The name is the text the error must carry, so each refusal tells which value was wrong.
  struct Case {
    int count, size;
    const char* name;
  } cases[] = {{0, MD_DBSIZE, "replica count 0"}, {-2, MD_DBSIZE, "replica count -2"}, {1, 0, "replica size 0"},
               {1, -1034, "replica size -1034"}};
  for (const Case& k : cases) {
    EXPECT_EQ(add({a.slice(7)}, k.count, k.size), -1);
    EXPECT_TRUE(mdiserror(&err, MDEC_SYS, EINVAL)) << mde_sperror(&err, "attach");
    EXPECT_STREQ(err.name, k.name);
    mdclrerror(&err);
  }
  // Areas whose blocks would not fit the driver's 32-bit block numbers.
  EXPECT_EQ(add({a.slice(7)}, 2, 0x40000000), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_SYS, EFBIG)) << mde_sperror(&err, "attach");
  mdclrerror(&err);
  EXPECT_TRUE(list().empty());
  // SetUp does not create the location file, so its absence shows that no refused request got as
  // far as writing it.
  EXPECT_FALSE(access("/etc/lvm/mddb.cf", F_OK) == 0);
}

// The driver finds the header block of a new replica damaged (the disk
// changed it behind the library's back, between the write and the attach):
// the error names the slice, not a metadevice with the slice's minor number.
TEST_F(Replicas, BadHeaderBlockIsReportedForTheSlice) {
  Disk a = disk("c1t0d0"), b = disk("c1t1d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  std::string report = "/tmp/attach.err";
  // The attach runs in a traced child, which can be stopped between two of its system calls while
  // this process changes the disk.
  tracing::TracedChild child([&] {
    md_error_t e = mdnullerror;
    mdsetname_t* lsp = metasetname("", &e);
    mdsetname_t* tsp = lsp;
    mdnamelist_t* nlp = nullptr;
    metanamelist_append(&nlp, metaname(&tsp, b.slice(7).c_str(), &e));
    int rc = meta_db_attach(lsp, nlp, 0, nullptr, 1, MD_DBSIZE, nullptr, &e);
    // The child's error record is in its own memory, so it goes to the parent through a file:
    // class, code and name on the first line, the message after it.
    spit(report, std::to_string(e.errclass) + " " + std::to_string(mderrnum(&e)) + " " +
                     (e.name != nullptr ? e.name : "") + "\n" + mde_sperror(&e, "attach"));
    return rc == 0 ? 0 : 1;
  });
  ASSERT_GT(child.pid(), 0);
  // The driver request that follows the area's writes is the attach.
  bool written = false;
  // Stops at the first flock that follows a write below DISKSIM_DIR and is not on the library's
  // own lock file. By then the header block is on disk and the driver has not yet read it.
  ASSERT_TRUE(child.run_until([&](const tracing::Call& c) {
    std::string path = c.nr == SYS_pwrite64 || c.nr == SYS_flock ? tracing::fd_path(child.pid(), c.arg[0]) : "";
    if (c.nr == SYS_pwrite64) written = written || path.rfind(DISKSIM_DIR, 0) == 0;
    return written && c.nr == SYS_flock && path != META_DBLOCK;
  }));
  int fd = dsk_open(disksim::raw_path(b.name, 7).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The block at 16 is filled with 0x5a bytes, so neither the magic number nor the checksum of the
  // header can hold.
  std::vector<char> junk(DEV_BSIZE, 0x5a);
  ASSERT_EQ(dsk_pwrite(fd, junk.data(), junk.size(), 16 * DEV_BSIZE), DEV_BSIZE);
  dsk_close(fd);
  // The child goes on from where it stopped and now attaches the damaged area.
  int st = child.finish();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  std::string got = slurp(report);
  // Only the first line is compared, since the message after it is free text. The name must be the
  // slice, c1t1d0s7.
  EXPECT_EQ(got.substr(0, got.find('\n')), std::to_string(MDEC_MDDB) + " " + std::to_string(MDE_DB_BAD_MASTER) + " " +
                                               b.name + "s7")
      << got;
  // Just the replica from before is left; the damaged one was not added.
  EXPECT_EQ(list().size(), 1u);
}

// Slice 2 covers the whole disk, slice 7 among it: a replica area on one
// shares blocks with the other's, whether that replica is already there or
// is one of the same attach. Both are refused before anything is written.
TEST_F(Replicas, OverlappingAreasAreRefused) {
  Disk a = disk("c1t0d0"), b = disk("c1t1d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  std::string loc = slurp("/etc/lvm/mddb.cf");
  // The first case meets the replica already on the first disk. The second uses a disk without
  // replicas, so there the two slices can only clash with each other.
  for (const std::vector<std::string>& slices :
       {std::vector<std::string>{a.slice(2)}, std::vector<std::string>{b.slice(7), b.slice(2)}}) {
    EXPECT_EQ(add(slices, 1), -1) << slices.back();
    EXPECT_TRUE(mdiserror(&err, MDEC_USE, MDE_USE_OVERLAP)) << mde_sperror(&err, "overlap");
    mdclrerror(&err);
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), loc);
  }
  // The same slice under the disk's device-identity name.
  EXPECT_EQ(add({disksim::did_block_path(a.id, 7)}, 1), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_USE, MDE_USE_OVERLAP)) << mde_sperror(&err, "did name");
  mdclrerror(&err);
  EXPECT_EQ(list().size(), 1u);
  // Finding the replica again without error flags after a restart shows that the refused requests
  // did not write over its area.
  restart();
  ASSERT_EQ(meta_setup_db_locations(&err), 0) << mde_sperror(&err, "setup");
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0].flags & MDDB_F_ERRMASK, 0u);
}

// A system file whose last line has no newline gets one before the block:
// the begin marker stands on its own line and later updates find it.
TEST_F(Replicas, SystemFileWithoutAFinalNewline) {
  Disk a = disk("c1t0d0"), b = disk("c1t1d0");
  spit("/etc/system", "* kernel settings\nset x=1");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  // The second attach has to find the block of the first and replace it. If the begin marker had
  // been joined to the last line, a second block would be added.
  ASSERT_EQ(add({b.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  std::string entries = std::string(DISKSIM_DRIVER) + ":" + std::to_string(a.minor(7)) + ":16 " + DISKSIM_DRIVER +
                        ":" + std::to_string(b.minor(7)) + ":16";
  EXPECT_EQ(slurp("/etc/system"), std::string("* kernel settings\nset x=1\n") + MD_DB_BEGIN +
                                      "set md:mddb_bootlist1=\"" + entries + "\"\n" + MD_DB_END);
}

// A system file the update would fail on stops attach and detach before
// they change anything: the driver, the location file and the system file
// stay as they were.
TEST_F(Replicas, BadSystemFileStopsTheChangeBeforeItStarts) {
  Disk a = disk("c1t0d0"), b = disk("c1t1d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  ASSERT_EQ(add({b.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  std::string loc = slurp("/etc/lvm/mddb.cf");
  // Each case damages one file and gives the error that both attach and detach must report, with
  // the path of that file as its name.
  struct Case {
    const char* what;
    std::function<void()> damage;
    md_errclass_t errclass;
    int code;
    const char* name;
  } cases[] = {
      {"begin marker without an end", [] { spit("/etc/system", std::string("set x=1\n") + MD_DB_BEGIN + "set y=2\n"); },
       MDEC_VOID, MDE_SYSTEM_FILE, "/etc/system"},
      {"a directory", [] { unlink("/etc/system"); mkdir("/etc/system", 0755); }, MDEC_SYS, EISDIR, "/etc/system"},
      {"location file a directory", [] { unlink("/etc/lvm/mddb.cf"); mkdir("/etc/lvm/mddb.cf", 0755); }, MDEC_SYS,
       EISDIR, "/etc/lvm/mddb.cf"},
  };
  Disk c = disk("c1t2d0");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.damage();
    // Both files are read after the damage, because the refused changes must leave them just as
    // damaged as they found them.
    std::string sys = slurp("/etc/system");
    std::string before = slurp("/etc/lvm/mddb.cf");
    EXPECT_EQ(add({c.slice(7)}, 1), -1);
    EXPECT_TRUE(mdiserror(&err, k.errclass, k.code)) << mde_sperror(&err, "attach");
    EXPECT_STREQ(err.name, k.name);
    mdclrerror(&err);
    EXPECT_EQ(meta_db_detach(sp, names({b.slice(7)}), MDDB_DET_KEEPONE, nullptr, &err), -1);
    EXPECT_TRUE(mdiserror(&err, k.errclass, k.code)) << mde_sperror(&err, "detach");
    mdclrerror(&err);
    // Still two replicas: neither was one added by the attach nor one removed by the detach.
    EXPECT_EQ(list().size(), 2u);
    EXPECT_EQ(slurp("/etc/system"), sys);
    EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), before);
    // Repaired, the same changes go through.
    rmdir("/etc/system");
    rmdir("/etc/lvm/mddb.cf");
    spit("/etc/system", "set x=1\n");
    spit("/etc/lvm/mddb.cf", loc);
  }
  ASSERT_EQ(add({c.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  ASSERT_EQ(meta_db_detach(sp, names({c.slice(7)}), MDDB_DET_KEEPONE, nullptr, &err), 0) << mde_sperror(&err, "detach");
  // Adding and removing the third disk's replica brings the location file back to the text it had
  // at the start.
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), loc);
}

// The locations reach the driver at start-up from the location file.
class StartUp : public Replicas {
 protected:
  // The base part must run first, since disk() and add() need its set and files. Three disks get
  // one replica each, then the driver forgets them, so a test begins as after a boot: files and
  // disks are complete, the driver is empty.
  void SetUp() override {
    Replicas::SetUp();
    a = disk("c1t0d0");
    b = disk("c1t1d0");
    c = disk("c1t2d0");
    ASSERT_EQ(add({a.slice(7), b.slice(7), c.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
    restart();
  }
  Disk a, b, c;
};

TEST_F(StartUp, HandsOverTheLocations) {
  ASSERT_EQ(meta_setup_db_locations(&err), 0) << mde_sperror(&err, "setup");
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(StartUp, BadChecksumLineStillHandsOverTheOthers) {
  // Only the good lines can make the database known; the bad one is first.
  spit("/etc/lvm/mddb.cf", kHeader + loc_line(a.minor(7), 16, +1) + loc_line(b.minor(7), 16) + loc_line(c.minor(7), 16));
  // The call reports the bad line with -1 but still hands over the other two. The first disk's
  // replica is listed as well, because the driver finds it in the database on disk.
  EXPECT_EQ(meta_setup_db_locations(&err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_LOC_FILE_CKSUM)) << mde_sperror(&err, "setup");
  EXPECT_STREQ(err.name, "/etc/lvm/mddb.cf");
  mdclrerror(&err);
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(StartUp, DamagedLinesAreRejectedClearly) {
  // Far longer than a valid line, to show that a field of 5000 digits is refused and not cut to
  // something that parses.
  std::string longline(5000, '7');
  for (const std::string& bad : {std::string("simdisk\tseven\t16\t-1\n"), "simdisk\t" + longline + "\t16\t0\n",
                                 std::string("averyveryverylongdrivername\t1\t16\t0\n"), std::string("simdisk\n")}) {
    // Without this the driver would still know the replicas from the round before, and the count
    // of three below would prove nothing.
    restart();
    spit("/etc/lvm/mddb.cf", kHeader + bad + loc_line(b.minor(7), 16));
    EXPECT_EQ(meta_setup_db_locations(&err), -1);
    EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_LOC_FILE)) << mde_sperror(&err, "setup");
    mdclrerror(&err);
    // The one good line is enough: the driver reads the other two locations from the database it
    // leads to.
    EXPECT_EQ(list().size(), 3u);
  }
}

// Lines whose checksum matches only in 32-bit arithmetic, or that name no
// slice of this node, are refused like damaged ones: the others are still
// handed over, and the replicas can be listed afterwards.
// (A location on a minor number no slice has is refused unless the driver
// has it from the boot: a replica whose disk has gone, which the driver
// keeps and reports missing, as the driver's boot tests show.)
TEST_F(StartUp, OutOfRangeAndUnknownLocationsAreRefused) {
  const std::string drv = DISKSIM_DRIVER;
  unsigned long m = a.minor(7);
  // The numbers are passed as text, so that a line can hold a value too large for the field, next
  // to a checksum computed for another value.
  auto line = [&](const std::string& mnum, const std::string& blk, long cksum) {
    return drv + "\t" + mnum + "\t" + blk + "\t" + std::to_string(cksum) + "\n";
  };
  // Several cases are right only after cutting to 32 bits: 4294967312 is 2^32 + 16 and would
  // become block 16, for which the checksum is made. A reader that narrows before it checks would
  // accept such a line.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"block 2^32 + 16", line(std::to_string(m), "4294967312", meta_db_loc_cksum(DISKSIM_DRIVER, m, 16))},
      {"block -1", line(std::to_string(m), "-1", meta_db_loc_cksum(DISKSIM_DRIVER, m, -1))},
      {"block below the replica area", line(std::to_string(m), "15", meta_db_loc_cksum(DISKSIM_DRIVER, m, 15))},
      {"minor 2^32 + m", line(std::to_string(m + 4294967296UL), "16", meta_db_loc_cksum(DISKSIM_DRIVER, m, 16))},
      {"checksum 2^32 above", line(std::to_string(m), "16", meta_db_loc_cksum(DISKSIM_DRIVER, m, 16) + 4294967296L)},
      {"unknown minor", loc_line(99991, 16)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    restart();
    spit("/etc/lvm/mddb.cf", kHeader + k.text + loc_line(b.minor(7), 16));
    EXPECT_EQ(meta_setup_db_locations(&err), -1);
    EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_LOC_FILE)) << mde_sperror(&err, "setup");
    mdclrerror(&err);
    auto reps = list();
    EXPECT_EQ(reps.size(), 3u);
    // Each replica is at its true block 16, so no value from a refused line has reached the
    // driver.
    for (const md_replica_t& r : reps) EXPECT_EQ(r.blkno, 16);
  }
}

// What a line of the location file is, decided once for both readers: the
// start-up reader hands over exactly the lines the boot list is built from.
TEST_F(StartUp, BothReadersTakeTheSameLines) {
  // A Location goes to the driver and into the boot list. A Skipped line is passed over without an
  // error. A Refused line makes the start-up call fail, but the lines after it still count.
  enum Kind { Location, Skipped, Refused };
  const std::string valid = loc_line(a.minor(7), 16);
  // The valid line without its newline, so that a case can put something between the checksum and
  // the line end.
  const std::string bare = valid.substr(0, valid.size() - 1);
  std::string seventeen(17, 's');
  // The checksum of the 17-character name is worked out by hand: 42, less the sum of the name's
  // characters, less 17 for minor number 1 and block 16. The line is then wrong only in the length
  // of its name.
  long sum17 = 0;
  for (char ch : seventeen) sum17 += ch;
  struct Case {
    const char* what;
    std::string text;
    Kind kind;
  } cases[] = {
      {"plain", valid, Location},
      {"CR-LF", bare + "\r\n", Location},
      {"trailing comment", bare + "\t# moved from c0t0d0\n", Location},
      {"trailing blanks", bare + " \t\n", Location},
      {"blank line", " \t\n", Skipped},
      {"empty line", "\n", Skipped},
      {"comment", "#" + valid, Skipped},
      {"two CRs", bare + "\r\r\n", Refused},
      {"text after the fields", bare + " x\n", Refused},
      {"fifth number", bare + " 5\n", Refused},
      {"leading blank", " " + valid, Refused},
      {"name of 17 characters", seventeen + "\t1\t16\t" + std::to_string(42 - sum17 - 17) + "\n", Refused},
      {"quote in the name", "sim\"disk\t1\t16\t" + std::to_string(meta_db_loc_cksum("sim\"disk", 1, 16)) + "\n", Refused},
      {"plus sign", std::string(DISKSIM_DRIVER) + "\t+" + valid.substr(std::strlen(DISKSIM_DRIVER) + 1), Refused},
  };
  // A good line after the one under test. Its entry must be in the boot list whatever becomes of
  // the first line.
  const std::string other = loc_line(b.minor(7), 16);
  const std::string other_entry = std::string(DISKSIM_DRIVER) + ":" + std::to_string(b.minor(7)) + ":16";
  const std::string entry = std::string(DISKSIM_DRIVER) + ":" + std::to_string(a.minor(7)) + ":16";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    restart();
    spit("/etc/lvm/mddb.cf", kHeader + k.text + other);
    int rc = meta_setup_db_locations(&err);
    if (k.kind == Refused) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_LOC_FILE)) << mde_sperror(&err, "setup");
    } else {
      EXPECT_EQ(rc, 0) << mde_sperror(&err, "setup");
    }
    mdclrerror(&err);
    // This is the second reader: it builds the system file's block from the same location file. It
    // succeeds even when a line is refused, and just leaves that line out.
    ASSERT_EQ(meta_db_patch(nullptr, nullptr, 0, &err), 0) << mde_sperror(&err, "patch");
    std::string entries = k.kind == Location ? entry + " " + other_entry : other_entry;
    EXPECT_EQ(slurp("/etc/system"), std::string("* kernel settings\nset x=1\n") + MD_DB_BEGIN +
                                        "set md:mddb_bootlist1=\"" + entries + "\"\n" + MD_DB_END);
  }
}

TEST_F(StartUp, NoLocationFile) {
  unlink("/etc/lvm/mddb.cf");
  // The driver is empty after the fixture's restart and there is no file to fill it from, so the
  // result is that no database exists.
  EXPECT_EQ(meta_setup_db_locations(&err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_NONE)) << mde_sperror(&err, "setup");
  mdclrerror(&err);
  // With the database already in the driver the check alone passes.
  spit("/etc/lvm/mddb.cf", kHeader + loc_line(a.minor(7), 16));
  ASSERT_EQ(meta_setup_db_locations(&err), 0);
  unlink("/etc/lvm/mddb.cf");
  // The driver already has the database from the call before, so the missing file is not needed.
  EXPECT_EQ(meta_setup_db_locations(&err), 0) << mde_sperror(&err, "setup");
}

TEST_F(StartUp, FailedDisks) {
  // One failed disk of three leaves a majority. Start-up succeeds, and only the flags of the
  // failed disk's replica, at index 1 in attach order, show the loss.
  ASSERT_EQ(disksim::set_fail(b.id, disksim::Fail::Io), 0);
  ASSERT_EQ(meta_setup_db_locations(&err), 0) << mde_sperror(&err, "setup");
  auto reps = list();
  ASSERT_EQ(reps.size(), 3u);
  EXPECT_FALSE(reps[0].flags & MDDB_F_ERRMASK);
  EXPECT_TRUE(reps[1].flags & MDDB_F_ERRMASK);
  // The database is looked up afresh, now with two of three disks failed. One replica is no
  // majority, so start-up fails as stale.
  restart();
  ASSERT_EQ(disksim::set_fail(c.id, disksim::Fail::Io), 0);
  EXPECT_EQ(meta_setup_db_locations(&err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_STALE)) << mde_sperror(&err, "setup");
  mdclrerror(&err);
}

// The process adding a replica is killed while it writes the new location
// file: its replica is in the driver, and both files are still the old ones.
TEST_F(Replicas, KilledDuringTheRewriteLeavesTheOldFiles) {
  Disk a = disk("c1t0d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  std::string oldloc = slurp("/etc/lvm/mddb.cf"), oldsys = slurp("/etc/system");
  tracing::TracedChild child([&] {
    md_error_t e = mdnullerror;
    mdsetname_t* lsp = metasetname("", &e);
    mdsetname_t* tsp = lsp;
    // Slice 0 of the same disk, which does not overlap slice 7, so the attach gets as far as
    // rewriting the files.
    mdname_t* np = metaname(&tsp, a.slice(0).c_str(), &e);
    mdnamelist_t* nlp = nullptr;
    metanamelist_append(&nlp, np);
    return meta_db_attach(lsp, nlp, 0, nullptr, 1, MD_DBSIZE, nullptr, &e) == 0 ? 0 : 1;
  });
  ASSERT_GT(child.pid(), 0);
  // Stops at the first write to a file whose path starts with META_DBCONFTMP and a dot. That is
  // the new text on its way, while the real location file is still untouched.
  ASSERT_TRUE(child.run_until([&](const tracing::Call& c) {
    return c.nr == SYS_write && tracing::fd_path(child.pid(), c.arg[0]).rfind(META_DBCONFTMP ".", 0) == 0;
  }));
  // SIGKILL can't be caught, so the child has no chance to remove its temporary file.
  int st = child.kill_now();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  // The driver accepted the replica before the files were rewritten, so it has two while both
  // files still list one.
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), oldloc);
  EXPECT_EQ(slurp("/etc/system"), oldsys);
  // The next change writes files that list both, despite the leftover.
  Disk b = disk("c1t1d0");
  ASSERT_EQ(add({b.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  // The file is built from the driver's list and not from its own old text, so the replica on
  // slice 0 now appears, between the other two.
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"),
            kHeader + loc_line(a.minor(7), 16) + loc_line(a.minor(0), 16) + loc_line(b.minor(7), 16));
}

// The database block a system file with the prefix of the fixture holds;
// empty when the text is not that prefix, one block and nothing after it.
std::string boot_block_of(const std::string& text) {
  const std::string prefix = std::string("* kernel settings\nset x=1\n") + MD_DB_BEGIN;
  // The length check makes sure the end marker lies after the prefix, so the subtraction for the
  // inner text below can't wrap around.
  if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + std::strlen(MD_DB_END)) return {};
  if (text.compare(text.size() - std::strlen(MD_DB_END), std::strlen(MD_DB_END), MD_DB_END) != 0) return {};
  std::string inner = text.substr(prefix.size(), text.size() - prefix.size() - std::strlen(MD_DB_END));
  // A marker inside the inner text means a second or broken block, which counts as a failure.
  if (inner.find("* Begin") != std::string::npos || inner.find("* End") != std::string::npos) return {};
  // A proper block without entries returns "(none)", because the empty string already means that
  // the text was not valid.
  return inner.empty() ? "(none)" : inner;
}

// Two processes add and remove replicas at once, each on its own disk. The
// location file and the system file parse whenever they are read, every
// change succeeds, and in the end both files list every replica the driver
// has: no change of the one process is lost to the other's rewrite.
TEST_F(Replicas, TwoProcessesChangingReplicasAtOnce) {
  Disk base = disk("c1t0d0"), a = disk("c1t1d0"), b = disk("c1t2d0");
  ASSERT_EQ(add({base.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  // The only lines that may appear, since each of the three disks has at most one replica, at
  // block 16. A line cut short or mixed with another is not in the set.
  std::set<std::string> known;
  for (const Disk* d : {&base, &a, &b}) known.insert(loc_line(d->minor(7), 16));
  constexpr int kRounds = 10;
  // Starts a process and returns its pid to the parent, or -1 if the fork failed. The child never
  // returns from here; its exit status is the number of changes that failed.
  auto worker = [&](const Disk& d) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child drops the names it inherited from the parent and looks up its own set.
    metaflushnames(0);
    md_error_t e = mdnullerror;
    mdsetname_t* lsp = metasetname("", &e);
    auto one = [&](bool attach) {
      mdsetname_t* tsp = lsp;
      mdnamelist_t* nlp = nullptr;
      metanamelist_append(&nlp, metaname(&tsp, d.slice(7).c_str(), &e));
      int rc = attach ? meta_db_attach(lsp, nlp, 0, nullptr, 1, MD_DBSIZE, nullptr, &e)
                      : meta_db_detach(lsp, nlp, MDDB_DET_KEEPONE, nullptr, &e);
      // The message is printed here because the parent sees only the child's exit status.
      if (rc != 0) mde_perror(&e, "%s", attach ? "attach" : "detach");
      mdclrerror(&e);
      metafreenamelist(nlp);
      return rc == 0 ? 0 : 1;
    };
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) failed += one(true) + one(false);
    // One last attach leaves the disk with a replica, so the driver should end up with 1 + 2 = 3.
    failed += one(true);
    // _exit ends the child without running the exit handlers inherited from the test program. The
    // cap keeps the count within an exit status and below 128, where the parent puts deaths by
    // signal. With 10 rounds at most 21 changes can fail.
    _exit(failed > 100 ? 100 : failed);
  };
  pid_t pids[2] = {worker(a), worker(b)};
  ASSERT_GT(pids[0], 0);
  ASSERT_GT(pids[1], 0);

  // A status of -1 means that the worker has not been reaped yet.
  int statuses[2] = {-1, -1}, running = 2, snapshots = 0;
  // If the workers block each other, the test fails after 60 seconds and does not hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    std::string loc = slurp("/etc/lvm/mddb.cf");
    if (loc.rfind(kHeader, 0) != 0) {
      ADD_FAILURE() << "location file without its header: " << loc;
      break;
    }
    std::istringstream lines(loc.substr(kHeader.size()));
    // getline removes the newline, so it is added again before the lookup.
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(known.count(l + "\n")) << loc;
    // getline also returns a last line that lacks its newline, so the end of the text is checked
    // apart.
    EXPECT_EQ(loc.back(), '\n');
    EXPECT_NE(boot_block_of(slurp("/etc/system")), "") << slurp("/etc/system");
    ++snapshots;
    // Collects finished workers without waiting, so that the files go on being read while the
    // other one runs. A death by signal is stored as 128 plus the signal number.
    for (int i = 0; i < 2; ++i) {
      if (statuses[i] >= 0) continue;
      int st = 0;
      if (waitpid(pids[i], &st, WNOHANG) == pids[i]) {
        statuses[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        --running;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    // A worker still running after the loop is killed and reaped so that it can't go on changing
    // files. Its status stays -1 and fails the check below.
    if (statuses[i] < 0) {
      kill(pids[i], SIGKILL);
      waitpid(pids[i], nullptr, 0);
    }
    EXPECT_EQ(statuses[i], 0) << "worker " << i;
  }
  EXPECT_GT(snapshots, 0);

  auto reps = list();
  ASSERT_EQ(reps.size(), 3u);
  std::string want = kHeader, entries;
  // Which worker finishes first is open, so the expected text follows the order of the driver's
  // list. Both files must have the replicas in that same order.
  for (const md_replica_t& r : reps) {
    unsigned long m = MD_DEV_MINOR(r.namep->dev);
    want += loc_line(m, r.blkno);
    if (!entries.empty()) entries += " ";
    entries += DISKSIM_DRIVER;
    entries += ":";
    entries += std::to_string(m);
    entries += ":16";
  }
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), want);
  EXPECT_EQ(boot_block_of(slurp("/etc/system")), "set md:mddb_bootlist1=\"" + entries + "\"\n");
}

TEST_F(Replicas, OverlapWithAReplica) {
  Disk a = disk("c1t0d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  mdnamelist_t* nl = names({a.slice(7), a.slice(0)});
  mdname_t* s7 = nl->namep;
  mdname_t* s0 = nl->next->namep;
  // The replica covers blocks 16 to 1049 of slice 7.
  EXPECT_EQ(meta_check_inreplica(sp, s7, 0, 16, &err), 0);
  // A length of -1 means up to the end of the slice. Starting at 1050, it begins right behind the
  // replica's last block.
  EXPECT_EQ(meta_check_inreplica(sp, s7, 1050, -1, &err), 0);
  // Slice 0 of the same disk has no block in common with the replica, so the whole slice passes.
  EXPECT_EQ(meta_check_inreplica(sp, s0, 0, -1, &err), 0);
  EXPECT_EQ(meta_check_inreplica(sp, s7, 0, 17, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_USE, MDE_USE_REPEATED));
  EXPECT_STREQ(err.info.use_error.where, "metadevice state database");
  mdclrerror(&err);
  // One block is enough to clash: 1049 is the replica's last.
  EXPECT_EQ(meta_check_inreplica(sp, s7, 1049, 1, &err), -1);
  mdclrerror(&err);
}

TEST_F(Replicas, RootBlock) {
  Disk a = disk("c1t0d0");
  mdname_t* root = names({a.slice(0)})->namep;
  char* tmpname = nullptr;
  FILE* tmpfp = nullptr;
  // Returns a temporary copy with its stream still open. The test then has to close the stream,
  // remove the file and free the name.
  ASSERT_EQ(meta_systemfile_copy("/etc/system", 1, 0, 1, 0, &tmpname, &tmpfp, &err), 0);
  // The module list takes char pointers that are not const, so the names are arrays and not string
  // literals.
  char stripe[] = "md_stripe", mirror[] = "md_mirror";
  // The second entry is declared first because the first one points to it. The list runs stripe,
  // then mirror, and the forceload lines must come in that order.
  md_modlist_t m2{nullptr, mirror}, m1{&m2, stripe};
  ASSERT_EQ(meta_systemfile_append_mdroot(&m1, root, "/etc/system", tmpname, tmpfp, 1, 1, 0, &err), 0)
      << mde_sperror(&err, "root");
  // Closing writes out what the stream still buffers, so it must come before the file is read.
  fclose(tmpfp);
  const char* phys = metagetdevicesname(root, &err);
  ASSERT_NE(phys, nullptr);
  EXPECT_EQ(slurp(tmpname), std::string("* kernel settings\nset x=1\n") + MD_ROOT_BEGIN +
                                "forceload: md_stripe\nforceload: md_mirror\nrootdev:" + phys + "\n" + MD_ROOT_END);
  unlink(tmpname);
  Free(tmpname);
}

TEST(SplitName, Limits) {
  md_splitname s;
  ASSERT_EQ(splitname("/dev/dsk/c0t0d0s7", &s), 0);
  // The path is split at its last slash, which belongs to neither part; splicename puts it back.
  // The parts are compared by their stored lengths, not as terminated strings.
  EXPECT_EQ(std::string(s.sn_prefix, s.sn_prefixlen), "/dev/dsk");
  EXPECT_EQ(std::string(s.sn_suffix, s.sn_suffixlen), "c0t0d0s7");
  char* back = splicename(&s);
  EXPECT_STREQ(back, "/dev/dsk/c0t0d0s7");
  Free(back);

  ASSERT_EQ(splitname("c0t0d0s7", &s), 0);
  // Without a slash the whole name is the suffix and the prefix is empty.
  EXPECT_EQ(s.sn_prefixlen, 0);
  EXPECT_EQ(std::string(s.sn_suffix, s.sn_suffixlen), "c0t0d0s7");

  // The longest parts that fit are 127 characters for the directory and 40 for the last part. One
  // more in either gives the result 1.
  struct Case {
    size_t dir, last;
    int rc;
  } cases[] = {{127, 40, 0}, {128, 40, 1}, {127, 41, 1}, {1, 0, 0}};
  for (const Case& c : cases) {
    // The path is a slash, dir - 1 letters, another slash and last letters. The sizes 127 and 40
    // make 168 characters; 1 and 0 make "//", which splits into the prefix "/" and an empty
    // suffix.
    std::string path = std::string(1, '/').append(c.dir - 1, 'p').append(1, '/').append(c.last, 's');
    EXPECT_EQ(splitname(path.c_str(), &s), c.rc) << c.dir << "/" << c.last;
    if (c.rc == 0) {
      EXPECT_EQ(s.sn_prefixlen, c.dir);
      char* p = splicename(&s);
      EXPECT_EQ(std::string(p), path);
      Free(p);
    }
  }
}

}  // namespace
