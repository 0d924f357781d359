// The driver stand-in's take and release of a shared set: released, the
// set's database leaves the driver (its replicas stay on disk) and the node
// no longer holds the set; taken from the locations handed over, it is read
// in again, stale when no more than half of its replicas can be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disksim_admin.h"
#include "meta_base.h"
#include "meta_replicas.h"
#include "meta_sets.h"
#include "run_program.h"

namespace {

class SetTake : public ::testing::Test {
 protected:
  // Set 1 with one replica on slice 7 of each of three disks of this node.
  void SetUp() override {
    for (int d = 0; d < 3; ++d) {
      int id = 0;
      ASSERT_EQ(disksim::create_disk(disksim::DiskSpec{}, id), 0);
      std::string name = "c1t" + std::to_string(d) + "d0";
      ASSERT_EQ(disksim::attach(id, disksim::this_node(), name), 0);
      ids_.push_back(id);
      slices_.push_back(disksim::block_path(name, 7));
    }
    for (const auto& s : slices_) {
      auto r = mdtest::run_program({PROBE_MDSETDB, "attach", "1", s});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  mddb_cfg_req set_request(set_t setno) {
    mddb_cfg_req c;
    std::memset(&c, 0, sizeof c);
    c.c_mde = mdnullerror;
    c.c_setno = setno;
    return c;
  }
  int owner(set_t setno) {
    mddb_owner_t q{setno, MD_SETOWNER_NONE};
    md_error_t e = mdnullerror;
    EXPECT_EQ(metaioctl(MD_DB_QUERY_OWNER, &q, &e, nullptr), 0);
    return static_cast<int>(q.owner);
  }
  // The set's replicas as the driver lists them; -1 when it has no database.
  int replicas(set_t setno) {
    mddb_cfg_req c = set_request(setno);
    if (metaioctl(MD_DB_ENDDEV, &c, &c.c_mde, nullptr) != 0) {
      mdclrerror(&c.c_mde);
      return -1;
    }
    return c.c_dbcnt;
  }
  void hand_over(const std::string& slice) {
    struct stat st;
    ASSERT_EQ(stat(slice.c_str(), &st), 0);
    mddb_cfg_req c = set_request(1);
    std::strncpy(c.c_drvnm, DISKSIM_DRIVER, sizeof c.c_drvnm);
    c.c_mnum = minor(st.st_rdev);
    c.c_devt = MD_MAKEDEV(major(st.st_rdev), minor(st.st_rdev));
    c.c_blk = 16;
    ASSERT_EQ(splitname(slice.c_str(), &c.c_devname), 0);
    ASSERT_EQ(metaioctl(MD_DB_SET_LOCATION, &c, &c.c_mde, nullptr), 0) << mde_sperror(&c.c_mde, "");
  }
  // Takes set 1; the reply's status flags.
  uint32_t take() {
    mddb_cfg_req c = set_request(1);
    EXPECT_EQ(metaioctl(MD_DB_TAKE_SET, &c, &c.c_mde, nullptr), 0) << mde_sperror(&c.c_mde, "");
    EXPECT_EQ(c.c_dbcnt, 3);
    return c.c_flags;
  }
  void release() {
    mddb_cfg_req c = set_request(1);
    ASSERT_EQ(metaioctl(MD_DB_RELEASE_SET, &c, &c.c_mde, nullptr), 0) << mde_sperror(&c.c_mde, "");
  }

  std::vector<int> ids_;
  std::vector<std::string> slices_;
};

TEST_F(SetTake, ReleasedTheSetLeavesTheDriverAndComesBackWhenTaken) {
  ASSERT_EQ(replicas(1), 3);
  release();
  EXPECT_EQ(owner(1), MD_SETOWNER_NO);
  EXPECT_EQ(replicas(1), -1);
  // Releasing again changes nothing.
  release();
  EXPECT_EQ(replicas(1), -1);
  for (const auto& s : slices_) hand_over(s);
  EXPECT_EQ(take() & MDDB_STAT_STALE, 0u);
  EXPECT_EQ(owner(1), MD_SETOWNER_YES);
  EXPECT_EQ(replicas(1), 3);
}

TEST_F(SetTake, ASetWithTooFewReadableReplicasIsTakenStale) {
  release();
  // Two of three replicas unreadable: stale. One: still current.
  struct Case {
    int failing;
    bool stale;
  } cases[] = {{1, false}, {2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    for (int d = 0; d < 3; ++d)
      ASSERT_EQ(disksim::set_fail(ids_[d], d < c.failing ? disksim::Fail::Io : disksim::Fail::None), 0);
    for (const auto& s : slices_) hand_over(s);
    EXPECT_EQ((take() & MDDB_STAT_STALE) != 0, c.stale);
    release();
  }
}

// The versions of set 1's data its replicas hold, as the library lists
// them: generation, replica count and the first replica's path per tag.
struct Tag {
  uint64_t gen;
  uint32_t count;
  std::string path;
};

std::vector<Tag> tags_of_set1(md_error_t* ep) {
  mdsetname_t set1 = {const_cast<char*>("set1"), 1, nullptr, -2};
  md_replica_tag_t* tags = nullptr;
  std::vector<Tag> out;
  if (meta_set_query(&set1, &tags, ep) != 0) return out;
  for (md_replica_tag_t* t = tags; t != nullptr; t = t->next) {
    mddb_dtag_t d;
    std::memcpy(&d, t->tag, sizeof d);
    EXPECT_EQ(d.dt_setno, 1u);
    out.push_back({(static_cast<uint64_t>(d.dt_gen[0]) << 32) | d.dt_gen[1], d.dt_count, d.dt_path});
  }
  meta_free_tags(tags);
  return out;
}

// A replica that fails while the set changes keeps the older version: two
// tags, the newest first, until the set is read in again.
TEST_F(SetTake, DataTagsListEachVersionTheReplicasHoldNewestFirst) {
  md_error_t e = mdnullerror;
  std::vector<Tag> one = tags_of_set1(&e);
  ASSERT_TRUE(mdisok(&e)) << mde_sperror(&e, "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].count, 3u);
  EXPECT_EQ(one[0].path, slices_[0]);

  ASSERT_EQ(disksim::set_fail(ids_[0], disksim::Fail::Io), 0);
  int id = 0;
  ASSERT_EQ(disksim::create_disk(disksim::DiskSpec{}, id), 0);
  ASSERT_EQ(disksim::attach(id, disksim::this_node(), "c1t3d0"), 0);
  auto r = mdtest::run_program({PROBE_MDSETDB, "attach", "1", disksim::block_path("c1t3d0", 7)});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(disksim::set_fail(ids_[0], disksim::Fail::None), 0);
  std::vector<Tag> two = tags_of_set1(&e);
  ASSERT_TRUE(mdisok(&e)) << mde_sperror(&e, "");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_GT(two[0].gen, two[1].gen);
  EXPECT_EQ(two[0].count, 3u);
  EXPECT_EQ(two[0].path, slices_[1]);
  EXPECT_EQ(two[1].gen, one[0].gen);
  EXPECT_EQ(two[1].count, 1u);
  EXPECT_EQ(two[1].path, slices_[0]);

  // Read in again, the set brings the replica up to date.
  release();
  for (const auto& s : slices_) hand_over(s);
  hand_over(disksim::block_path("c1t3d0", 7));
  mddb_cfg_req c = set_request(1);
  ASSERT_EQ(metaioctl(MD_DB_TAKE_SET, &c, &c.c_mde, nullptr), 0) << mde_sperror(&c.c_mde, "");
  std::vector<Tag> after = tags_of_set1(&e);
  ASSERT_EQ(after.size(), 1u) << mde_sperror(&e, "");
  EXPECT_EQ(after[0].count, 4u);

  // Released, the set has no tags here.
  release();
  EXPECT_TRUE(tags_of_set1(&e).empty());
  EXPECT_TRUE(mdiserror(&e, MDEC_MDDB, MDE_DB_NO_MATCHING_TAG)) << mde_sperror(&e, "");
  mdclrerror(&e);
}

TEST_F(SetTake, TheLocalSetIsNeitherTakenNorReleased) {
  for (int cmd : {MD_DB_TAKE_SET, MD_DB_RELEASE_SET}) {
    mddb_cfg_req c = set_request(0);
    EXPECT_EQ(metaioctl(cmd, &c, &c.c_mde, "local"), -1);
    EXPECT_TRUE(mdiserror(&c.c_mde, MDEC_SYS, EINVAL)) << mde_sperror(&c.c_mde, "");
    mdclrerror(&c.c_mde);
  }
}

}  // namespace
