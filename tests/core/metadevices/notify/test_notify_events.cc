// Events: putting into every queue, taking one or all, waiting, the
// translation between the driver's numbers and the library's, the type of a
// metadevice, and a queue that is full.
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "mddrv_ctl.h"
#include "notify_fixture.h"
#include "state.h"
#include "units_fixture.h"

namespace {

using namespace notifytest;

// Takes what the queue holds in one call and returns it as plain values in list order. An empty
// queue has to give a count of 0 here, not -EAGAIN as the single get does; a negative count fails
// the test with the text of ep. Passing EVFLG_WAIT in flags makes the call block until a first
// event arrives.
std::vector<md_ev_t> take_all(const char* qname, md_error_t* ep, uint32_t flags = 0) {
  md_evlist_t* list = nullptr;
  int n = meta_notify_getevlist(qname, flags, &list, ep);
  EXPECT_GE(n, 0) << text(ep);
  std::vector<md_ev_t> out;
  // Each record is copied out because the list is freed before the function returns.
  for (md_evlist_t* l = list; l != nullptr; l = l->next) out.push_back(*l->evp);
  EXPECT_EQ(static_cast<int>(out.size()), n);
  meta_notify_freeevlist(list);
  return out;
}

// Compares the records byte for byte, so the two user words count too; event() sets them to 0 when
// the caller gives none.
bool same(const md_ev_t& a, const md_ev_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Notify, EveryQueueGetsEveryEventInOrder) {
  ASSERT_EQ(meta_notify_createq("a", 0, &e_), 0) << text(&e_);
  ASSERT_EQ(meta_notify_createq("b", 0, &e_), 0) << text(&e_);
  // The all-ones object and user word would show a value being narrowed or altered on its way
  // through the driver.
  std::vector<md_ev_t> sent = {event(EVO_SET, 1, static_cast<uint32_t>(-1), EV_DELETE, 7, 8),
                               event(EVO_DRIVE, 0, 0x1234, EV_ADD, 0xffffffff, 0),
                               event(EVO_HOST, 3, 2, EV_REMOVE)};
  // The loop variable is a copy because the call takes a pointer to a writable record, and the
  // originals are compared again below.
  for (md_ev_t ev : sent) ASSERT_EQ(meta_notify_doputev(&ev, &e_), 0) << text(&e_);

  std::vector<md_ev_t> got = take_all("a", &e_);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(same(got[i], sent[i])) << i;
  EXPECT_TRUE(take_all("a", &e_).empty()) << "taken events are gone";
  EXPECT_TRUE(mdisok(&e_)) << text(&e_);

  // Queue a is already drained, so finding all three events here shows that each queue holds its
  // own copies and that a take from one leaves the other alone.
  for (const md_ev_t& want : sent) {
    md_ev_t ev = event(EVO_EMPTY, 0, 0, EV_NONE);
    ASSERT_EQ(meta_notify_getev("b", 0, &ev, &e_), 1) << text(&e_);
    EXPECT_TRUE(same(ev, want));
  }
  // The record starts with EV_DELETE so that the check for EV_NONE below proves the failed get
  // resets the code; starting from EV_NONE would prove nothing.
  md_ev_t none = event(EVO_SET, 5, 5, EV_DELETE, 1, 1);
  EXPECT_EQ(meta_notify_getev("b", 0, &none, &e_), -EAGAIN);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EAGAIN)) << text(&e_);
  EXPECT_EQ(name_of(e_), "b");
  EXPECT_EQ(none.ev_code, static_cast<uint32_t>(EV_NONE));
}

TEST_F(Notify, TakingFromAQueueThatIsNotThereFails) {
  md_ev_t ev = event(EVO_EMPTY, 0, 0, EV_NONE);
  EXPECT_EQ(meta_notify_getev("nosuch", 0, &ev, &e_), -ENOENT);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT)) << text(&e_);
  md_evlist_t* list = nullptr;
  // Waiting applies to a queue that exists but is empty; with no such queue the call fails at
  // once, even with EVFLG_WAIT.
  EXPECT_EQ(meta_notify_getevlist("nosuch", EVFLG_WAIT, &list, &e_), -ENOENT);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Notify, ObjectTypesAndEventCodesCrossTheDriverAsItsNumbers) {
  // One row follows an event through put, the driver's raw record and the take. EVO_SET with code
  // 16, for instance, is held as tag 5 and event 0x400, and comes back as EVO_SET and 16. In the
  // last three rows the translation loses the original numbers, so what is taken differs from what
  // was put.
  struct Case {
    uint32_t type, code;        // put
    uint32_t tag, drvcode;      // as the driver holds them
    uint32_t got_type, got_code;  // as taken again
  } cases[] = {
      {EVO_EMPTY, 2, 0, 0x1, EVO_EMPTY, 2},
      {6, 15, 2, 0xe, 6, 15},
      {EVO_SET, 16, 5, 0x400, EVO_SET, 16},
      {EVO_MEDIATOR, 32, 8, 0x410, EVO_MEDIATOR, 32},
      {EVO_UNSPECIFIED, 38, 9, 0x415, EVO_UNSPECIFIED, 38},
      {EVO_DRIVE, 46, 6, 0x41d, EVO_DRIVE, 46},
      {EVO_HOST, 48, 7, 0x100001, EVO_HOST, 48},
      {EVO_METADEV, 47, 1, 0x100000, EVO_METADEV, 47},
      // Types that are refinements of a metadevice, and numbers outside
      // the tables, go out as the driver's last tag and code 0.
      {EVO_MIRROR, 31, 9, 0x0, EVO_UNSPECIFIED, EV_NONE},
      {EVO_TRANS, 37, 9, 0x0, EVO_UNSPECIFIED, EV_NONE},
      {99, 0, 9, 0x0, EVO_UNSPECIFIED, EV_NONE},
  };
  ASSERT_EQ(meta_notify_createq("q", 0, &e_), 0) << text(&e_);
  for (const Case& c : cases) {
    md_ev_t ev = event(c.type, 4, 77, c.code);
    ASSERT_EQ(meta_notify_doputev(&ev, &e_), 0) << text(&e_);
    // Reading the driver's state does not take the event, so the get below still finds it. That
    // get empties the queue again, which is why events[0] belongs to the current row each time
    // round.
    auto queues = driver_queues();
    ASSERT_EQ(queues.size(), 1u);
    ASSERT_EQ(queues[0].events.size(), 1u);
    EXPECT_EQ(queues[0].events[0].tag, c.tag) << c.type;
    EXPECT_EQ(queues[0].events[0].event, c.drvcode) << c.code;
    md_ev_t got = event(EVO_EMPTY, 0, 0, EV_NONE);
    ASSERT_EQ(meta_notify_getev("q", 0, &got, &e_), 1) << text(&e_);
    EXPECT_EQ(got.obj_type, c.got_type) << c.type;
    EXPECT_EQ(got.ev_code, c.got_code) << c.code;
    // The object id is not translated, so it survives even in the rows whose type and code are
    // lost.
    EXPECT_EQ(got.obj_id, 77u);
  }
}

TEST_F(Notify, NumbersTheLibraryDoesNotKnowBecomeTheUnspecifiedTypeAndCode0) {
  {
    // The records are written straight into the driver's state, since the library's own
    // translation would not produce these numbers. The block ends the lock before the library is
    // called.
    mddrv::StateLock lock(true);
    ASSERT_EQ(lock.error(), 0);
    mddrv::Queue q;
    q.name = "q";
    // No creator is set, and a queue that is not permanent goes away with its creator; the flag
    // keeps this one until it is read.
    q.permanent = true;
    q.events.push_back(mddrv::QueuedEvent{EQ_TAG_LAST, 1, 2, 0x300, {0, 0}});
    // Tag 0 is known and only the code is not. Type and code are translated separately, so this
    // one keeps EVO_EMPTY while its code becomes 0.
    q.events.push_back(mddrv::QueuedEvent{0, 1, 2, EQ_EV_LAST, {0, 0}});
    ASSERT_EQ(mddrv::save_queues({q}), 0);
  }
  std::vector<md_ev_t> got = take_all("q", &e_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].obj_type, static_cast<uint32_t>(EVO_UNSPECIFIED));
  EXPECT_EQ(got[0].ev_code, 0u);
  EXPECT_EQ(got[1].obj_type, static_cast<uint32_t>(EVO_EMPTY));
  EXPECT_EQ(got[1].ev_code, 0u);
}

TEST_F(Notify, APutEventIsAProgramsEvent) {
  ASSERT_EQ(meta_notify_createq("q", 0, &e_), 0) << text(&e_);
  md_ev_t ev = event(EVO_SET, 1, 2, EV_DELETE, 5, 6);
  ASSERT_EQ(meta_notify_putev(&ev, &e_), 0) << text(&e_);
  // The code is overwritten in the caller's own record, so EV_DELETE is gone after the call and
  // the comparison at the end is against the changed record.
  EXPECT_EQ(ev.ev_code, static_cast<uint32_t>(EV_USER));
  EXPECT_EQ(driver_queues()[0].events.at(0).event, static_cast<uint32_t>(EQ_EV_USER));
  md_ev_t got = event(EVO_EMPTY, 0, 0, EV_NONE);
  ASSERT_EQ(meta_notify_getev("q", 0, &got, &e_), 1) << text(&e_);
  EXPECT_TRUE(same(got, ev));
}

TEST_F(Notify, AListIsPutInOrderUpToAnEventThatIsNotThere) {
  ASSERT_EQ(meta_notify_createq("q", 0, &e_), 0) << text(&e_);
  md_ev_t evs[3] = {event(EVO_SET, 1, 0, EV_ADD), event(EVO_SET, 2, 0, EV_ADD), event(EVO_SET, 3, 0, EV_ADD)};
  // The nodes are built back to front, as each one needs the address of its successor.
  md_evlist_t l3{nullptr, &evs[2]}, l2{&l3, &evs[1]}, l1{&l2, &evs[0]};
  EXPECT_EQ(meta_notify_putevlist(&l1, &e_), 3) << text(&e_);
  l2.evp = nullptr;
  // Events go out one by one, with no undo: the first is put before the missing second one stops
  // the call, and the third is never reached. With the three from the full pass that makes four,
  // in sets 1, 2, 3, 1.
  EXPECT_EQ(meta_notify_putevlist(&l1, &e_), -EINVAL);
  std::vector<md_ev_t> got = take_all("q", &e_);
  ASSERT_EQ(got.size(), 4u);
  std::vector<uint32_t> sets;
  for (const md_ev_t& ev : got) sets.push_back(ev.setno);
  EXPECT_EQ(sets, (std::vector<uint32_t>{1, 2, 3, 1}));
}

TEST_F(Notify, DriverRefusalsAreSystemErrorsAndSendevDropsThem) {
  ASSERT_EQ(meta_notify_createq("q", 0, &e_), 0) << text(&e_);
  mddrv::Fault f;
  // The fault stays in force until it is cleared, so it meets all the calls up to clear_faults.
  // Mind the signs: a refused put returns EIO, a refused create returns -EIO.
  f.cmd = MD_IOC_NOTIFY;
  f.value = EIO;
  ASSERT_EQ(mddrv::inject_fault(f), 0);
  md_ev_t ev = event(EVO_SET, 1, 0, EV_ADD);
  EXPECT_EQ(meta_notify_doputev(&ev, &e_), EIO);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EIO)) << text(&e_);
  md_evlist_t one{nullptr, &ev};
  EXPECT_EQ(meta_notify_putevlist(&one, &e_), EIO);
  EXPECT_EQ(meta_notify_createq("other", 0, &e_), -EIO);
  meta_notify_sendev(EVO_SET, 1, 0, EV_ADD);
  ASSERT_EQ(mddrv::clear_faults(0), 0);

  // None of the three refused puts, single, list or sendev, left an event behind.
  EXPECT_TRUE(take_all("q", &e_).empty());
  meta_notify_sendev(EVO_SET, 3, static_cast<uint32_t>(-1), EV_DELETE);
  std::vector<md_ev_t> got = take_all("q", &e_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(same(got[0], event(EVO_SET, 3, static_cast<uint32_t>(-1), EV_DELETE)));
}

TEST_F(Notify, AWaitingGetTakesTheEventAnotherProcessPutsLater) {
  ASSERT_EQ(meta_notify_createq("w", 0, &e_), 0) << text(&e_);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it runs neither the rest of this test nor the framework's
  // cleanup, and it reports into an error record of its own.
  if (pid == 0) {
    // The delay lets the parent start waiting first. Should the parent be slower, it finds the
    // event already queued and the results are the same.
    usleep(200 * 1000);
    md_error_t e = mdnullerror;
    md_ev_t ev = event(EVO_DRIVE, 2, 9, EV_REMOVE, 1, 2);
    _exit(meta_notify_doputev(&ev, &e) == 0 ? 0 : 1);
  }
  md_ev_t got = event(EVO_EMPTY, 0, 0, EV_NONE);
  EXPECT_EQ(meta_notify_getev("w", EVFLG_WAIT, &got, &e_), 1) << text(&e_);
  EXPECT_TRUE(same(got, event(EVO_DRIVE, 2, 9, EV_REMOVE, 1, 2)));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);

  // Taking all waits for the first only, then takes what is there.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    usleep(200 * 1000);
    md_error_t e = mdnullerror;
    md_ev_t ev = event(EVO_SET, 4, 0, EV_ADD);
    _exit(meta_notify_doputev(&ev, &e) == 0 ? 0 : 1);
  }
  std::vector<md_ev_t> all = take_all("w", &e_, EVFLG_WAIT);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].setno, 4u);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

// Does nothing, but has to be installed: the default action of SIGALRM would end the test process
// instead of interrupting the wait.
void on_alarm(int) {}

TEST_F(Notify, ASignalEndsAWait) {
  ASSERT_EQ(meta_notify_createq("w", 0, &e_), 0) << text(&e_);
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  // The interval stays zero, so the timer fires once.
  struct itimerval t {};
  t.it_value.tv_usec = 1000;  // likely before the first sleep: the signal must still end the wait
  ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
  md_ev_t got = event(EVO_EMPTY, 0, 0, EV_NONE);
  EXPECT_EQ(meta_notify_getev("w", EVFLG_WAIT, &got, &e_), -EINTR);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINTR)) << text(&e_);
  // The handler belongs to the whole process, so the default is put back for the tests that
  // follow.
  signal(SIGALRM, SIG_DFL);
}

TEST_F(Notify, AFullQueueLosesTheNewestEventsAndTheOthersStillGetThem) {
  ASSERT_EQ(meta_notify_createq("slow", 0, &e_), 0) << text(&e_);
  // The bound is inclusive, which puts one event more than the queue holds. That last put still
  // returns 0: the sender is not told of the loss.
  for (uint32_t i = 0; i <= mddrv::kMaxQueuedEvents; ++i) {
    md_ev_t ev = event(EVO_SET, 1, i, EV_ADD);
    ASSERT_EQ(meta_notify_doputev(&ev, &e_), 0) << i << text(&e_);
  }
  // Created only after the flood, so this queue has room and should hold nothing but the event
  // 999.
  ASSERT_EQ(meta_notify_createq("fast", 0, &e_), 0) << text(&e_);
  md_ev_t ev = event(EVO_SET, 1, 999, EV_ADD);
  ASSERT_EQ(meta_notify_doputev(&ev, &e_), 0) << text(&e_);

  std::vector<md_ev_t> slow = take_all("slow", &e_);
  ASSERT_EQ(slow.size(), mddrv::kMaxQueuedEvents);
  // Ids run from 0 to kMaxQueuedEvents - 1, so the oldest events were kept, and both the extra one
  // and 999 were dropped.
  for (uint32_t i = 0; i < slow.size(); ++i) ASSERT_EQ(slow[i].obj_id, i);
  std::vector<md_ev_t> fast = take_all("fast", &e_);
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(fast[0].obj_id, 999u);
}

TEST_F(Notify, DeletingAQueueDropsItsEvents) {
  ASSERT_EQ(meta_notify_createq("q", 0, &e_), 0) << text(&e_);
  meta_notify_sendev(EVO_SET, 1, 0, EV_ADD);
  ASSERT_EQ(meta_notify_deleteq("q", &e_), 0) << text(&e_);
  // EVFLG_EXISTERR would make this fail if the deletion had left the queue in place, so the empty
  // result below comes from a new queue.
  ASSERT_EQ(meta_notify_createq("q", EVFLG_EXISTERR, &e_), 0) << text(&e_);
  EXPECT_TRUE(take_all("q", &e_).empty());
}

// A separate fixture because these cases need a real unit; e_, err() and name() come from Units
// here, not from Notify.
class NotifyUnits : public unittest::Units {};

TEST_F(NotifyUnits, AMetadeviceEventNamesTheTypeOfTheUnit) {
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  mdname_t* np = name("d10");
  ASSERT_NE(np, nullptr) << err();
  ASSERT_EQ(meta_notify_createq("q", 0, &e_), 0) << err();
  // Only d10 exists, a stripe on one slice. Where the unit or its set cannot be found, the type
  // stays EVO_METADEV and the event is still delivered with its object number unchanged.
  struct Case {
    uint32_t setno, obj, type;
  } cases[] = {
      {0, np->dev, EVO_STRIPE},
      {0, metamakedev(MD_MKMIN(0, 11)), EVO_METADEV},  // no such unit
      {3, metamakedev(MD_MKMIN(3, 10)), EVO_METADEV},  // no such set
  };
  for (const Case& c : cases) {
    md_ev_t ev = event(EVO_METADEV, c.setno, c.obj, 2);
    ASSERT_EQ(meta_notify_doputev(&ev, &e_), 0) << err();
    md_ev_t got = event(EVO_EMPTY, 0, 0, EV_NONE);
    ASSERT_EQ(meta_notify_getev("q", 0, &got, &e_), 1) << err();
    EXPECT_EQ(got.obj_type, c.type) << c.obj;
    EXPECT_EQ(got.obj_id, c.obj);
    // A failed lookup of the unit must not show up as an error of the put or the get.
    EXPECT_TRUE(mdisok(&e_)) << err();
  }
}

}  // namespace
