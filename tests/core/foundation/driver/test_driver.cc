// The admin device interface against the stand-in driver: opening and the
// version check, requests and their errors, cached limits, and the driver's
// node-wide state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "driver_test_util.h"
#include "mddrv_ctl.h"
#include "mddrv_ctl.h"
#include "meta_base.h"
#include "simdev.h"

namespace {

using drvtest::in_child;
using drvtest::mddrvctl;

// Maps null to a visible text, since a std::string must not be built from a null pointer. This
// lets a test expect a missing name by comparing two nulls.
std::string str(const char* s) { return s ? s : "(none)"; }

// Only builds the fault; it takes effect when passed to mddrv::inject_fault. The value is the
// errno that the request then fails with.
mddrv::Fault refusal(unsigned long cmd, int err) {
  mddrv::Fault f;
  f.cmd = cmd;
  f.kind = mddrv::FaultKind::Refuse;
  f.value = static_cast<unsigned long>(err);
  return f;
}

// The arm words are read according to the error class: unit for MDEC_MD, unit and device for
// MDEC_COMP, unit, set and size for MDEC_MDDB, set number for MDEC_DS. Host and name are not set
// here, because the library adds them.
mddrv::Fault error_record(unsigned long cmd, uint32_t errclass, uint32_t errnum, uint32_t a0 = 0, uint32_t a1 = 0,
                          uint32_t a2 = 0) {
  mddrv::Fault f;
  f.cmd = cmd;
  f.kind = mddrv::FaultKind::ErrorRecord;
  f.errclass = errclass;
  f.errnum = errnum;
  f.arm[0] = a0;
  f.arm[1] = a1;
  f.arm[2] = a2;
  return f;
}

mddrv::Fault version_answer(unsigned long v) {
  mddrv::Fault f;
  f.cmd = MD_IOC_VERSION;
  f.kind = mddrv::FaultKind::Version;
  f.value = v;
  return f;
}

// A module-framed block for module.
md_i_mhdr_t module_block(const char* module) {
  md_i_mhdr_t blk;
  // Zeroing the whole block also leaves its error record empty. The snprintf below cuts a long
  // module name to fit and keeps the terminator.
  std::memset(&blk, 0, sizeof blk);
  std::snprintf(blk.md_driver.md_driver, sizeof blk.md_driver.md_driver, "%s", module);
  return blk;
}

// Checks class, errno, name and host together; "mynode" is the host name the library puts into
// every record these tests inspect.
bool is_sys_error(const md_error_t& e, int err, const char* name) {
  return e.errclass == MDEC_SYS && mderrnum(&e) == err && str(e.name) == str(name) && str(e.host) == "mynode";
}

TEST(OpenAdmin, OpensOnceAndLearnsTheDriverMajor) {
  md_error_t e = mdnullerror;
  int fd = open_admin(&e);
  ASSERT_GE(fd, 0) << mde_sperror(&e, "%s", "open_admin");
  EXPECT_TRUE(mdisok(&e));
  // A second open must hand back the descriptor already held, not a new one.
  EXPECT_EQ(open_admin(&e), fd);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(major(st.st_rdev), static_cast<unsigned>(MDSIM_MD_MAJOR));

  dev_md_t dev = metamakedev(MD_MKMIN(1, 10));
  // Set 1, unit 10 gives the minor 1 * 8192 + 10 = 8202, and the major sits above the 18 minor
  // bits.
  EXPECT_EQ(dev, (static_cast<dev_md_t>(MDSIM_MD_MAJOR) << 18) | 8202u);
  EXPECT_EQ(meta_dev_ismeta(dev), 1);
  EXPECT_EQ(meta_dev_ismeta(MD_MAKEDEV(32, 5)), 0);
  // Only the low 18 bits of a unit number reach the device number.
  EXPECT_EQ(MD_DEV_MINOR(metamakedev(0xfffc0000u | 7u)), 7u);

  EXPECT_EQ(close_admin(&e), 0);
  EXPECT_EQ(close_admin(&e), 0);  // closing twice is harmless
  int again = open_admin(&e);
  EXPECT_GE(again, 0);
}

TEST(OpenAdmin, FallsBackToReadOnlyForAnUnprivilegedCaller) {
  // The uid is dropped in a forked child because the parent needs its root rights again for the
  // last check. Each step returns its own number, so a failing status tells which step broke; 0
  // means that all passed.
  int status = in_child([] {
    if (setuid(65534) != 0) return 10;
    md_error_t e = mdnullerror;
    if (open_admin(&e) < 0) {
      std::fprintf(stderr, "%s", mde_sperror(&e, "%s", "open_admin"));
      return 11;
    }
    md_i_version_t v = 0;
    if (metaioctl(MD_IOC_VERSION, &v, &e, "version") != 0 || v != MD_IOCTL_VERSION) return 12;
    // The read-only handle refuses a request that changes the driver's state.
    md_med_tbl_t blk = {mdnullerror, 0, 0, {}};
    // The error record passed is the one inside the request block, so the refusal is read from the
    // block afterwards.
    if (metaioctl(MD_IOC_SET_MED_TABLE, &blk, &blk.med_tbl_mde, "d10") != -1) return 13;
    if (!is_sys_error(blk.med_tbl_mde, EACCES, "d10")) return 14;
    mdclrerror(&blk.med_tbl_mde);
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The same request on root's read-write handle passes the access check.
  md_med_tbl_t blk = {mdnullerror, 0, 0, {}};
  EXPECT_EQ(metaioctl(MD_IOC_SET_MED_TABLE, &blk, &blk.med_tbl_mde, "d10"), 0)
      << mde_sperror(&blk.med_tbl_mde, "%s", "set table");
  mdclrerror(&blk.med_tbl_mde);
}

TEST(OpenAdmin, OpenRefusedIsASystemErrorNamedAfterTheDevice) {
  // Mode 0600 shuts the unprivileged child out for reading as well, so the read-only fallback
  // fails too. Root would pass this permission check, hence the child.
  ASSERT_EQ(chmod(ADMSPECIAL, 0600), 0);
  int status = in_child([] {
    if (setuid(65534) != 0) return 10;
    md_error_t e = mdnullerror;
    if (open_admin(&e) != -1) return 11;
    if (!is_sys_error(e, EACCES, ADMSPECIAL)) return 12;
    // Requests fail the same way, with the error in the caller's record.
    md_i_max_sets_t n = 0;
    md_error_t e2 = mdnullerror;
    // The error names the device and not "sets", because metaioctl fails while opening, before the
    // request itself is sent.
    if (metaioctl(MD_IOC_MAX_SETS, &n, &e2, "sets") != -1 || !is_sys_error(e2, EACCES, ADMSPECIAL)) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(OpenAdmin, RejectsAnotherDriverVersion) {
  // An injected fault stays until clear_faults removes it, so both the open and the later request
  // below meet the wrong version.
  ASSERT_EQ(mddrv::inject_fault(version_answer(0x40002)), 0);
  md_error_t e = mdnullerror;
  EXPECT_EQ(open_admin(&e), -1);
  EXPECT_EQ(e.errclass, MDEC_VOID);
  EXPECT_EQ(mderrnum(&e), MDE_DRIVER_VERSION);
  EXPECT_EQ(str(e.host), "mynode");
  EXPECT_NE(std::string(mde_sperror(&e, "%s", "probe")).find("driver version mismatch"), std::string::npos);
  mdclrerror(&e);
  // Every request keeps failing: the mismatched descriptor is not kept.
  md_i_max_units_t n = 0;
  // metaioctl opens the admin device itself when no descriptor is held, so it repeats the version
  // check and reports the same error.
  EXPECT_EQ(metaioctl(MD_IOC_MAX_UNITS, &n, &e, "units"), -1);
  EXPECT_EQ(mderrnum(&e), MDE_DRIVER_VERSION);
  mdclrerror(&e);
  // Once the driver answers the right version, the same process gets in.
  ASSERT_EQ(mddrv::clear_faults(MD_IOC_VERSION), 0);
  EXPECT_GE(open_admin(&e), 0);
  EXPECT_TRUE(mdisok(&e));
}

TEST(OpenAdmin, ARefusedVersionRequestIsNamedAfterTheDevice) {
  // The version request is sent by open_admin itself, with no caller's name to use, so the error
  // must carry the device path.
  ASSERT_EQ(mddrv::inject_fault(refusal(MD_IOC_VERSION, EPERM)), 0);
  md_error_t e = mdnullerror;
  EXPECT_EQ(open_admin(&e), -1);
  EXPECT_TRUE(is_sys_error(e, EPERM, ADMSPECIAL)) << mde_sperror(&e, "%s", "open_admin");
  mdclrerror(&e);
}

TEST(OpenAdmin, AReopenChecksTheVersionAgain) {
  md_error_t e = mdnullerror;
  ASSERT_GE(open_admin(&e), 0);
  // The fault has to come after the first open: it shows that a held descriptor is not checked
  // again, while the open after close_admin is.
  ASSERT_EQ(mddrv::inject_fault(version_answer(0x50000)), 0);
  md_i_max_units_t n = 0;
  EXPECT_EQ(metaioctl(MD_IOC_MAX_UNITS, &n, &e, "units"), 0);  // the open descriptor stays in use
  ASSERT_EQ(close_admin(&e), 0);
  EXPECT_EQ(open_admin(&e), -1);
  EXPECT_EQ(mderrnum(&e), MDE_DRIVER_VERSION);
  mdclrerror(&e);
}

// Error records the driver fills in are named by the library's naming rule.
struct DriverErrorCase {
  const char* what;
  unsigned long cmd;
  const char* module;  // module-framed request when set, else record-framed
  // Serves as both input and expectation: the test injects it and then compares class, number and
  // arm words with what comes back.
  mddrv::Fault fault;
  const char* name;           // name given to metaioctl
  const char* expected_name;  // nullptr: none
};

void PrintTo(const DriverErrorCase& c, std::ostream* os) { *os << c.what; }

class DriverErrorRecord : public ::testing::TestWithParam<DriverErrorCase> {};

// Sends one request with an injected error record and checks that the library keeps the driver's
// numbers, adds the host, and names the error either by the caller's name or by one derived from
// the arm words.
TEST_P(DriverErrorRecord, IsReturnedNamedAndWithItsArm) {
  const DriverErrorCase& c = GetParam();
  ASSERT_EQ(mddrv::inject_fault(c.fault), 0);
  md_i_mhdr_t mblk = module_block(c.module ? c.module : "");
  md_i_rhdr_t rblk = {mdnullerror};
  // The driver expects a different header for each framing, and the record pointer must lie in the
  // same block that is sent.
  void* data = c.module ? static_cast<void*>(&mblk) : static_cast<void*>(&rblk);
  md_error_t* ep = c.module ? &mblk.mde : &rblk.mde;
  ASSERT_EQ(metaioctl(static_cast<int>(c.cmd), data, ep, c.name), -1);
  EXPECT_EQ(static_cast<uint32_t>(ep->errclass), c.fault.errclass);
  EXPECT_EQ(static_cast<uint32_t>(mderrnum(ep)), c.fault.errnum);
  EXPECT_EQ(str(ep->host), "mynode");
  EXPECT_EQ(str(ep->name), str(c.expected_name));
  EXPECT_EQ(ep->extra, nullptr);
  // Only classes with arm words to compare are listed. A hot spare pool error falls to the
  // default, and its arm shows only in the derived name.
  switch (ep->errclass) {
    case MDEC_MD: EXPECT_EQ(ep->info.md_error.mnum, c.fault.arm[0]); break;
    case MDEC_COMP:
      EXPECT_EQ(ep->info.comp_error.comp.mnum, c.fault.arm[0]);
      EXPECT_EQ(ep->info.comp_error.comp.dev, c.fault.arm[1]);
      break;
    case MDEC_MDDB:
      EXPECT_EQ(ep->info.mddb_error.mnum, c.fault.arm[0]);
      EXPECT_EQ(ep->info.mddb_error.setno, c.fault.arm[1]);
      EXPECT_EQ(ep->info.mddb_error.size, c.fault.arm[2]);
      break;
    case MDEC_USE: EXPECT_EQ(str(ep->info.use_error.where), "unknown"); break;
    case MDEC_DS: EXPECT_EQ(ep->info.ds_error.setno, c.fault.arm[0]); break;
    default: break;
  }
  mdclrerror(ep);
}

// Set 1, unit 10, which is the number 8202; names derived from it read "1/d10". The disk below is
// major 32, minor 5 and reads "32.5".
const uint32_t kD10 = MD_MKMIN(1, 10);
const uint32_t kDisk = MD_MAKEDEV(32, 5);

// Expected names follow from the arm words. For example, (2u << 26) | 7u is pool 7 of set 2 and
// gives "2/hsp007", and all-ones for both unit and set gives no name. A set the library cannot
// name appears as "setno 3". A name given by the caller replaces the derived one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverErrorRecord,
    ::testing::Values(
        DriverErrorCase{"unit_named_by_number", MD_IOC_GET_NAME, nullptr,
                        error_record(MD_IOC_GET_NAME, MDEC_MD, MDE_MD_NOT_SETUP, kD10), nullptr, "1/d10"},
        DriverErrorCase{"caller_name_wins", MD_IOC_GET_NAME, nullptr,
                        error_record(MD_IOC_GET_NAME, MDEC_MD, MDE_MD_NOT_SETUP, kD10), "d10", "d10"},
        DriverErrorCase{"component_in_module_block", MD_IOC_GET_UNIT, MD_STRIPE,
                        error_record(MD_IOC_GET_UNIT, MDEC_COMP, MDE_COMP_NOT_FOUND, kD10, kDisk), nullptr,
                        "1/d10: 32.5"},
        DriverErrorCase{"replica_without_unit_or_set", MD_DB_GET_DEV, nullptr,
                        error_record(MD_DB_GET_DEV, MDEC_MDDB, MDE_DB_NO_RECORD, 0xffffffffu, 0xffffffffu, 9),
                        nullptr, nullptr},
        DriverErrorCase{"pool_of_a_module_request", MD_IOC_HS_GET, MD_HOTSPARES,
                        error_record(MD_IOC_HS_GET, MDEC_HSP, MDE_HSP_BAD, (2u << 26) | 7u), nullptr, "2/hsp007"},
        DriverErrorCase{"use_without_where", MD_IOC_GET_DEVS, MD_MIRROR,
                        error_record(MD_IOC_GET_DEVS, MDEC_USE, MDE_USE_MOUNTED, kDisk), nullptr, "32.5"},
        DriverErrorCase{"diskset_of_unknown_set", MD_IOC_GET_MED_TABLE, nullptr,
                        error_record(MD_IOC_GET_MED_TABLE, MDEC_DS, MDE_DS_NOT_OWNER, 3), nullptr, "setno 3"},
        DriverErrorCase{"class_without_constructor", MD_IOC_IS_OPEN, nullptr,
                        error_record(MD_IOC_IS_OPEN, 12, 7), "d10", "d10"}),
    [](const ::testing::TestParamInfo<DriverErrorCase>& info) { return std::string(info.param.what); });

TEST(MetaIoctl, ARefusalIsASystemErrorWithTheCallersName) {
  ASSERT_EQ(mddrv::inject_fault(refusal(MD_IOC_GET_NAME, EIO)), 0);
  md_i_rhdr_t blk = {mdnullerror};
  EXPECT_EQ(metaioctl(MD_IOC_GET_NAME, &blk, &blk.mde, "d10"), -1);
  EXPECT_TRUE(is_sys_error(blk.mde, EIO, "d10")) << mde_sperror(&blk.mde, "%s", "get name");
  // The message is built as host, error name, formatted text, then the system's error text and a
  // newline.
  EXPECT_EQ(std::string(mde_sperror(&blk.mde, "%s", "probe")),
            std::string("mynode: d10: probe: ") + std::strerror(EIO) + "\n");
  mdclrerror(&blk.mde);
}

TEST(MetaIoctl, ClearsTheRecordBeforeSending) {
  md_error_t e = mdnullerror;
  // Plants an old error first: if metaioctl left it in place, a request that succeeds would still
  // look failed to a caller checking the record.
  mderror(&e, MDE_TEST_ERROR, "left over");
  md_i_version_t v = 0;
  EXPECT_EQ(metaioctl(MD_IOC_VERSION, &v, &e, "version"), 0);
  EXPECT_TRUE(mdisok(&e));
  EXPECT_EQ(e.name, nullptr);
  EXPECT_EQ(v, static_cast<md_i_version_t>(MD_IOCTL_VERSION));
}

TEST(MetaIoctl, RequestsTheDriverCannotCarryOut) {
  // A data tag of a set that has no database here, a code it does not
  // know, a module name without its terminator, a module-specific code sent
  // to another module, and no block at all.
  ASSERT_EQ(mddrv::inject_fault(error_record(MD_IOC_HS_GET, MDEC_HSP, MDE_HSP_BAD, 1)), 0);
  mddb_dtag_req_t tag = {};
  tag.setno = 1;
  md_error_t te = mdnullerror;
  EXPECT_EQ(metaioctl(MD_DB_NEXT_TAG, &tag, &te, "a"), -1);
  EXPECT_TRUE(is_sys_error(te, ENOENT, "a"));
  md_i_rhdr_t rblk = {mdnullerror};
  EXPECT_EQ(metaioctl(0x5700, &rblk, &rblk.mde, "b"), -1);
  EXPECT_TRUE(is_sys_error(rblk.mde, ENOTTY, "b"));

  md_i_mhdr_t mblk = module_block("");
  // Fills the module name to its last byte, leaving no terminator, which must give EINVAL.
  std::memset(mblk.md_driver.md_driver, 'x', sizeof mblk.md_driver.md_driver);
  EXPECT_EQ(metaioctl(MD_IOC_GET_UNIT, &mblk, &mblk.mde, "c"), -1);
  EXPECT_TRUE(is_sys_error(mblk.mde, EINVAL, "c"));

  // The fault injected at the top covers this code, yet the mirror module gets ENOTTY. The module
  // is thus checked before the fault applies, and only the request to the hot spare module below
  // meets the injected record.
  md_i_mhdr_t other = module_block(MD_MIRROR);
  EXPECT_EQ(metaioctl(MD_IOC_HS_GET, &other, &other.mde, "d"), -1);
  EXPECT_TRUE(is_sys_error(other.mde, ENOTTY, "d"));
  md_i_mhdr_t owner = module_block(MD_HOTSPARES);
  EXPECT_EQ(metaioctl(MD_IOC_HS_GET, &owner, &owner.mde, "e"), -1);
  EXPECT_EQ(owner.mde.errclass, MDEC_HSP);

  md_error_t e = mdnullerror;
  // The error record is separate here, since there is no block to hold one.
  EXPECT_EQ(metaioctl(MD_IOC_MAX_SETS, nullptr, &e, "f"), -1);
  EXPECT_TRUE(is_sys_error(e, EFAULT, "f"));
  for (md_error_t* ep : {&te, &rblk.mde, &mblk.mde, &other.mde, &owner.mde, &e}) mdclrerror(ep);
}

TEST(MetaIoctl, CountsTheRequestsThatMayChangeTheDriver) {
  // Refused requests count as well: a refusal may come after a change.
  ASSERT_EQ(mddrv::inject_fault(refusal(MD_IOC_ADD_NAME, EIO)), 0);
  ASSERT_EQ(mddrv::inject_fault(refusal(MD_IOC_GET_NAME, EIO)), 0);
  struct Case {
    const char* what;
    int cmd;
    const char* module;  // of a module-framed block; none for [R] and [V]
    // How far meta_driver_changes must move for this one request. The kind of request decides, not
    // its outcome: the refused name read counts 0 and the refused name add counts 1. The pool read
    // counts 0 for its own module but 1 for another.
    uint64_t counted;
  } cases[] = {
      {"version", MD_IOC_VERSION, nullptr, 0},
      {"refused name read", MD_IOC_GET_NAME, nullptr, 0},
      {"next unit", MD_IOC_NEXT_UNIT, MD_SP, 0},
      {"unit listing", MD_IOC_LIST_UNITS, MD_SP, 0},
      {"pool read", MD_IOC_HS_GET, MD_HOTSPARES, 0},
      {"the pool read's code to another module", MD_IOC_HS_GET, MD_MIRROR, 1},
      {"soft-partition status", MD_IOC_SP_SET_STATUS, MD_SP, 1},
      {"refused name add", MD_IOC_ADD_NAME, nullptr, 1},
      {"clear", MD_IOC_CLEAR_UNIT, MD_STRIPE, 1},
  };
  for (const Case& c : cases) {
    // The counter runs on through the whole process, so only the difference across one request can
    // be checked.
    uint64_t before = meta_driver_changes();
    // Zeroed room behind the headers for each request's own fields.
    struct {
      // The header must stay the first member, because the address of the whole struct is what the
      // driver takes as the block.
      md_i_mhdr_t hdr;
      unsigned char fields[256];
    } mblk = {module_block(c.module != nullptr ? c.module : ""), {}};
    struct {
      md_i_rhdr_t hdr;
      unsigned char fields[256];
    } rblk = {{mdnullerror}, {}};
    md_i_version_t v = 0;
    md_error_t e = mdnullerror;
    // The version request takes a bare integer and a separate record; the other two branches send
    // a framed block with the record inside it. Results are ignored, as only the counter matters
    // here.
    if (c.cmd == MD_IOC_VERSION)
      metaioctl(c.cmd, &v, &e, c.what);
    else if (c.module != nullptr)
      metaioctl(c.cmd, &mblk, &mblk.hdr.mde, c.what);
    else
      metaioctl(c.cmd, &rblk, &rblk.hdr.mde, c.what);
    EXPECT_EQ(meta_driver_changes() - before, c.counted) << c.what;
    for (md_error_t* ep : {&e, &mblk.hdr.mde, &rblk.hdr.mde}) mdclrerror(ep);
  }
  // No block to tell the module by: counted, and not read.
  uint64_t before = meta_driver_changes();
  md_error_t e = mdnullerror;
  EXPECT_EQ(metaioctl(MD_IOC_HS_GET, nullptr, &e, "none"), -1);
  EXPECT_EQ(meta_driver_changes() - before, 1u);
  mdclrerror(&e);
}

TEST(MdDrv, OtherDescriptorsGetTheRealIoctl) {
  int fd = mddrv_open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  md_i_version_t v = 0;
  EXPECT_EQ(mddrv_ioctl(fd, MD_IOC_VERSION, &v), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(mddrv_close(fd), 0);
  // A driver special file opens only through the stand-in; a plain file of
  // another driver's major keeps the kernel's answer.
  ASSERT_EQ(mknod("/dev/other", S_IFCHR | 0600, makedev(240, 0)), 0);
  // The node exists, but no driver serves its major, so the kernel's ENXIO must come through
  // unchanged.
  EXPECT_EQ(mddrv_open("/dev/other", O_RDWR), -1);
  EXPECT_EQ(errno, ENXIO);
}

// The driver's limits: read once per process when the answer is good, asked
// again after a failure.
struct LimitCase {
  const char* what;
  unsigned long cmd;
  // A pointer to member, so that one test body can set whichever limit the case is about.
  unsigned long mddrv::Limits::*field;
  unsigned long (*get)(md_error_t*);
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.what; }

class DriverLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DriverLimit, IsCachedOnceKnownAndAskedAgainAfterAFailure) {
  const LimitCase& c = GetParam();
  ASSERT_EQ(mddrv::inject_fault(refusal(c.cmd, EIO)), 0);
  md_error_t e = mdnullerror;
  // A failed read returns 0, and that 0 must not be cached, or the good answer asked for below
  // would never be seen.
  EXPECT_EQ(c.get(&e), 0u);
  EXPECT_TRUE(is_sys_error(e, EIO, ADMSPECIAL)) << mde_sperror(&e, "%s", c.what);
  mdclrerror(&e);
  ASSERT_EQ(mddrv::clear_faults(c.cmd), 0);

  mddrv::Limits limits;
  // Only the field under test is changed; the others keep the values a new Limits starts with.
  limits.*c.field = 2;
  ASSERT_EQ(mddrv::write_limits(limits), 0);
  EXPECT_EQ(c.get(&e), 2u);
  EXPECT_TRUE(mdisok(&e));
  limits.*c.field = 3;
  ASSERT_EQ(mddrv::write_limits(limits), 0);
  EXPECT_EQ(c.get(&e), 2u);  // the first good answer stays
  uint32_t now = 0;
  // Sending the request directly goes round the getter's cached value. It proves that the driver
  // really has 3, so the 2 above came from the cache.
  ASSERT_EQ(metaioctl(static_cast<int>(c.cmd), &now, &e, "limit"), 0);
  EXPECT_EQ(now, 3u);  // while the driver answers the new value
}

// The casts bring the getters to the one signature that LimitCase::get needs.
INSTANTIATE_TEST_SUITE_P(
    Limits, DriverLimit,
    ::testing::Values(
        LimitCase{"units", MD_IOC_MAX_UNITS, &mddrv::Limits::units,
                  [](md_error_t* ep) { return static_cast<unsigned long>(meta_get_nunits(ep)); }},
        LimitCase{"sets", MD_IOC_MAX_SETS, &mddrv::Limits::sets,
                  [](md_error_t* ep) { return static_cast<unsigned long>(get_max_sets(ep)); }},
        LimitCase{"meds", MD_IOC_MAX_MEDS, &mddrv::Limits::meds,
                  [](md_error_t* ep) { return static_cast<unsigned long>(get_max_meds(ep)); }}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.what); });

TEST(DriverLimit, DefaultsOfAFreshNode) {
  md_error_t e = mdnullerror;
  EXPECT_EQ(meta_get_nunits(&e), 128u);
  EXPECT_EQ(get_max_sets(&e), 4u);
  EXPECT_EQ(get_max_meds(&e), 3);
  EXPECT_TRUE(mdisok(&e));
}

}  // namespace
