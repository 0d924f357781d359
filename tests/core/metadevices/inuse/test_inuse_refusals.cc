// Every user of a slice is refused, before anything is written, a slice
// that is already in use: a replica, a stripe component, a hot spare, a soft
// partition, a trans master or log, a submirror's or a RAID device's
// component, a mounted file system or a swap area (a drive of another set:
// test_inuse_sets.cc).
// Each table is one kind of use; a row is one new user of the slice itself
// (s0) or of the whole-disk slice overlapping it (s2). Users
// whose sharing is sound (a stripe past a replica, soft partitions side by
// side) are rows that succeed.
#include <mount_table.h>
#include <swap_table.h>

#include <cstring>
#include <ctime>

#include "inuse_fixture.h"

namespace {

using inusetest::InUse;
using inusetest::Row;
using inusetest::row_name;
using U = inusetest::User;

// Each kind of use gets its own empty subclass because a googletest table is bound to a suite
// name. All of them can then share one test name and still run only their own rows.
class ReplicaInUse : public InUse {};
// The replica goes in before expect_row takes its snapshot, so the setup's own writes belong to
// the baseline and only the row's request can make a difference. With s0 starting at block 9120,
// the snapshot's head of 9120 + 4096 blocks covers s7 and the first 4096 blocks of s0.
TEST_P(ReplicaInUse, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(attach_replica("c1t0d0s0"), 0) << err();
  expect_row(GetParam());
}
// On s0 the answer depends on whether the new user can start behind a replica: stripe, log and
// column can, while spare, soft partition and trans master get the has-a-replica error. On s2 the
// same replica is met as a plain block overlap, since s2 from block 0 to its end contains s0. Test
// names are built from user and slice, such as Stripe_c1t0d0s2, so a table may hold each pair only
// once.
INSTANTIATE_TEST_SUITE_P(Rows, ReplicaInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_MDDB, MDE_DB_EXISTS},
    Row{U::Replica, "c1t0d0s2", MDEC_VOID, 0},  // s2's first blocks lie on s7, not on the replica
    Row{U::Stripe, "c1t0d0s0", MDEC_VOID, 0},   // a stripe starts past the replicas
    Row{U::Stripe, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::Spare, "c1t0d0s0", MDEC_DEV, MDE_DEV_HAS_DB},
    Row{U::Spare, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::SoftPart, "c1t0d0s0", MDEC_DEV, MDE_DEV_HAS_DB},
    Row{U::SoftPart, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransMaster, "c1t0d0s0", MDEC_DEV, MDE_DEV_HAS_DB},
    Row{U::TransMaster, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransLog, "c1t0d0s0", MDEC_VOID, 0},  // a log starts past the replicas
    Row{U::TransLog, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::RaidColumn, "c1t0d0s0", MDEC_VOID, 0},  // a column starts past the replicas too
    Row{U::RaidColumn, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP}
), row_name);

class StripeInUse : public InUse {};
// The stripe is d10, a name that take() never uses, so a refusal comes from the shared slice and
// not from a unit that already exists.
TEST_P(StripeInUse, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  expect_row(GetParam());
}
// Order matters between stripe and replica: a stripe is accepted on a slice that holds a replica,
// but here the replica comes second and is refused. The error number tells the two slices apart,
// REPEATED for s0 itself and OVERLAP for s2, which reaches the same blocks under another name.
INSTANTIATE_TEST_SUITE_P(Rows, StripeInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Replica, "c1t0d0s2", MDEC_VOID, 0},
    Row{U::Stripe, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::Spare, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Spare, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::SoftPart, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::SoftPart, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransMaster, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::TransMaster, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransLog, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::TransLog, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::RaidColumn, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::RaidColumn, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP}
), row_name);

class SpareInUse : public InUse {};
// The spare sits in pool hsp001 while the Spare row adds to hsp050, so that row tests sharing
// between two pools and not a repeat within one.
TEST_P(SpareInUse, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(init("hsp001 c1t0d0s0"), 0) << err();
  expect_row(GetParam());
}
// A spare counts as a use of its slice even though no unit has been built on it here.
INSTANTIATE_TEST_SUITE_P(Rows, SpareInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::Spare, "c1t0d0s0", MDEC_VOID, 0},  // one spare serves several pools
    Row{U::SoftPart, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::SoftPart, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransMaster, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::TransLog, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::RaidColumn, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED}
), row_name);

class SoftPartInUse : public InUse {};
// The first soft partition takes only 100 blocks, which leaves room on s0 for the 100 blocks of
// d51 in the row that succeeds.
TEST_P(SoftPartInUse, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(init("d10 -p c1t0d0s0 100b"), 0) << err();
  expect_row(GetParam());
}
// The number for s2 depends on the newcomer here: a stripe or a log gets REPEATED, but another
// soft partition gets OVERLAP. Sharing is accepted on the very same slice only, not through s2.
INSTANTIATE_TEST_SUITE_P(Rows, SoftPartInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s2", MDEC_USE, MDE_USE_REPEATED},  // soft partitions are reported by name
    Row{U::Spare, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::SoftPart, "c1t0d0s0", MDEC_VOID, 0},  // soft partitions share their slice
    Row{U::SoftPart, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransMaster, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::TransLog, "c1t0d0s2", MDEC_USE, MDE_USE_REPEATED},
    Row{U::RaidColumn, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED}
), row_name);

class TransLogInUse : public InUse {};
// The slice under test is the second name, the log; the master is on c1t1d0. The TransLog row
// brings c1t2d0s0 as its own master, so the log is the one thing the two trans devices have in
// common.
TEST_P(TransLogInUse, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(init("d10 -t c1t1d0s0 c1t0d0s0"), 0) << err();
  expect_row(GetParam());
}
// Sharing holds only between logs: the same slice asked for as a master is refused.
INSTANTIATE_TEST_SUITE_P(Rows, TransLogInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::Spare, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::SoftPart, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::TransMaster, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::TransMaster, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransLog, "c1t0d0s0", MDEC_VOID, 0},  // trans devices share a log
    Row{U::RaidColumn, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED}
), row_name);

class SubmirrorInUse : public InUse {};
// The stripe d11 has to exist before the mirror d10 can name it as its submirror.
TEST_P(SubmirrorInUse, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(init("d11 1 1 c1t0d0s0"), 0) << err();
  ASSERT_EQ(init("d10 -m d11"), 0) << err();
  expect_row(GetParam());
}
// The slice is two levels down, under a stripe under a mirror, and the refusals are the same as
// for a stripe that stands alone.
INSTANTIATE_TEST_SUITE_P(Rows, SubmirrorInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::Spare, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::SoftPart, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::TransMaster, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransLog, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::RaidColumn, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP}
), row_name);

class RaidColumnInUse : public InUse {};
// The other columns lie on c1t3d0 and c1t4d0, apart from the c1t5d0 and c1t6d0 of the RaidColumn
// row, so c1t0d0 is the only disk both devices want.
TEST_P(RaidColumnInUse, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(init("d10 -r c1t0d0s0 c1t3d0s0 c1t4d0s0"), 0) << err();
  expect_row(GetParam());
}
// Unlike a log or a spare, a column is not shared even with its own kind, so both RaidColumn rows
// are refusals.
INSTANTIATE_TEST_SUITE_P(Rows, RaidColumnInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::Spare, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::SoftPart, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::SoftPart, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransMaster, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::TransLog, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::RaidColumn, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::RaidColumn, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP}
), row_name);

class TransMasterInUse : public InUse {};
// A trans device is made without a log here, which leaves the master as its only slice.
TEST_P(TransMasterInUse, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(init("d10 -t c1t0d0s0"), 0) << err();
  expect_row(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Rows, TransMasterInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Stripe, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::Spare, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::SoftPart, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
    Row{U::TransMaster, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::TransLog, "c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
    Row{U::RaidColumn, "c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP}
), row_name);

class MountedInUse : public InUse {};
// An entry in the mount table is enough, as no file system is made on the slice. The type has to
// be a local one such as ufs, because nfs and tmpfs entries are passed over. The message must name
// the slice that was asked for: an s2 row expects c1t0d0s2 in the text although s0 is what is
// mounted.
TEST_P(MountedInUse, IsRefusedBeforeAnythingIsWritten) {
  mnttab_entry_t m{};
  std::strcpy(m.mnt_special, "/dev/dsk/c1t0d0s0");
  std::strcpy(m.mnt_mountp, "/export");
  std::strcpy(m.mnt_fstype, "ufs");
  std::strcpy(m.mnt_mntopts, "rw");
  m.mnt_time = std::time(nullptr);
  ASSERT_EQ(mnttab_add(&m), 0);
  std::string text = expect_row(GetParam());
  EXPECT_NE(text.find(GetParam().slice + std::string(": error: is mounted on /export")), std::string::npos) << text;
}
// Only refusals fit in this table, since expect_row returns an empty text for a request that
// succeeds and the search for the message would then fail. The s2 rows expect MOUNTED, not
// OVERLAP.
INSTANTIATE_TEST_SUITE_P(Rows, MountedInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_USE, MDE_USE_MOUNTED},
    Row{U::Stripe, "c1t0d0s0", MDEC_USE, MDE_USE_MOUNTED},
    Row{U::Spare, "c1t0d0s0", MDEC_USE, MDE_USE_MOUNTED},
    Row{U::SoftPart, "c1t0d0s0", MDEC_USE, MDE_USE_MOUNTED},
    Row{U::TransMaster, "c1t0d0s0", MDEC_USE, MDE_USE_MOUNTED},
    Row{U::TransLog, "c1t0d0s0", MDEC_USE, MDE_USE_MOUNTED},
    Row{U::RaidColumn, "c1t0d0s0", MDEC_USE, MDE_USE_MOUNTED},
    Row{U::Stripe, "c1t0d0s2", MDEC_USE, MDE_USE_MOUNTED},
    Row{U::SoftPart, "c1t0d0s2", MDEC_USE, MDE_USE_MOUNTED},
    Row{U::RaidColumn, "c1t0d0s2", MDEC_USE, MDE_USE_MOUNTED}
), row_name);

class SwappedInUse : public InUse {};
TEST_P(SwappedInUse, IsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(swap_add("/dev/dsk/c1t0d0s0"), 0);
  expect_row(GetParam());
}
// Swap is reported in the device error class, MDEC_DEV, where a mount uses MDEC_USE. As with
// mounts, s2 gets the same number as s0.
INSTANTIATE_TEST_SUITE_P(Rows, SwappedInUse, ::testing::Values(
    Row{U::Replica, "c1t0d0s0", MDEC_DEV, MDE_DEV_SWAPPED},
    Row{U::Stripe, "c1t0d0s0", MDEC_DEV, MDE_DEV_SWAPPED},
    Row{U::Spare, "c1t0d0s0", MDEC_DEV, MDE_DEV_SWAPPED},
    Row{U::SoftPart, "c1t0d0s0", MDEC_DEV, MDE_DEV_SWAPPED},
    Row{U::TransMaster, "c1t0d0s0", MDEC_DEV, MDE_DEV_SWAPPED},
    Row{U::TransLog, "c1t0d0s0", MDEC_DEV, MDE_DEV_SWAPPED},
    Row{U::RaidColumn, "c1t0d0s0", MDEC_DEV, MDE_DEV_SWAPPED},
    Row{U::Stripe, "c1t0d0s2", MDEC_DEV, MDE_DEV_SWAPPED},
    Row{U::SoftPart, "c1t0d0s2", MDEC_DEV, MDE_DEV_SWAPPED},
    Row{U::RaidColumn, "c1t0d0s2", MDEC_DEV, MDE_DEV_SWAPPED}
), row_name);

}  // namespace
