// The set daemon client against the daemon stand-in on this host: the
// handle cache, the lenient calls, set names through the daemon, the set
// lock and the daemon's answers to bad requests.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dgd_host.h"
#include "dgd_prot.h"
#include "meta_base.h"
#include "userrec.h"

// The clock of this test program: the real time plus an offset the tests
// move, so that handle ages can be stepped without waiting.
static long clock_offset = 0;

// Defining this in the test program takes the place of the C library's function, so code linked
// here that reads the time through gettimeofday sees the shifted clock. With an offset of 21,
// tv_sec runs 21 seconds ahead. It reads CLOCK_REALTIME through clock_gettime because calling
// gettimeofday here would recurse. The second argument is ignored and the call always reports
// success.
extern "C" int gettimeofday(struct timeval* tv, void*) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec + clock_offset;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

namespace {

using dgdtest::text;

// Takes a snapshot of the client's handle table. The vector starts with room for 64 entries and is
// cut to the returned count, so an empty table gives an empty vector. When slots is given it
// receives the table's allocated size, which can exceed the number of entries: 11 entries sit in
// 20 slots.
std::vector<metarpc_cache_entry_t> cache(int* slots = nullptr) {
  std::vector<metarpc_cache_entry_t> out(64);
  int n = metarpc_cache_entries(out.data(), static_cast<int>(out.size()), slots);
  out.resize(static_cast<size_t>(n));
  return out;
}

class Client : public ::testing::Test {
 protected:
  // The helpers return an empty string on success and a message otherwise. A fatal failure here
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(host.start(), "");
    ASSERT_EQ(dgdtest::make_local_db(), "");
  }
  // The handle cache, the stored set key and the cached names belong to the process, not to the
  // fixture, so they are dropped here or the next test in this process would start with them. This
  // runs before the host member is destroyed.
  void TearDown() override {
    mdclrerror(&err);
    metarpccloseall();
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }
  // A failed ASSERT returns from this helper alone: the test is marked failed, but its body
  // carries on after the call.
  void daemon() { ASSERT_EQ(host.start_daemon(), ""); }
  // The daemon's address on the loopback, from the host's rpcbind.
  sockaddr_in daemon_addr() {
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // pmap_getport gives the port in host byte order, or 0 when the program is not registered. On
    // 0 the returned address has port 0 too, which callers check before they connect.
    u_short port = pmap_getport(&sin, MDRPC_PROG, MDRPC_VERS, IPPROTO_TCP);
    EXPECT_NE(port, 0);
    sin.sin_port = htons(port);
    return sin;
  }

  dgdtest::Host host;
  md_error_t err = mdnullerror;
};

TEST_F(Client, HandleIsReusedFor20SecondsAndThenMadeAgain) {
  daemon();
  CLIENT* first = metarpcopen("peer", 30, &err);
  ASSERT_NE(first, nullptr) << text(&err);
  auto entries = cache();
  ASSERT_EQ(entries.size(), 1u);
  struct timeval created = entries[0].created;
  clock_offset += 5;
  // The second argument differs from the first call's, yet the cached handle comes back: at an age
  // of about 5 seconds the entry is still good.
  EXPECT_EQ(metarpcopen("peer", 86400, &err), first);
  entries = cache();
  ASSERT_EQ(entries.size(), 1u);
  // An unchanged creation time shows that using a handle does not renew it. Its age counts from
  // when it was made, so the next step of 16 seconds takes it past the limit.
  EXPECT_EQ(entries[0].created.tv_sec, created.tv_sec);
  clock_offset += 16;  // 21 seconds after the handle was made
  CLIENT* again = metarpcopen("peer", 30, &err);
  ASSERT_NE(again, nullptr) << text(&err);
  entries = cache();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].clntp, again);
  // The creation time is the proof of a new handle. Comparing the pointer with the first one would
  // prove nothing, since a new handle may be allocated at the freed address. The check is "at
  // least" because real time passes as well.
  EXPECT_GE(entries[0].created.tv_sec, created.tv_sec + 21);
  EXPECT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
}

TEST_F(Client, FailedCreateLeavesOneEntryThatIsReused) {
  // rpcbind runs, the daemon's program is not registered.
  CLIENT* c = metarpcopen("peer", 30, &err);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(mdiserror(&err, MDEC_RPC, RPC_PROGNOTREGISTERED)) << text(&err);
  ASSERT_NE(err.extra, nullptr);
  EXPECT_STREQ(err.extra, "dgd client create");
  EXPECT_STREQ(err.host, "peer");
  // A second failure must use the entry left by the first one; the size check below would
  // otherwise see two.
  EXPECT_EQ(metarpcopen("peer", 30, &err), nullptr);
  auto entries = cache();
  ASSERT_EQ(entries.size(), 1u);
  // An entry without a handle keeps the host's place in the table but does not stop later
  // attempts: once the daemon is registered, the same entry receives the new handle.
  EXPECT_EQ(entries[0].clntp, nullptr);
  daemon();
  c = metarpcopen("peer", 30, &err);
  ASSERT_NE(c, nullptr) << text(&err);
  entries = cache();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].clntp, c);
}

// The daemon is started before the ports are taken, so it is registered and listening, and the
// failure comes from the client's own side of the connection.
TEST_F(Client, NoFreeReservedPortIsAnErrorOfItsOwn) {
  daemon();
  // Every reserved port the client could take is bound here.
  std::vector<int> held;
  for (int port = 600; port <= 1023; ++port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    // A bind can fail because something else already holds the port, which serves the test just as
    // well, so that descriptor is simply closed.
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      held.push_back(s);
    } else {
      close(s);
    }
  }
  // The loop tries 424 ports, 600 to 1023. More than 400 successes show that the process is
  // allowed to bind reserved ports; without that right nearly every bind would fail and the check
  // below would mean little.
  ASSERT_GT(held.size(), 400u);
  EXPECT_EQ(metarpcopen("peer", 30, &err), nullptr);
  EXPECT_TRUE(mdiserror(&err, MDEC_SYS, EADDRINUSE)) << text(&err);
  ASSERT_NE(err.extra, nullptr);
  EXPECT_STREQ(err.extra, "dgd client create: no reserved port is free");
  mdclrerror(&err);
  // Giving back a single port is enough for the next open to succeed, so the earlier error was not
  // remembered.
  close(held.back());
  held.pop_back();
  EXPECT_NE(metarpcopen("peer", 30, &err), nullptr) << text(&err);
  for (int s : held) close(s);
}

TEST_F(Client, TableGrowsByTenAndKeepsItsOrder) {
  daemon();
  std::vector<std::string> names;
  // Builds h1 to h11, one name more than the first ten slots hold. They all resolve to the
  // loopback, so a single daemon serves them while the cache keeps an entry for each name.
  for (int i = 1; i <= 11; ++i) names.push_back(std::to_string(i).insert(0, 1, 'h'));
  dgdtest::add_hosts_line("127.0.0.1", names);
  int slots = 0;
  for (int i = 0; i < 10; ++i) ASSERT_NE(metarpcopen(names[i].c_str(), 30, &err), nullptr) << text(&err);
  cache(&slots);
  EXPECT_EQ(slots, 10);
  ASSERT_NE(metarpcopen(names[10].c_str(), 30, &err), nullptr);
  auto entries = cache(&slots);
  // The eleventh host does not fit in ten slots, so the table grows from 10 to 20. Entries made
  // before the growth must still be in the order in which they were opened.
  EXPECT_EQ(slots, 20);
  ASSERT_EQ(entries.size(), 11u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].host, names[i]);
  metarpccloseall();
  EXPECT_TRUE(cache(&slots).empty());
  // Closing the handles gives up the table itself too, not just its entries.
  EXPECT_EQ(slots, 0);
}

TEST_F(Client, LenientCallsForgiveAHostThatIsDown) {
  daemon();
  ASSERT_EQ(dgdtest::create_set("blue", 1), "");
  dgdtest::add_hosts_line("10.255.255.1", {"downhost"});
  mdsetname_t* sp = metasetname("blue", &err);
  ASSERT_NE(sp, nullptr) << text(&err);

  // Locking, unlocking and the two flag updates report success with a clear error when the host
  // cannot be reached. Deleting a set does not: it returns -1 with the RPC error.
  EXPECT_EQ(clnt_lock_set("downhost", sp, &err), 0);
  EXPECT_TRUE(mdisok(&err));
  EXPECT_EQ(clnt_upd_dr_flags("downhost", sp, nullptr, DR_STATE_OK, &err), 0);
  EXPECT_EQ(clnt_upd_sr_flags("downhost", sp, SR_STATE_OK, &err), 0);
  EXPECT_EQ(clnt_unlock_set("downhost", cl_get_setkey(1, "blue"), &err), 0);
  EXPECT_TRUE(mdisok(&err));
  EXPECT_EQ(clnt_delset("downhost", sp, &err), -1);
  EXPECT_EQ(err.errclass, MDEC_RPC);
  // No handle could be made for this host, so the text names the creation of the client. In the
  // stopped-daemon case below it names the call instead.
  EXPECT_STREQ(err.extra, "dgd client create");

  // A host whose daemon stops while its handle is cached.
  ASSERT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
  // The answer's empty texts do not stay behind in a good record.
  EXPECT_EQ(err.host, nullptr);
  EXPECT_EQ(err.extra, nullptr);
  EXPECT_EQ(err.name, nullptr);
  host.stop_daemon();
  EXPECT_EQ(clnt_lock_set("peer", sp, &err), 0);
  EXPECT_EQ(clnt_delset("peer", sp, &err), -1);
  EXPECT_EQ(err.errclass, MDEC_RPC);
  EXPECT_STREQ(err.host, "peer");
  EXPECT_STREQ(err.extra, "dgd delete set");
  // This node's own daemon is not forgiven.
  EXPECT_EQ(clnt_lock_set(mynode(), sp, &err), -1);
  EXPECT_EQ(err.errclass, MDEC_RPC);
}

TEST_F(Client, SetNamesComeFromTheDaemon) {
  // The local set needs no daemon at all.
  mdsetname_t* local = metasetname("", &err);
  ASSERT_NE(local, nullptr) << text(&err);
  EXPECT_EQ(local->setno, 0u);
  EXPECT_TRUE(metaislocalset(local));
  EXPECT_EQ(metasetnosetname(0, &err), local);
  // The local set has no descriptor, so null is the expected answer here.
  EXPECT_EQ(metaget_setdesc(local, &err), nullptr);

  // Unregistered daemon: no set of any name.
  EXPECT_EQ(metasetname("blue", &err), nullptr);
  // A daemon that is not registered is reported as "no such set" and not as an RPC error. The
  // failure is not remembered either, since the same name is found below once the daemon runs and
  // the set exists.
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET)) << text(&err);
  EXPECT_STREQ(err.name, "setname \"blue\"");

  daemon();
  ASSERT_EQ(dgdtest::create_set("blue", 2), "");
  mdsetname_t* sp = metasetname("blue", &err);
  ASSERT_NE(sp, nullptr) << text(&err);
  EXPECT_EQ(sp->setno, 2u);
  EXPECT_EQ(sp->lockfd, -2);
  // Looking the set up again, by name or by number, gives the same object, so pointers to it can
  // be compared.
  EXPECT_EQ(metasetname("blue", &err), sp);
  EXPECT_EQ(metasetnosetname(2, &err), sp);
  EXPECT_EQ(metasetname("nope", &err), nullptr);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET));
  EXPECT_STREQ(err.name, "setname \"nope\"");
  EXPECT_EQ(metasetnosetname(3, &err), nullptr);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET));
  EXPECT_STREQ(err.name, "setno 3");

  md_set_desc* sd = metaget_setdesc(sp, &err);
  ASSERT_NE(sd, nullptr) << text(&err);
  EXPECT_EQ(sd->sd_setno, 2u);
  EXPECT_STREQ(sd->sd_nodes[0], mynode());
  EXPECT_EQ(sd->sd_flags, SR_STATE_OK);
  // The descriptor is kept with the set as well: a second request returns the same pointer, which
  // lets the ownership checks below read their result through sd.
  EXPECT_EQ(metaget_setdesc(sp, &err), sd);
  // This node stands in slot 0 of sd_nodes, so its side is 0.
  EXPECT_EQ(getmyside(sp, &err), 0u);
  // Null has two meanings here: failure, or a set without drives. The error record tells them
  // apart, so it is checked after each of these calls.
  EXPECT_EQ(metaget_drivedesc(sp, 0, &err), nullptr);
  EXPECT_TRUE(mdisok(&err)) << text(&err);
  EXPECT_EQ(metaget_drivedesc_fromnamelist(sp, nullptr, &err), nullptr);
  EXPECT_TRUE(mdisok(&err));
  EXPECT_EQ(metaget_setownership(sp, &err), 0) << text(&err);
  EXPECT_EQ(sd->sd_owned[0], 0);
  ASSERT_EQ(mddrv::set_taken(2, true), 0);
  EXPECT_EQ(metaget_setownership(sp, &err), 0) << text(&err);
  // Each metaget_setownership call asks again and writes into the existing descriptor: sd_owned[0]
  // goes from 0 to 1 after the driver marks set 2 as taken, without a new sd being fetched.
  EXPECT_EQ(sd->sd_owned[0], 1);

  // Unregistered again: a set the process has not seen yet is no set.
  host.stop_daemon();
  // The handle and the cached names must both go, or the lookup below could be answered from what
  // the process already knows.
  metarpccloseall();
  metaflushnames(0);
  EXPECT_EQ(metasetname("blue", &err), nullptr);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET)) << text(&err);
}

TEST_F(Client, GetsetByNameOrByNumber) {
  daemon();
  ASSERT_EQ(dgdtest::create_set("blue", 1), "");
  ASSERT_EQ(dgdtest::create_set("red", 2), "");
  md_set_record* sr = nullptr;
  // The name decides when both are given: "red" with number 1 returns set 2. The number is used
  // when the name is null, as in the next lookup, which finds "blue". The caller owns each
  // returned record and releases it with free_sr.
  ASSERT_EQ(clnt_getset(mynode(), "red", 1, &sr, &err), 0) << text(&err);
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->sr_setno, 2u);
  free_sr(sr);
  ASSERT_EQ(clnt_getset(mynode(), nullptr, 1, &sr, &err), 0) << text(&err);
  EXPECT_STREQ(sr->sr_setname, "blue");
  free_sr(sr);
  EXPECT_EQ(clnt_getset(mynode(), "green", 1, &sr, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET));
  // Starting at -1 shows that the call really writes its answer, since both 0 and 1 are valid
  // results.
  int busy = -1;
  EXPECT_EQ(clnt_setnumbusy(mynode(), 2, &busy, &err), 0);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(clnt_setnumbusy(mynode(), 3, &busy, &err), 0);
  EXPECT_EQ(busy, 0);
  char* name = nullptr;
  ASSERT_EQ(clnt_hostname("peer", &name, &err), 0);
  EXPECT_STREQ(name, mynode());
  // The returned name belongs to the caller.
  Free(name);
}

TEST_F(Client, UpdatingSetFlagsKeepsTheOtherBits) {
  daemon();
  ASSERT_EQ(dgdtest::create_set("blue", 1), "");
  mdsetname_t* sp = metasetname("blue", &err);
  ASSERT_NE(sp, nullptr);
  ASSERT_EQ(clnt_lock_set(mynode(), sp, &err), 0) << text(&err);
  ASSERT_EQ(clnt_upd_sr_flags(mynode(), sp, 0x80000011, &err), 0) << text(&err);
  // Drops the cached descriptor so that the next request builds it from the daemon's record, which
  // now holds the new flags.
  metaflushsetname(sp);
  md_set_desc* sd = metaget_setdesc(sp, &err);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->sd_flags, 0x80000011u);
  ASSERT_EQ(clnt_upd_sr_flags(mynode(), sp, 0x2, &err), 0) << text(&err);
  // There is no flush this time: the client has changed its cached descriptor in place. Of
  // 0x80000011, bit 0x10 stays while 0x80000000 and 0x1 go.
  EXPECT_EQ(sd->sd_flags, 0x10u);
  md_set_record* sr = nullptr;
  ASSERT_EQ(clnt_getset(mynode(), "blue", 0, &sr, &err), 0);
  // In the daemon's record the kept bit is joined by the new one: 0x10 | 0x2 = 0x12.
  EXPECT_EQ(sr->sr_flags, 0x12u);
  free_sr(sr);
  EXPECT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(sp->setno, sp->setname), &err), 0) << text(&err);
}

TEST_F(Client, SetLockKeys) {
  daemon();
  ASSERT_EQ(dgdtest::create_set("blue", 1), "");
  mdsetname_t* sp = metasetname("blue", &err);
  ASSERT_NE(sp, nullptr);
  mhd_mhiargs_t mhi = {1, {2, 3, 4}};
  // A change without the lock.
  EXPECT_EQ(clnt_stimeout(mynode(), sp, &mhi, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_DS, MDE_DS_SET_UNLOCKED)) << text(&err);

  md_setkey_t* key = cl_get_setkey(1, "blue");
  EXPECT_STREQ(key->sk_host, mynode());
  // Before the lock is taken the key already carries this host and the set, but its time is zero.
  EXPECT_EQ(key->sk_key.tv_sec, 0);
  ASSERT_EQ(clnt_lock_set(mynode(), sp, &err), 0) << text(&err);
  // Copied by value, because the client's stored key is dropped and replaced further down while
  // the daemon still expects this one.
  md_timeval32_t held = cl_get_setkey(1, "blue")->sk_key;
  // Or-ing both fields accepts a key in which one of them happens to be zero.
  EXPECT_NE(held.tv_sec | held.tv_usec, 0);
  ASSERT_EQ(clnt_stimeout(mynode(), sp, &mhi, &err), 0) << text(&err);
  mhd_mhiargs_t back = {};
  ASSERT_EQ(clnt_gtimeout(mynode(), sp, &back, &err), 0);
  EXPECT_EQ(back.mh_tk.max_ownership_delay, 4);

  // Another host, and a wrong key of this host.
  md_setkey_t other = {const_cast<char*>("elsewhere"), 1, const_cast<char*>("blue"), held};
  // The key's time is the right one here; the host name alone makes the daemon refuse.
  EXPECT_EQ(clnt_unlock_set(mynode(), &other, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_DS, MDE_DS_UNLOCK_KEY)) << text(&err);
  // Same host and set, but one second off, so the key's time alone is wrong.
  md_setkey_t wrong = {mynode(), 1, const_cast<char*>("blue"), {held.tv_sec + 1, 0}};
  cl_set_setkey(nullptr);
  cl_set_setkey(&wrong);
  EXPECT_EQ(clnt_stimeout(mynode(), sp, &mhi, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_DS, MDE_DS_LOCK_KEY)) << text(&err);
  // Taking the lock again with a key that differs from the held one is refused too, so the real
  // holder keeps it.
  EXPECT_EQ(clnt_lock_set(mynode(), sp, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_DS, MDE_DS_LOCK_KEY)) << text(&err);

  // The right key unlocks; a second unlock finds nothing to do.
  cl_set_setkey(nullptr);
  md_setkey_t right = {mynode(), 1, const_cast<char*>("blue"), held};
  EXPECT_EQ(clnt_unlock_set(mynode(), &right, &err), 0) << text(&err);
  // Unlocking a set that is not locked counts as success, so a caller may repeat an unlock.
  EXPECT_EQ(clnt_unlock_set(mynode(), &right, &err), 0) << text(&err);
}

TEST_F(Client, CreatingSetsOnTheDaemon) {
  daemon();
  ASSERT_EQ(dgdtest::create_set("blue", 1), "");
  // A set's name and its number must each be free: the first call repeats the name with a new
  // number, the second repeats the number with a new name.
  EXPECT_NE(dgdtest::create_set("blue", 2).find("already has set"), std::string::npos);
  EXPECT_NE(dgdtest::create_set("red", 1).find("already has a set numbered"), std::string::npos);
  int ok = -1;
  // Builds a set name in the client for a set the daemon does not have, which metasetname would
  // refuse.
  mdsetname_t* fresh = metafakesetname(3, "green");
  EXPECT_EQ(clnt_setnameok(mynode(), fresh, &ok, &err), 0);
  EXPECT_EQ(ok, 1);
  mdsetname_t* sp = metasetname("blue", &err);
  EXPECT_EQ(clnt_setnameok(mynode(), sp, &ok, &err), 0);
  // The call itself succeeds and the verdict is in ok: 0 means the name or number is taken, here
  // by "blue" itself.
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(clnt_ownset(mynode(), sp, &ok, &err), 0);
  EXPECT_EQ(ok, 0);
  mdsetname_t* ghost = metafakesetname(3, "ghost");
  // For an unknown set the question fails, where a set that exists but is not owned gives success
  // with ok at 0.
  EXPECT_EQ(clnt_ownset(mynode(), ghost, &ok, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET)) << text(&err);

  // Hosts: added to free sides, refused twice; deleting this host deletes
  // the set here.
  ASSERT_EQ(clnt_lock_set(mynode(), sp, &err), 0);
  char* hosts[] = {const_cast<char*>("n2"), const_cast<char*>("n3")};
  ASSERT_EQ(clnt_addhosts(mynode(), sp, 2, hosts, &err), 0) << text(&err);
  // The count of 1 sends just "n2" again, which is already in the set.
  EXPECT_EQ(clnt_addhosts(mynode(), sp, 1, hosts, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_DS, MDE_DS_HOST_IN_SET)) << text(&err);
  md_set_record* sr = nullptr;
  ASSERT_EQ(clnt_getset(mynode(), "blue", 0, &sr, &err), 0);
  EXPECT_STREQ(sr->sr_nodes[1], "n2");
  EXPECT_STREQ(sr->sr_nodes[2], "n3");
  // The two hosts went in with one request, and the refused repeat did not move the generation.
  EXPECT_EQ(sr->sr_genid, 3u);
  free_sr(sr);
  char* me[] = {mynode()};
  ASSERT_EQ(clnt_delhosts(mynode(), sp, 1, me, &err), 0) << text(&err);
  EXPECT_EQ(clnt_getset(mynode(), "blue", 0, &sr, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET));
  // The lock outlives the set it was taken for, so it still has to be released.
  EXPECT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(1, "blue"), &err), 0);
}

// A drive as the client describes it: its name and this host's side name.
struct Drive {
  // The members point at each other: dd at dn, and dn at side. A copied Drive would still point
  // into the original, so objects are made in place and not copied. The name strings are not
  // duplicated either and must outlive the object. Side 0 is where the one host of these sets
  // stands.
  explicit Drive(const char* cname, const char* slice) {
    std::memset(&dn, 0, sizeof dn);
    dn.cname = const_cast<char*>(cname);
    dn.side_names_key = MD_NOKEY;
    std::memset(&side, 0, sizeof side);
    side.sideno = 0;
    side.mnum = 7;
    side.dname = const_cast<char*>("simdisk");
    side.cname = const_cast<char*>(slice);
    dn.side_names = &side;
    std::memset(&dd, 0, sizeof dd);
    dd.dd_drive = &dn;
    dd.dd_flags = DR_STATE_ADDING;
  }
  mddrivename_t dn;
  mdsidenames_t side;
  md_drive_desc dd;
};

TEST_F(Client, DrivesOfASet) {
  daemon();
  ASSERT_EQ(dgdtest::create_set("blue", 1), "");
  mdsetname_t* sp = metasetname("blue", &err);
  ASSERT_NE(sp, nullptr);
  Drive a("c1t1d0", "/dev/dsk/c1t1d0s7"), b("c1t2d0", "/dev/dsk/c1t2d0s7");
  // Links the two so that one request carries both drives. Later steps cut or restore this link to
  // choose which drives a call covers.
  a.dd.dd_next = &b.dd;
  ASSERT_EQ(clnt_lock_set(mynode(), sp, &err), 0);
  // The last values are the drives' creation time and generation. They come back below as dr_ctime
  // 77 and, one generation on, dr_genid 5 + 1 = 6.
  ASSERT_EQ(clnt_adddrvs(mynode(), sp, &a.dd, {77, 88}, 5, &err), 0) << text(&err);
  // Passing b alone is enough to be refused, as it went in with a.
  EXPECT_EQ(clnt_adddrvs(mynode(), sp, &b.dd, {77, 88}, 5, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_DS, MDE_DS_DRIVE_IN_SET)) << text(&err);

  md_set_record* sr = nullptr;
  ASSERT_EQ(clnt_getset(mynode(), "blue", 0, &sr, &err), 0);
  ASSERT_NE(sr->sr_drivechain, nullptr);
  md_drive_record* first = sr->sr_drivechain;
  ASSERT_NE(first->dr_next, nullptr);
  EXPECT_EQ(first->dr_flags, DR_STATE_ADDING);
  EXPECT_EQ(first->dr_ctime.tv_sec, 77);
  // The drives were committed with the set, each one generation on.
  EXPECT_EQ(sr->sr_genid, 3u);
  EXPECT_EQ(first->dr_genid, 6u);
  // The stored records are linked by record id, beside the pointers of the copy in memory. Both
  // must describe the same chain: the set names the first drive's id, and that drive names the
  // next one's.
  EXPECT_EQ(sr->sr_driverec, first->dr_selfid);
  EXPECT_EQ(first->dr_nextrec, first->dr_next->dr_selfid);
  // The names went into this host's name space on the host's side.
  char* name = meta_getnmbykey(0, 1, first->dr_next->dr_key, &err);
  ASSERT_NE(name, nullptr) << text(&err);
  EXPECT_STREQ(name, "/dev/dsk/c1t2d0s7");
  Free(name);
  free_sr(sr);

  // With the link cut, the database count and size go to the first drive alone.
  a.dd.dd_next = nullptr;
  a.dd.dd_dbcnt = 2;
  a.dd.dd_dbsize = 1034;
  ASSERT_EQ(clnt_upd_dr_dbinfo(mynode(), sp, &a.dd, &err), 0) << text(&err);
  a.dd.dd_next = &b.dd;
  ASSERT_EQ(clnt_upd_dr_flags(mynode(), sp, &a.dd, DR_STATE_OK, &err), 0) << text(&err);
  // Starts at b, which has no successor, so a stays in the set.
  ASSERT_EQ(clnt_deldrvs(mynode(), sp, &b.dd, &err), 0) << text(&err);
  b.dd.dd_next = nullptr;
  EXPECT_EQ(clnt_deldrvs(mynode(), sp, &b.dd, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_DS, MDE_DS_DRIVE_NOT_IN_SET)) << text(&err);
  ASSERT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(1, "blue"), &err), 0);

  // What is left survives a restart of the daemon and its validation.
  host.stop_daemon();
  // The cached handle belongs to the stopped daemon, so it is dropped before the new one is
  // called.
  metarpccloseall();
  daemon();
  ASSERT_EQ(clnt_getset(mynode(), "blue", 0, &sr, &err), 0) << text(&err);
  ASSERT_NE(sr->sr_drivechain, nullptr);
  EXPECT_EQ(sr->sr_drivechain->dr_next, nullptr);
  EXPECT_EQ(sr->sr_drivechain->dr_flags, DR_STATE_OK);
  EXPECT_EQ(sr->sr_drivechain->dr_dbcnt, 2);
  EXPECT_EQ(sr->sr_drivechain->dr_dbsize, 1034);
  // The deleted drive was the successor, so the id link must end in 0 as the pointer does in null.
  EXPECT_EQ(sr->sr_drivechain->dr_nextrec, 0);
  // Three accepted changes, the database info, the flags and the delete, took the set from
  // generation 3 to 6. The refused second delete and the restart added nothing.
  EXPECT_EQ(sr->sr_genid, 6u);
  free_sr(sr);
}

// Requests that do not follow the protocol leave the daemon serving.
TEST_F(Client, DaemonSurvivesMalformedRequests) {
  daemon();
  struct sockaddr_in sin = daemon_addr();
  ASSERT_NE(sin.sin_port, 0);
  // Sends one hand-made record on a connection of its own, so a request that costs the connection
  // does not disturb the next one. The words begin with the RPC header: id, 0 for a call, RPC
  // version 2, program, version, procedure, then an empty credential and verifier.
  auto send_raw = [&](const std::vector<uint32_t>& words, bool last_fragment) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    std::vector<uint32_t> out;
    uint32_t len = static_cast<uint32_t>(words.size() * 4);
    // The record mark holds the length in its low 31 bits and "last fragment" in the top one. The
    // 16 words of the first request make 64 bytes, so its mark is 0x80000040.
    out.push_back(htonl(len | (last_fragment ? 0x80000000u : 0)));
    for (uint32_t w : words) out.push_back(htonl(w));
    (void)!write(s, out.data(), out.size() * 4);
    // Waits until the daemon answers or hangs up. Either is acceptable, so the result is ignored;
    // what counts is that it still serves afterwards.
    char buf[256];
    (void)!read(s, buf, sizeof buf);
    close(s);
  };
  // A call of "add drives" whose arguments end half-way.
  send_raw({1, 0, 2, MDRPC_PROG, MDRPC_VERS, MDRPC_ADDDRVS, 0, 0, 0, 0, 1, 0, 0, 0, 1, 4}, true);
  // A call of "create set" with garbage where the set is.
  send_raw({2, 0, 2, MDRPC_PROG, MDRPC_VERS, MDRPC_CREATESET, 0, 0, 0, 0, 0, 1, 0xffffffffu, 7}, true);
  // A record announcing more than the daemon reads.
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    // Length 2^31 - 1 with the last-fragment bit clear, and no data behind it.
    uint32_t mark = htonl(0x7fffffffu);
    (void)!write(s, &mark, sizeof mark);
    close(s);
  }
  // A procedure the program does not have.
  send_raw({3, 0, 2, MDRPC_PROG, MDRPC_VERS, 99, 0, 0, 0, 0}, true);
  EXPECT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
  // Well-formed requests without a set or with an unknown one.
  ASSERT_EQ(dgdtest::create_set("blue", 1), "");
  mdsetname_t* ghost = metafakesetname(2, "ghost");
  // The daemon grants the lock for a set it does not have. Holding it lets the delete below get
  // past the lock check and fail on the missing set.
  ASSERT_EQ(clnt_lock_set("peer", ghost, &err), 0) << text(&err);
  EXPECT_EQ(clnt_delset("peer", ghost, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_NO_SET)) << text(&err);
  mdsetname_t* nameless = metafakesetname(3, nullptr);
  EXPECT_EQ(clnt_delset("peer", nameless, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_SYS, EINVAL)) << text(&err);
  // "blue" is not locked here, yet the answer is EINVAL and not the "unlocked" error, so the
  // absent time-outs are noticed before the lock is looked at.
  EXPECT_EQ(clnt_stimeout("peer", metasetname("blue", &err), nullptr, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_SYS, EINVAL)) << text(&err);
  EXPECT_EQ(clnt_unlock_set("peer", cl_get_setkey(2, "ghost"), &err), 0) << text(&err);
  EXPECT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
}

// A drive name whose side-name list has its next-pointer first costs the
// sender four bytes per element: 60,000 of them fit in one request. The
// daemon refuses the request as undecodable and goes on serving.
TEST_F(Client, DaemonSurvivesARequestWithAVeryLongChain) {
  daemon();
  struct sockaddr_in sin = daemon_addr();
  ASSERT_NE(sin.sin_port, 0);

  std::vector<uint32_t> call = {7, 0, 2, MDRPC_PROG, MDRPC_VERS, MDRPC_DEVINFO, 0, 0, 0, 0};
  call.insert(call.end(), {0, 0, 1});  // no key, no set, a drive name
  call.insert(call.end(), {0, 0, 0, 0});  // names, type, error number
  call.insert(call.end(), 6 + 40, 0);     // geometry, controller information
  call.insert(call.end(), 2 + 16 * 5, 0);  // label
  call.push_back(0);                       // no slices
  call.push_back(1);                       // the side names ...
  // One word of value 1 announces each further element, and the data stops while another is still
  // promised, so the list cannot be decoded to its end.
  call.insert(call.end(), 60000, 1);       // ... each followed by one more
  // The call has 147 words before these 60,000, in all 60,147 * 4 = 240,588 bytes, below the
  // 262,144 allowed here.
  ASSERT_LT(call.size() * 4, 256u * 1024);

  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  std::vector<uint32_t> out;
  out.push_back(htonl(static_cast<uint32_t>(call.size() * 4) | 0x80000000u));
  for (uint32_t w : call) out.push_back(htonl(w));
  ASSERT_EQ(write(s, out.data(), out.size() * 4), static_cast<ssize_t>(out.size() * 4));
  // Bounds each read to 20 seconds, so a daemon that hangs fails the test instead of blocking it.
  struct timeval tv = {20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Seven words: record mark, id, message type, reply status, verifier flavor, verifier length and
  // accept status. That is why the checks below look at words 1 and 6.
  uint32_t reply[7] = {};
  ssize_t got = 0;
  // A stream may deliver the 28 bytes in pieces. End of connection, an error or the time-out
  // leaves the loop early, and got then falls short.
  while (got < static_cast<ssize_t>(sizeof reply)) {
    ssize_t n = read(s, reinterpret_cast<char*>(reply) + got, sizeof reply - got);
    if (n <= 0) break;
    got += n;
  }
  close(s);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof reply)) << "no answer: the daemon is gone";
  EXPECT_EQ(ntohl(reply[1]), 7u);                         // the call's id
  EXPECT_EQ(ntohl(reply[6]), static_cast<uint32_t>(GARBAGE_ARGS));
  EXPECT_EQ(clnt_nullproc("peer", &err), 0) << text(&err);
}

}  // namespace
