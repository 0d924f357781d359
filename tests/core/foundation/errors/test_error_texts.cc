// The composed text of an error record: one case per class, code and
// argument pattern, checked against the exact text.
#include <errno.h>
#include <gtest/gtest.h>

#include <cctype>

#include <functional>
#include <ostream>
#include <string>

#include "meta_base.h"

namespace {

// The cases pass this device with a null name, so the text has to build one from the number: major
// 32 and minor 5 come out as "32.5".
const dev_md_t kDev = MD_MAKEDEV(32, 5);
// With a null name this prints as "1/d10", set number before unit number.
const minor_t kUnit = MD_MKMIN(1, 10);                // 8202: set 1, unit 10
// The set number sits above HSP_SET_SHIFT and the pool number below it. With a null name the text
// shows "2/hsp007", the pool padded to three digits.
const hsp_t kPool = (2u << HSP_SET_SHIFT) | 7u;       // set 2, pool 7
// All ones stands for an absent unit, because 0 is a real one: the "metadevice last code" case
// passes 0 and expects "0/d0". In a replica record a present unit names the error ahead of the
// set, so kUnit with set 1 gives "1/d10".
const minor_t kNoUnit = static_cast<minor_t>(-1);
// Zero cannot mean "no set", since it is a set number in its own right. When a replica record has
// neither unit nor set, the text goes straight from the host to the message.
const set_t kNoSet = static_cast<set_t>(-1);

// One row of the table: a description, a function that fills a cleared record, and the exact text
// expected from it, final newline included. A row needs no cleanup of its own, because the test
// body clears the record.
struct TextCase {
  const char *what;
  // A function and not a fixed record, so that a row can make several calls in order, as the last
  // two rows do.
  std::function<void(md_error_t *)> fill;
  const char *text;  // mde_sperror(ep, NULL)
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.what; }

class ErrorTexts : public ::testing::TestWithParam<TextCase> {
 protected:
  // Gives set 3 a name before each case runs. Records with set 3 and no name of their own
  // therefore print "blue", while set 7, which gets no name here, prints as "setno 7".
  void SetUp() override { metafakesetname(3, "blue"); }
};

// Runs once per table row. The record starts from mdnullerror, so a row that sets nothing must
// yield "no error" without a host in front.
TEST_P(ErrorTexts, ComposesExactly) {
  const TextCase &c = GetParam();
  md_error_t e = mdnullerror;
  c.fill(&e);
  // Compares the whole string, so a missing newline or a stray separator fails too. The
  // description is added to the message because the failing row is otherwise known only by its
  // test name.
  EXPECT_STREQ(mde_sperror(&e, nullptr), c.text) << c.what;
  mdclrerror(&e);
}

// The texts follow one order: host, extra, name, then the class text, joined by ": ". A null name
// is replaced by one made from the numbers in the record, or left out if there is none. The rows
// marked "beyond table" cast a number to the enum type and expect the class's "unknown ... code"
// text with that number in it, so adding a code to a class means moving its row to the next free
// number.
const TextCase kTextCases[] = {
    {"clear record", [](md_error_t *) {}, "no error\n"},
    {"errno 0 keeps the record clear", [](md_error_t *e) { mdsyserror(e, 0, "x"); },
     "mynode: x: no error\n"},
    {"void", [](md_error_t *e) { mderror(e, MDE_NO_SET, nullptr); }, "mynode: no such set\n"},
    {"void with name", [](md_error_t *e) { mderror(e, MDE_TOO_FEW_DBS, "d0"); },
     "mynode: d0: must have at least 2 databases (-f overrides)\n"},
    {"void last code", [](md_error_t *e) { mderror(e, MDE_BAD_WRITES, nullptr); },
     "mynode: simultaneous writes out of range\n"},
    {"void empty text: message in name",
     [](md_error_t *e) { mderror(e, MDE_MED_TEXT, "mediator says no"); },
     "mynode: mediator says no: \n"},
    {"void beyond table", [](md_error_t *e) { mderror(e, static_cast<md_void_errno_t>(33), nullptr); },
     "mynode: unknown void error code 33\n"},
    {"system", [](md_error_t *e) { mdsyserror(e, ENOENT, "/etc/lvm/mddb.cf"); },
     "mynode: /etc/lvm/mddb.cf: No such file or directory\n"},
    {"system number without text", [](md_error_t *e) { mdsyserror(e, 99999, nullptr); },
     "mynode: unknown errno 99999 out of range\n"},
    {"device named by number", [](md_error_t *e) { mddeverror(e, MDE_DEV_NOT_META, kDev, nullptr); },
     "mynode: 32.5: not a metadevice\n"},
    {"device -1", [](md_error_t *e) { mddeverror(e, MDE_DEV_SLICE7_ONLY, MD_NODEV, nullptr); },
     "mynode: unknown device: only slice 7 is usable for a diskset database replica\n"},
    {"device beyond table", [](md_error_t *e) { mddeverror(e, static_cast<md_dev_errno_t>(20), kDev, "c0"); },
     "mynode: c0: unknown dev error code 20\n"},
    {"use without where", [](md_error_t *e) { mduseerror(e, MDE_USE_MOUNTED, kDev, nullptr, nullptr); },
     "mynode: 32.5: is mounted on unknown\n"},
    {"use with where", [](md_error_t *e) { mduseerror(e, MDE_USE_OVERLAP, kDev, "d10", "c1t0d0s0"); },
     "mynode: c1t0d0s0: overlaps with device in d10\n"},
    {"use beyond table", [](md_error_t *e) { mduseerror(e, static_cast<md_use_errno_t>(0), kDev, "x", nullptr); },
     "mynode: 32.5: unknown dev error code 0\n"},
    {"metadevice", [](md_error_t *e) { mdmderror(e, MDE_MD_NOT_MIRROR, kUnit, nullptr); },
     "mynode: 1/d10: unit is not a mirror\n"},
    {"metadevice code 5", [](md_error_t *e) { mdmderror(e, MDE_MD_CODE5, kUnit, nullptr); },
     "mynode: 1/d10: unknown md error code 5\n"},
    {"metadevice last code", [](md_error_t *e) { mdmderror(e, MDE_MD_NO_SP, 0, nullptr); },
     "mynode: 0/d0: no soft partitions on this device\n"},
    {"metadevice beyond table", [](md_error_t *e) { mdmderror(e, static_cast<md_md_errno_t>(61), kUnit, nullptr); },
     "mynode: 1/d10: unknown md error code 61\n"},
    {"component", [](md_error_t *e) { mdcomperror(e, MDE_COMP_BAD_STATE, kUnit, kDev, nullptr); },
     "mynode: 1/d10: 32.5: component in invalid state to replace - Replace \"Maintenance\" "
     "components first\n"},
    {"component beyond table", [](md_error_t *e) { mdcomperror(e, static_cast<md_comp_errno_t>(7), kUnit, kDev, "x"); },
     "mynode: x: unknown comp error code 7\n"},
    {"pool", [](md_error_t *e) { mdhsperror(e, MDE_HSP_IN_USE, kPool, nullptr); },
     "mynode: 2/hsp007: hotspare pool in use\n"},
    {"pool beyond table", [](md_error_t *e) { mdhsperror(e, static_cast<md_hsp_errno_t>(8), kPool, nullptr); },
     "mynode: 2/hsp007: unknown hs error code 8\n"},
    {"spare", [](md_error_t *e) { mdhserror(e, MDE_HS_BUSY, kPool, kDev, nullptr); },
     "mynode: 2/hsp007: 32.5: add or replace failed, hot spare is already in use\n"},
    {"spare beyond table", [](md_error_t *e) { mdhserror(e, static_cast<md_hs_errno_t>(4), kPool, kDev, "s"); },
     "mynode: s: unknown hs error code 4\n"},
    {"replica count and maximum",
     [](md_error_t *e) { mdmddberror(e, MDE_DB_TOO_MANY, kNoUnit, kNoSet, 51, nullptr); },
     "mynode: 51 metadevice database replicas is too many; the maximum is 50\n"},
    {"replica size, named by unit",
     [](md_error_t *e) { mdmddberror(e, MDE_DB_TOO_SMALL, kUnit, 1, 16, nullptr); },
     "mynode: 1/d10: device size 16 is too small for metadevice database replica\n"},
    {"replica text with percent signs is not a format",
     [](md_error_t *e) { mdmddberror(e, MDE_DB_HALF_AVAIL, kNoUnit, kNoSet, 0, nullptr); },
     "mynode: 50% replicas & 50% mediator hosts available, user intervention required\n"},
    {"replica named by set", [](md_error_t *e) { mdmddberror(e, MDE_DB_STALE, kNoUnit, 3, 0, nullptr); },
     "mynode: blue: stale databases\n"},
    {"replica named by unknown set",
     [](md_error_t *e) { mdmddberror(e, MDE_DB_NO_MATCHING_TAG, kNoUnit, 7, 0, nullptr); },
     "mynode: setno 7: no tag records exist or no matching tag was found\n"},
    {"replica beyond table",
     [](md_error_t *e) { mdmddberror(e, static_cast<md_mddb_errno_t>(24), kNoUnit, kNoSet, 0, nullptr); },
     "mynode: unknown mddb error code 24\n"},
    {"disk set node", [](md_error_t *e) { mddserror(e, MDE_DS_DUP_HOST, 3, "hostb", nullptr, nullptr); },
     "mynode: blue: host hostb is specified more than once\n"},
    {"disk set node and setno",
     [](md_error_t *e) { mddserror(e, MDE_DS_SETNUM_TAKEN, 3, "hostb", nullptr, nullptr); },
     "mynode: blue: host hostb already has a set numbered 3\n"},
    {"disk set drive then node",
     [](md_error_t *e) { mddserror(e, MDE_DS_DRIVE_IN_SET, 3, "red", "c1t2d0", nullptr); },
     "mynode: blue: drive c1t2d0 is in set red\n"},
    {"disk set busy host is the drive field",
     [](md_error_t *e) { mddserror(e, MDE_DS_HOST_BUSY, 3, "n", "hostc", nullptr); },
     "mynode: blue: host hostc is modifying set - try later or restart rpc.dgd\n"},
    {"disk set node then drive",
     [](md_error_t *e) { mddserror(e, MDE_DS_NOT_ALIAS, 3, "alias1", "hostb", "med"); },
     "mynode: med: mediator alias \"alias1\" is not an alias for host \"hostb\"\n"},
    {"disk set mediator daemon",
     [](md_error_t *e) { mddserror(e, MDE_DS_MED_UNREACHABLE, 3, "hostm", nullptr, nullptr); },
     "mynode: blue: unable to contact rpc.mediatord on host \"hostm\"\n"},
    {"disk set two-line text",
     [](md_error_t *e) { mddserror(e, MDE_DS_ADMIN_HOST_DELETE, 3, "hosta", nullptr, nullptr); },
     "mynode: blue: administrator host hosta can't be deleted, other hosts still in set\n"
     "Delete other hosts first and try again\n"},
    {"disk set without arguments",
     [](md_error_t *e) { mddserror(e, MDE_DS_SETNAME_CHARS, kNoSet, nullptr, nullptr, nullptr); },
     "mynode: set name contains invalid characters\n"},
    {"disk set beyond table",
     [](md_error_t *e) { mddserror(e, static_cast<md_ds_errno_t>(39), 3, nullptr, nullptr, nullptr); },
     "mynode: blue: unknown diskset error code 39\n"},
    {"class 11", [](md_error_t *e) { e->errclass = static_cast<md_errclass_t>(11); },
     "unknown error class 11\n"},
    {"RPC creation failure",
     [](md_error_t *e) {
       // mdrpccreateerror has no status argument; the reason comes from rpc_createerr, the RPC
       // library's global, so it must be set before the call.
       rpc_createerr.cf_stat = RPC_PROGNOTREGISTERED;
       // The host passed here takes the place of "mynode" at the front of the text, since the
       // failure concerns the remote host.
       mdrpccreateerror(e, "hostb", "dgd get set");
     },
     "hostb: dgd get set: RPC: Program not registered\n"},
    {"extra between host and name",
     [](md_error_t *e) {
       // The record has to be filled before the extra is added to it. The extra then appears ahead
       // of the name, although it was supplied later.
       mdsyserror(e, EIO, "/dev/md/admin");
       mderrorextra(e, "MD_IOC_VERSION");
     },
     "mynode: MD_IOC_VERSION: /dev/md/admin: Input/output error\n"},
};

// Makes a separate test of each table row, so one wrong text does not hide the rows after it.
INSTANTIATE_TEST_SUITE_P(AllClasses, ErrorTexts, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase> &info) {
                           // googletest accepts only letters, digits and underscores in these
                           // names. Row 1, "errno 0 keeps the record clear", becomes
                           // "errno_0_keeps_the_record_clear_1".
                           std::string id;
                           // The cast in the loop body matters where char is signed: isalnum is
                           // undefined for negative values other than EOF.
                           for (const char *p = info.param.what; *p != '\0'; p++)
                             id += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           // The index keeps names distinct even if two descriptions differ only
                           // in punctuation. It also means that inserting a row renames the tests
                           // of the rows below it.
                           return id + "_" + std::to_string(info.index);
                         });

// The caller's format is expanded first, here to "locking set 3", and placed after the record's
// name and before the class text.
TEST(ErrorTextsCaller, CallerTextSitsBeforeTheClassText) {
  md_error_t e = mdnullerror;
  mdsyserror(&e, EACCES, "/etc/lvm/lock");
  EXPECT_STREQ(mde_sperror(&e, "%s %d", "locking set", 3),
               "mynode: /etc/lvm/lock: locking set 3: Permission denied\n");
  // An empty format must add neither text nor a spare ": ". Using the same record again also shows
  // that composing a text leaves the record unchanged.
  EXPECT_STREQ(mde_sperror(&e, ""), "mynode: /etc/lvm/lock: Permission denied\n");
  mdclrerror(&e);
}

// The text of one record is handed in as an argument while another is composed, so the second call
// must not overwrite the first text before it has read it.
TEST(ErrorTextsCaller, CallerArgumentMayBeAnEarlierText) {
  md_error_t a = mdnullerror, b = mdnullerror;
  mderror(&a, MDE_NO_SET, "red");
  mderror(&b, MDE_BAD_OPTION, nullptr);
  // Copied into a string at once, so that the later calls cannot change the expected value.
  std::string first = mde_sperror(&a, nullptr);
  first.pop_back();
  // The inner text keeps its own newline in the middle of the result: "mynode: mynode: red: no
  // such set\n: illegal option\n".
  EXPECT_EQ(std::string(mde_sperror(&b, "%s", mde_sperror(&a, nullptr))),
            "mynode: " + first + "\n: illegal option\n");
  mdclrerror(&a);
  mdclrerror(&b);
}

// Name, node, drive, extra and caller text are 3000 characters long here, so every part that
// varies is longer than the whole result may be.
TEST(ErrorTextsBounds, LongPartsAreCutInsideTheBuffers) {
  std::string longname(3000, 'n');
  md_error_t e = mdnullerror;
  mddserror(&e, MDE_DS_DRIVE_NOT_COMMON, kNoSet, longname.c_str(), longname.c_str(),
            longname.c_str());
  mderrorextra(&e, longname.c_str());
  std::string text = mde_sperror(&e, "%s", longname.c_str());
  // 1023 characters and the terminating NUL fill 1024 bytes. The newline must survive the cut, so
  // room for it has to be kept when the parts are joined.
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.back(), '\n');
  // The extra follows the host, so the cut text still begins with "mynode: " and the first
  // characters of the extra.
  EXPECT_EQ(text.rfind("mynode: nnn", 0), 0u);
  mdclrerror(&e);

  // A class text longer than its buffer is cut as well.
  mddserror(&e, MDE_DS_DRIVE_NOT_COMMON, kNoSet, longname.c_str(), "d", nullptr);
  // This time the long node is part of the class text, with no name, extra or caller text in front
  // of it.
  text = mde_sperror(&e, nullptr);
  // The start must be intact, with drive and node in their places. It also shows that clearing the
  // record removed the earlier extra.
  EXPECT_EQ(text.rfind("mynode: drive d is not common with host nnn", 0), 0u);
  // Only an upper bound, because the class text is cut by a limit of its own before the line is
  // put together.
  EXPECT_LT(text.size(), 1024u);
  EXPECT_EQ(text.back(), '\n');
  mdclrerror(&e);
}

}  // namespace
