// The record's fields: the naming rule, the constructors' arms, clearing,
// stealing and the context text.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <cctype>

#include <ostream>
#include <string>
#include <type_traits>

#include "meta_base.h"
#include "noderoot.h"

namespace {

// Names derived from this device print it as major, dot, minor: "32.5".
const dev_md_t kDev = MD_MAKEDEV(32, 5);

// Building a std::string from a null pointer is undefined, so a missing field gets a visible text
// that can be compared.
std::string str(const char *s) { return s != nullptr ? s : "<none>"; }

TEST(ErrorNames, SysErrnoZeroLeavesTheRecordClearButNamed) {
  md_error_t e = mdnullerror;
  EXPECT_EQ(mdsyserror(&e, 0, "file"), -1);
  EXPECT_TRUE(mdisok(&e));
  EXPECT_EQ(e.errclass, MDEC_VOID);
  EXPECT_EQ(str(e.host), "mynode");
  EXPECT_EQ(str(e.name), "file");
  mdclrerror(&e);
}

// A fake client handle whose last call failed with a chosen status.
enum clnt_stat fake_status;
// clnt_geterr goes through the handle's operations table, so this one function decides which
// status mdrpcerror finds. The other fields of err stay untouched.
void fake_geterr(CLIENT *, struct rpc_err *err) { err->re_status = fake_status; }

TEST(ErrorNames, RpcErrorHostIsTheRemoteHostOrThisNode) {
  // The table's type is taken from the pointer member, so it need not be named. Its other slots
  // stay null, and a call through one of them would crash the test.
  std::remove_pointer_t<decltype(CLIENT::cl_ops)> ops = {};
  ops.cl_geterr = fake_geterr;
  CLIENT clnt = {};
  clnt.cl_ops = &ops;
  fake_status = RPC_TIMEDOUT;

  md_error_t e = mdnullerror;
  // The text passed here lands in extra, not in name, which stays empty. That is why the printed
  // line goes from the host straight to the context.
  EXPECT_EQ(mdrpcerror(&e, &clnt, "hostb", "dgd add drives"), -1);
  EXPECT_TRUE(mdiserror(&e, MDEC_RPC, RPC_TIMEDOUT));
  EXPECT_EQ(str(e.host), "hostb");
  EXPECT_EQ(str(e.name), "<none>");
  EXPECT_EQ(str(e.extra), "dgd add drives");
  EXPECT_STREQ(mde_sperror(&e, nullptr), "hostb: dgd add drives: RPC: Timed out\n");

  // The record is still full from the first call. An empty host falls back to this node's name,
  // and the null context must replace the old one.
  mdrpcerror(&e, &clnt, "", nullptr);
  EXPECT_EQ(str(e.host), "mynode");
  EXPECT_EQ(str(e.name), "<none>");
  EXPECT_EQ(str(e.extra), "<none>");
  mdclrerror(&e);
}

struct NameCase {
  const char *what;
  void (*fill)(md_error_t *);
  const char *name;  // "<none>" for no name
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// raw bytes.
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.what; }

class DerivedNames : public ::testing::TestWithParam<NameCase> {
 protected:
  // Set 3 is put in the name cache for the cases that expect "blue". Set 9 is not cached, so its
  // case falls back to "setno 9".
  void SetUp() override { metafakesetname(3, "blue"); }
};

TEST_P(DerivedNames, FollowTheArm) {
  md_error_t e = mdnullerror;
  GetParam().fill(&e);
  EXPECT_EQ(str(e.name), GetParam().name) << GetParam().what;
  EXPECT_EQ(str(e.host), "mynode");
  mdclrerror(&e);
}

// A unit number holds the set above 8192 units: 8202 is 1 * 8192 + 10, so "1/d10", while 8191 is
// still set 0. A pool number holds the set from bit 26 up: (2 << 26) | 7 gives "2/hsp007", padded
// to at least three digits. Unit and pool names show the set's number even if its name is cached,
// so unit 1 of set 3 is "3/d1", not "blue/d1".
const NameCase kNameCases[] = {
    {"void", [](md_error_t *e) { mderror(e, MDE_NO_SET, ""); }, "<none>"},
    {"system", [](md_error_t *e) { mdsyserror(e, EIO, nullptr); }, "<none>"},
    {"device", [](md_error_t *e) { mddeverror(e, MDE_DEV_IS_META, kDev, nullptr); }, "32.5"},
    {"device -1", [](md_error_t *e) { mddeverror(e, MDE_DEV_IS_META, MD_NODEV, ""); },
     "unknown device"},
    {"use", [](md_error_t *e) { mduseerror(e, MDE_USE_MOUNTED, kDev, "/x", nullptr); }, "32.5"},
    {"unit 8202", [](md_error_t *e) { mdmderror(e, MDE_MD_OPEN, 8202, nullptr); }, "1/d10"},
    {"unit 8191 in the local set", [](md_error_t *e) { mdmderror(e, MDE_MD_OPEN, 8191, nullptr); },
     "0/d8191"},
    {"component: unit then device",
     [](md_error_t *e) { mdcomperror(e, MDE_COMP_OPEN, MD_MKMIN(3, 1), kDev, nullptr); },
     "3/d1: 32.5"},
    {"pool of set 2, number 7",
     [](md_error_t *e) { mdhsperror(e, MDE_HSP_BAD, (2u << 26) | 7u, nullptr); }, "2/hsp007"},
    {"pool number wider than three digits",
     [](md_error_t *e) { mdhsperror(e, MDE_HSP_BAD, 1234u, nullptr); }, "0/hsp1234"},
    {"spare: pool then device",
     [](md_error_t *e) { mdhserror(e, MDE_HS_IN_USE, (31u << 26) | 1u, MD_NODEV, nullptr); },
     "31/hsp001: unknown device"},
    {"replica by unit",
     [](md_error_t *e) { mdmddberror(e, MDE_DB_FULL, 8202, 3, 0, nullptr); }, "1/d10"},
    {"replica by set when unit is -1",
     [](md_error_t *e) { mdmddberror(e, MDE_DB_FULL, static_cast<minor_t>(-1), 3, 0, nullptr); },
     "blue"},
    {"replica without unit or set",
     [](md_error_t *e) {
       // With both unit and set at -1 there is nothing to derive a name from, so the name stays
       // null and no "setno" text is made.
       mdmddberror(e, MDE_DB_FULL, static_cast<minor_t>(-1), static_cast<set_t>(-1), 0, nullptr);
     },
     "<none>"},
    {"disk set unknown", [](md_error_t *e) { mddserror(e, MDE_DS_NOT_OWNER, 9, nullptr, nullptr, nullptr); },
     "setno 9"},
    {"disk set known", [](md_error_t *e) { mddserror(e, MDE_DS_NOT_OWNER, 3, nullptr, nullptr, nullptr); },
     "blue"},
    {"given name wins", [](md_error_t *e) { mdmderror(e, MDE_MD_OPEN, 8202, "d10"); }, "d10"},
};

INSTANTIATE_TEST_SUITE_P(Rule, DerivedNames, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase> &info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so other characters become underscores and the index is
                           // added: "device -1" turns into "device__1_3". The cast matters because
                           // isalnum is undefined for negative char values.
                           std::string id;
                           for (const char *p = info.param.what; *p != '\0'; p++)
                             id += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return id + "_" + std::to_string(info.index);
                         });

TEST(ErrorNames, UseWhereIsCopiedOrUnknown) {
  md_error_t e = mdnullerror;
  std::string where = "/export";
  // The caller's buffer is changed after the call. A record that kept the pointer would now read
  // "/Xxport".
  mduseerror(&e, MDE_USE_MOUNTED, kDev, where.c_str(), nullptr);
  where[1] = 'X';
  EXPECT_EQ(str(e.info.use_error.where), "/export");
  mduseerror(&e, MDE_USE_MOUNTED, kDev, nullptr, nullptr);
  EXPECT_EQ(str(e.info.use_error.where), "unknown");
  mdclrerror(&e);
}

TEST(ErrorRecord, ClearFreesAndZeroes) {
  md_error_t e = mdnullerror;
  mddserror(&e, MDE_DS_DRIVE_IN_USE, 3, "n", "d", "x");
  mderrorextra(&e, "ctx");
  mdclrerror(&e);
  const md_error_t zero = {};
  // The comparison covers the record's bytes, so a stale pointer or code left behind by the
  // clearing would show.
  EXPECT_EQ(memcmp(&e, &zero, sizeof e), 0);
  // A constructor on a filled record releases what it held (checked by the
  // leak checker of the sanitizer build) and replaces every field.
  mduseerror(&e, MDE_USE_REPEATED, kDev, "w", "old");
  // This fills a different arm from the one before. No name is given, so "old" must give way to
  // the derived one: pool 5 of set 0, then the device.
  mdhserror(&e, MDE_HS_CREATE, 5, kDev, nullptr);
  EXPECT_TRUE(mdiserror(&e, MDEC_HS, MDE_HS_CREATE));
  EXPECT_EQ(e.info.hs_error.hs.hsp, 5u);
  EXPECT_EQ(e.info.hs_error.hs.dev, kDev);
  EXPECT_EQ(str(e.name), "0/hsp005: 32.5");
  mdclrerror(&e);
}

TEST(ErrorRecord, StealMovesEverythingAndClearsTheSource) {
  md_error_t from = mdnullerror, to = mdnullerror;
  mddserror(&from, MDE_DS_HOST_IN_SET, 3, "hostb", "c0t0d0", nullptr);
  mderrorextra(&from, "dgd add hosts");
  // The target starts out filled, so the move also has to dispose of what it held.
  mderror(&to, MDE_SYNTAX_ERR, "old");
  // This is a shallow copy used for comparison. Equal bytes afterwards mean that the string
  // pointers themselves moved and were not duplicated. It owns nothing and must not be cleared,
  // since its strings now belong to the target.
  const md_error_t before = from;
  EXPECT_EQ(mdstealerror(&to, &from), -1);
  EXPECT_EQ(memcmp(&to, &before, sizeof to), 0);
  EXPECT_TRUE(mdisok(&from));
  EXPECT_EQ(from.host, nullptr);
  EXPECT_EQ(from.info.ds_error.node, nullptr);
  EXPECT_TRUE(mdiserror(&to, MDEC_DS, MDE_DS_HOST_IN_SET));
  mdclrerror(&to);
}

// A caller that wants no error text (the cluster plug-in's callbacks)
// gives no record: the constructors still return -1, and nothing is kept.
TEST(ErrorRecord, NullRecordIsAllowedWhereNoErrorIsWanted) {
  // Lambdas without captures convert to plain function pointers, so constructors with different
  // parameters can share one array and one loop.
  int (*const constructors[])() = {
      [] { return mderror(nullptr, MDE_NO_SET, "blue"); },
      [] { return mdsyserror(nullptr, ENOENT, "file"); },
      [] { return mdrpcerror(nullptr, nullptr, "peer", "dgd get set"); },
      [] { return mdrpccreateerror(nullptr, "peer", "dgd client create"); },
      [] { return mddeverror(nullptr, MDE_DEV_NOT_META, kDev, nullptr); },
      [] { return mduseerror(nullptr, MDE_USE_MOUNTED, kDev, "/mnt", nullptr); },
      [] { return mdmderror(nullptr, MDE_MD_NOT_SETUP, 10, nullptr); },
      [] { return mdcomperror(nullptr, MDE_COMP_NOT_FOUND, 10, kDev, nullptr); },
      [] { return mdhsperror(nullptr, MDE_HSP_BAD, 5, nullptr); },
      [] { return mdhserror(nullptr, MDE_HS_IN_USE, 5, kDev, nullptr); },
      [] { return mdmddberror(nullptr, MDE_DB_BAD_ARG, 10, 1, 0, nullptr); },
      [] { return mddserror(nullptr, MDE_DS_HOST_IN_SET, 1, "hostb", "c0t0d0", nullptr); },
  };
  for (auto make : constructors) EXPECT_EQ(make(), -1);
  mdclrerror(nullptr);
  EXPECT_EQ(mderrorextra(nullptr, "context"), nullptr);

  // An error moved to no record is dropped, its strings freed.
  md_error_t from = mdnullerror;
  mddserror(&from, MDE_DS_HOST_IN_SET, 3, "hostb", "c0t0d0", nullptr);
  // The source must be emptied even without a target, or its strings would still be held by a
  // record the caller believes was handed over.
  EXPECT_EQ(mdstealerror(nullptr, &from), -1);
  EXPECT_TRUE(mdisok(&from));
  EXPECT_EQ(from.host, nullptr);
  EXPECT_EQ(from.info.ds_error.node, nullptr);

  // The set name lookup the plug-in makes, found and not found.
  mdsetname_t *local = metasetname("", nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->setno, 0u);
  EXPECT_EQ(metasetname(nullptr, nullptr), nullptr);
  // The lookup of the local set filled the cache, and this empties it again.
  metaflushnames(0);
}

TEST(ErrorRecord, ExtraIsReplacedOrDropped) {
  md_error_t e = mdnullerror;
  mderror(&e, MDE_NO_SET, nullptr);
  // The record itself is returned, so the call can be nested in another. With a null record the
  // same rule gives null, as tested above.
  EXPECT_EQ(mderrorextra(&e, "first"), &e);
  mderrorextra(&e, "second");
  EXPECT_EQ(str(e.extra), "second");
  mderrorextra(&e, nullptr);
  EXPECT_EQ(e.extra, nullptr);
  mdclrerror(&e);
}

TEST(ErrorRecord, TestsCompareClassAndCode) {
  md_error_t e = mdnullerror;
  mdmddberror(&e, MDE_DB_BAD_ARG, static_cast<minor_t>(-1), 0, 0, nullptr);
  EXPECT_TRUE(mdiserror(&e, MDEC_MDDB, MDE_DB_BAD_ARG));
  // Code numbers are meaningful only within their class, so the same code under another class must
  // not match.
  EXPECT_FALSE(mdiserror(&e, MDEC_VOID, MDE_DB_BAD_ARG));
  EXPECT_FALSE(mdisok(&e));
  EXPECT_EQ(mderrnum(&e), 4);
  mdclrerror(&e);
}

TEST(ErrorNames, MynodeIsTheNodeName) {
  EXPECT_STREQ(mynode(), "mynode");
  // On char pointers EXPECT_EQ compares addresses, so both calls must return the same storage.
  EXPECT_EQ(mynode(), mynode());
}

// Makes every later uname call fail with EPERM (seccomp filter).
bool fail_uname() {
  // The filter loads the system call number and compares it with uname. A match moves on by 0
  // instructions, to the EPERM result; anything else skips 1 and reaches the one that allows the
  // call.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_uname, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without privileges the kernel accepts a filter only after no_new_privs is set, hence the
  // order. An installed filter cannot be removed, so call this only in a process that is about to
  // end.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(ErrorNames, FailedUnameIsReportedOnceAndLeavesTheNameEmpty) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The filter and the redirected standard error stay confined to this child. Its exit status
  // tells the failures apart: 2 when the filter was not installed, 3 when the name was not empty.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    myname = "prog";
    if (!fail_uname()) _exit(2);
    // The report asks for the node name again and gets the empty one.
    bool empty = mynode()[0] == '\0' && mynode()[0] == '\0';
    _exit(empty ? 0 : 3);
  }
  // The parent has to close its write end, or the loop below would never see end of file.
  close(fds[1]);
  std::string err;
  char buf[256];
  // Reading to the end before waiting keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(mdsim::wait_status(pid), 0);
  // A single report is expected although the child asks twice. The node name that would normally
  // follow "prog: " is empty and so is left out.
  EXPECT_EQ(err, "prog: uname: Operation not permitted\n\n");
}

}  // namespace
