// The sets' records and names travel with their disks: a node handed a
// shared set's replica locations finds what another node committed, and a
// node started afresh (a new /var) finds the local set's set records through
// its location file. The other node is a sibling node root sharing the
// cluster directory, where the simulated disks live.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "noderoot.h"
#include "setdata_fixture.h"
#include "userrec.h"

namespace {

using namespace sdtest;

const std::string kSeen = std::string(MDSIM_CLUSTER_DIR) + "/seen";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Runs fn in a sibling node of that name that shares the cluster directory.
int on_node(const std::string& name, const std::function<int()>& fn) {
  mdsim::NodeOptions opts;
  opts.name = name;
  opts.syslog = false;
  opts.binds = {{MDSIM_CLUSTER_DIR, MDSIM_CLUSTER_DIR}};
  return mdsim::wait_status(mdsim::fork_into_node(opts, fn));
}

// A record's data: its bytes when short, else its size and checksum.
std::string summary(const Bytes& data) {
  std::string out;
  if (data.size() <= 8) {
    for (unsigned char b : data) out.append(" ").append(std::to_string(b));
    return out;
  }
  uint32_t crc = crcfunc(0, data.data(), nullptr, static_cast<uint32_t>(data.size()), nullptr, 0);
  return out.append(" ").append(std::to_string(data.size())).append(" bytes crc ").append(std::to_string(crc));
}

// What this node reads of a set: its records, its names on the sides given
// and the codes of failed requests, one item per line.
std::string describe(uint32_t setno, const std::vector<uint32_t>& sides) {
  std::string out;
  int code = 0;
  for (const auto& [id, data] : records(setno, &code)) out += "rec " + std::to_string(id) + summary(data) + "\n";
  if (code != 0) out += "records failed " + std::to_string(code) + "\n";
  for (uint32_t side : sides) {
    for (const auto& n : names(setno, side, &code)) out += "side " + std::to_string(side) + ": " + n + "\n";
    if (code != 0) out += "names failed " + std::to_string(code) + "\n";
  }
  return out;
}

TEST(SetDataNodes, ASharedSetsRecordsAndNamesGoWithItsDisks) {
  // Two shared disks; node2 names them c3t0d0 and c3t1d0.
  Disk a = make_disk("c1t0d0"), b = make_disk("c1t1d0");
  ASSERT_EQ(disksim::attach(a.id, "node2", "c3t0d0"), 0);
  ASSERT_EQ(disksim::attach(b.id, "node2", "c3t1d0"), 0);
  ASSERT_EQ(attach(a, 1), 0);
  ASSERT_EQ(attach(b, 1), 0);
  mddb_recid_t one = create(1, {1, 2}), two = create(1, {3});
  ASSERT_EQ(commit(1, {one, two}), 0);
  mdkey_t key = 0;
  ASSERT_EQ(add_name(1, 0, "/dev/dsk/c1t0d0s7", 0, &key), 0);
  ASSERT_EQ(add_name(1, 1, "/dev/dsk/c3t0d0s7", key), 0);
  ASSERT_EQ(set_data(1, one, {9, 9}), 0);  // in this node's memory only
  const std::string k = std::to_string(key);
  const std::string committed = "rec " + std::to_string(one) + " 1 2\nrec " + std::to_string(two) +
                                " 3\nside 0: " + k + " /dev/dsk/c1t0d0s7\nside 1: " + k + " /dev/dsk/c3t0d0s7\n";

  int rc = on_node("node2", [&] {
    if (disksim::make_node_devices() != 0) return 10;
    // Nothing of the set before it is handed the set's first replica.
    std::string before = describe(1, {0, 1});
    if (hand_over(Disk{a.id, "c3t0d0"}, 1) != 0) return 11;
    std::string seen = "before:\n" + before + "after:\n" + describe(1, {0, 1}) +
                       "status " + std::to_string(db_status(1)) + "\n";
    if (!spit(kSeen, seen)) return 12;
    // Changes made here go back on the disks.
    if (set_data(1, two, {4}) != 0 || commit(1, {two}) != 0) return 13;
    if (add_name(1, 1, "/dev/dsk/c3t5d0s7") != 0) return 14;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(slurp(kSeen), "before:\nafter:\n" + committed + "status 0\n");

  // This node reads the set again from its replicas and sees node2's changes.
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(describe(1, {0, 1}), "rec " + std::to_string(one) + " 1 2\nrec " + std::to_string(two) +
                                     " 4\nside 0: " + k + " /dev/dsk/c1t0d0s7\nside 1: " + k +
                                     " /dev/dsk/c3t0d0s7\nside 1: " + std::to_string(key + 1) +
                                     " /dev/dsk/c3t5d0s7\n");
}

md_set_record blue_record(mddb_recid_t selfid) {
  md_set_record sr;
  std::memset(&sr, 0, sizeof sr);
  sr.sr_revision = 2;
  sr.sr_flags = SR_STATE_OK;
  sr.sr_setno = 1;
  sr.sr_selfid = selfid;
  std::strcpy(sr.sr_setname, "blue");
  std::strcpy(sr.sr_nodes[0], "mynode");
  sr.sr_mhiargs = MD_DEF_MHIARGS;
  return sr;
}

TEST(SetDataNodes, ANodeStartedAfreshFindsTheLocalSetThroughItsLocationFile) {
  // The local set's replicas through the library, which writes the location file.
  ASSERT_EQ(mkdir("/etc/lvm", 0755), 0);
  Disk d = make_disk("c0t0d0");
  md_error_t e = mdnullerror;
  mdsetname_t* sp = metasetname("", &e);
  ASSERT_NE(sp, nullptr);
  std::string slice = disksim::block_path("c0t0d0", 7);
  mdname_t* np = metaname(&sp, slice.c_str(), &e);
  ASSERT_NE(np, nullptr) << mde_sperror(&e, "%s", slice.c_str());
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, np);
  ASSERT_EQ(meta_db_attach(sp, nlp, MDDB_ATT_ALLOW_NODBS, nullptr, 2, MD_DBSIZE, nullptr, &e), 0)
      << mde_sperror(&e, "attach");
  metafreenamelist(nlp);

  // The set record of blue, and a name, in the local set.
  mddb_recid_t id = create(0, Bytes(MD_SET_RECORD_SIZE, 0));
  ASSERT_NE(id, 0);
  Bytes image(MD_SET_RECORD_SIZE);
  md_set_record sr = blue_record(id);
  sr_to_image(&sr, image.data());
  ASSERT_EQ(set_data(0, id, image), 0);
  ASSERT_EQ(commit(0, {id}), 0);
  mdkey_t key = 0;
  ASSERT_EQ(add_name(0, 0, "/dev/dsk/c0t0d0s7", 0, &key), 0);
  ASSERT_TRUE(spit(std::string(MDSIM_CLUSTER_DIR) + "/mddb.cf", slurp("/etc/lvm/mddb.cf")));

  // The same node started again: a new /var, the location file kept.
  int rc = on_node("mynode", [&] {
    if (disksim::make_node_devices() != 0) return 10;
    if (mkdir("/etc/lvm", 0755) != 0) return 11;
    if (!spit("/etc/lvm/mddb.cf", slurp(std::string(MDSIM_CLUSTER_DIR) + "/mddb.cf"))) return 12;
    std::string before = describe(0, {0});
    md_error_t err = mdnullerror;
    if (set_snarf(&err) != 0) return 13;
    md_set_record* found = metad_getsetbyname("blue", &err);
    std::string seen = "before:\n" + before + "after:\n" + describe(0, {0}) + "blue " +
                       (found != nullptr ? std::to_string(found->sr_setno) + " " + found->sr_nodes[0] : "missing") +
                       "\n";
    return spit(kSeen, seen) ? 0 : 14;
  });
  ASSERT_EQ(rc, 0);
  std::string rec = "rec " + std::to_string(id) + summary(image);
  EXPECT_EQ(slurp(kSeen), "before:\nafter:\n" + rec + "\nside 0: " + std::to_string(key) +
                              " /dev/dsk/c0t0d0s7\nblue 1 mynode\n");
}

}  // namespace
