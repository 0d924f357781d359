// Event queues: creating, testing and deleting them, the names the library
// sends, queues whose creator died, and how many queues a node may have.
#include <cerrno>
#include <string>

#include "notify_fixture.h"
#include "state.h"
#include "userrec.h"

namespace {

using namespace notifytest;

TEST_F(Notify, CreateTestAndDeleteAQueue) {
  ASSERT_EQ(meta_notify_createq("q", 0, &e_), 0) << text(&e_);
  EXPECT_EQ(meta_notify_createq("q", 0, &e_), 0) << "an existing queue is fine without the flag";
  EXPECT_TRUE(mdisok(&e_)) << text(&e_);
  // The flag turns the quiet success above into an error. A create refused this way returns a
  // negative number, while the delete further down returns a positive ENOENT, so callers cannot
  // test both for the same sign.
  EXPECT_EQ(meta_notify_createq("q", EVFLG_EXISTERR, &e_), -EEXIST);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EEXIST)) << text(&e_);
  EXPECT_EQ(name_of(e_), "q");

  auto queues = driver_queues();
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0].name, "q");
  // The driver records the calling process as owner, which decides how long a queue that is not
  // permanent lives.
  EXPECT_EQ(queues[0].creator, static_cast<long>(getpid()));
  EXPECT_FALSE(queues[0].permanent);

  EXPECT_EQ(meta_notify_validq("q", &e_), 1);
  EXPECT_TRUE(mdisok(&e_)) << text(&e_);
  EXPECT_EQ(meta_notify_deleteq("q", &e_), 0) << text(&e_);
  EXPECT_TRUE(driver_queues().empty());
  EXPECT_EQ(meta_notify_deleteq("q", &e_), ENOENT);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT)) << text(&e_);
  EXPECT_EQ(name_of(e_), "q");

  // Testing a queue that is not there leaves one behind.
  EXPECT_EQ(meta_notify_validq("fresh", &e_), 0) << text(&e_);
  EXPECT_EQ(meta_notify_validq("fresh", &e_), 1) << text(&e_);

  ASSERT_EQ(meta_notify_createq("kept", EVFLG_PERMANENT, &e_), 0) << text(&e_);
  // Queues are listed in the order of creation: "fresh", left by the test above, is first and
  // "kept" second.
  queues = driver_queues();
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_TRUE(queues[1].permanent);
  // Queues are the driver's memory: a restart of the driver drops them all.
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_TRUE(driver_queues().empty());
}

TEST_F(Notify, NamesOf64CharactersAreRefusedBeforeTheDriverSeesThem) {
  // With the terminating null, 63 characters fill 64 bytes.
  const std::string longest(63, 'x'), too_long(64, 'x');
  ASSERT_EQ(meta_notify_createq(longest.c_str(), 0, &e_), 0) << text(&e_);
  ASSERT_EQ(driver_queues().size(), 1u);
  EXPECT_EQ(driver_queues()[0].name, longest);

  md_ev_t ev = event(EVO_EMPTY, 0, 0, EV_NONE);
  md_evlist_t* list = nullptr;
  // The five calls run while the table is built, in the order of its rows, and the loop only
  // compares their results. Create and delete return EINVAL, the two gets -EINVAL, and the test of
  // a queue returns 0, the same answer as for a name not in use.
  struct Case {
    const char* what;
    int rc, want;
  } cases[] = {
      {"create", meta_notify_createq(too_long.c_str(), 0, &e_), EINVAL},
      {"delete", meta_notify_deleteq(too_long.c_str(), &e_), EINVAL},
      {"test", meta_notify_validq(too_long.c_str(), &e_), 0},
      {"get", meta_notify_getev(too_long.c_str(), 0, &ev, &e_), -EINVAL},
      {"get all", meta_notify_getevlist(too_long.c_str(), 0, &list, &e_), -EINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  // These refusals leave the error record clear, so a caller learns of them from the return value
  // alone.
  EXPECT_TRUE(mdisok(&e_)) << text(&e_);
  EXPECT_EQ(list, nullptr);
  // Only the 63-character queue is there: testing an overlong name creates nothing, unlike testing
  // a name of valid length.
  EXPECT_EQ(driver_queues().size(), 1u);
}

TEST_F(Notify, MissingNamesAndRecordsAreParameterErrors) {
  EXPECT_EQ(meta_notify_createq("", 0, &e_), EINVAL);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL)) << text(&e_);
  EXPECT_EQ(name_of(e_), "null or zero-length queue name");
  EXPECT_EQ(meta_notify_createq(nullptr, 0, &e_), EINVAL);
  EXPECT_EQ(name_of(e_), "null or zero-length queue name");

  // Starts as a non-null pointer so that the null check below proves the call sets it even when it
  // fails.
  md_evlist_t* list = reinterpret_cast<md_evlist_t*>(&e_);  // must be overwritten
  EXPECT_EQ(meta_notify_getevlist("", 0, &list, &e_), -EINVAL);
  EXPECT_EQ(name_of(e_), "Null or zero-length queue name");
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(meta_notify_getevlist("q", 0, nullptr, &e_), -EINVAL);
  EXPECT_EQ(name_of(e_), "No event list pointer");

  // Cleared because the calls below are expected to return EINVAL or -EINVAL without touching the
  // record; the createq and getevlist failures above do fill it in.
  mdclrerror(&e_);
  md_ev_t ev = event(EVO_SET, 1, 2, EV_DELETE);
  EXPECT_EQ(meta_notify_deleteq("", &e_), EINVAL);
  EXPECT_EQ(meta_notify_getev("q", 0, nullptr, &e_), -EINVAL);
  EXPECT_EQ(meta_notify_getev("q", 0, &ev, nullptr), -EINVAL);
  EXPECT_EQ(meta_notify_doputev(nullptr, &e_), -EINVAL);
  EXPECT_EQ(meta_notify_doputev(&ev, nullptr), -EINVAL);
  EXPECT_EQ(meta_notify_putev(nullptr, &e_), -EINVAL);
  EXPECT_TRUE(mdisok(&e_)) << text(&e_);
  EXPECT_TRUE(driver_queues().empty());
}

TEST_F(Notify, ListingAndFlushingAreNotSupported) {
  char** names = nullptr;
  EXPECT_EQ(meta_notify_listq(&names, &e_), -EOPNOTSUPP);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EOPNOTSUPP)) << text(&e_);
  EXPECT_EQ(name_of(e_), "EOPNOTSUPP");
  EXPECT_EQ(names, nullptr);
  // Without this, the record left by listq would satisfy the check after flushq.
  mdclrerror(&e_);
  EXPECT_EQ(meta_notify_flushq("q", &e_), EOPNOTSUPP);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EOPNOTSUPP)) << text(&e_);
}

TEST_F(Notify, AQueueGoesWithItsCreatorUnlessItIsPermanent) {
  // The child returns 0 only if both creates and the put succeed. in_child waits for it to exit,
  // so the creator of both queues is dead by the next line.
  ASSERT_EQ(in_child([] {
              md_error_t e = mdnullerror;
              md_ev_t ev = event(EVO_SET, 2, 0, EV_ADD);
              return meta_notify_createq("theirs", 0, &e) == 0 && meta_notify_createq("kept", EVFLG_PERMANENT, &e) == 0 &&
                             meta_notify_doputev(&ev, &e) == 0
                         ? 0
                         : 1;
            }),
            0);
  // The child is gone, and so is its own queue with the event in it.
  EXPECT_EQ(meta_notify_deleteq("theirs", &e_), ENOENT) << text(&e_);
  md_ev_t got = event(EVO_EMPTY, 0, 0, EV_NONE);
  // The put reached both queues, and the permanent one still delivers the event after the sender
  // has died.
  EXPECT_EQ(meta_notify_getev("kept", 0, &got, &e_), 1) << text(&e_);
  EXPECT_EQ(got.setno, 2u);
  EXPECT_EQ(got.ev_code, static_cast<uint32_t>(EV_ADD));
  ASSERT_EQ(driver_queues().size(), 1u);

  // This process's queue serves other processes while it lives.
  ASSERT_EQ(meta_notify_createq("mine", 0, &e_), 0) << text(&e_);
  // The result 1 from validq means the child found the queue and did not create it. The child's
  // exit leaves "mine" alone, as its creator is the parent.
  EXPECT_EQ(in_child([] {
              md_error_t e = mdnullerror;
              md_ev_t ev = event(EVO_HOST, 1, 3, EV_REMOVE);
              return meta_notify_doputev(&ev, &e) == 0 && meta_notify_validq("mine", &e) == 1 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(meta_notify_getev("mine", 0, &got, &e_), 1) << text(&e_);
  EXPECT_EQ(got.obj_type, static_cast<uint32_t>(EVO_HOST));
}

TEST_F(Notify, AQueueOfAnEarlierProcessWithThisProcessIdIsGone) {
  {
    // Written straight into the driver's state, since a test cannot arrange for a process id to be
    // used twice.
    mddrv::StateLock lock(true);
    ASSERT_EQ(lock.error(), 0);
    mddrv::Queue stale;
    stale.name = "stale";
    stale.creator = static_cast<long>(getpid());
    // The creator's id matches a live process, so only the start time tells this queue from one
    // that the current process made.
    stale.started = 1;  // not when this process started
    stale.events.push_back(mddrv::QueuedEvent{5, 1, 0, 2, {0, 0}});
    ASSERT_EQ(mddrv::save_queues({stale}), 0);
  }
  // Loading the state does not drop stale queues; the get below does, and then reports the queue
  // as not there.
  ASSERT_EQ(driver_queues().size(), 1u);
  md_ev_t got = event(EVO_EMPTY, 0, 0, EV_NONE);
  EXPECT_EQ(meta_notify_getev("stale", 0, &got, &e_), -ENOENT);
  EXPECT_TRUE(driver_queues().empty());
}

TEST_F(Notify, ANodeHasAtMost32Queues) {
  for (size_t i = 0; i < mddrv::kMaxQueues; ++i) {
    std::string name = "q";
    name += std::to_string(i);
    ASSERT_EQ(meta_notify_createq(name.c_str(), 0, &e_), 0) << i << text(&e_);
  }
  // With q0 to q31 in place there is no room for a 33rd, and the refusal names the queue that was
  // asked for.
  EXPECT_EQ(meta_notify_createq("one more", 0, &e_), -ENOSPC);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOSPC)) << text(&e_);
  EXPECT_EQ(name_of(e_), "one more");
  // An existing one is still found, not refused for want of room.
  EXPECT_EQ(meta_notify_createq("q0", EVFLG_EXISTERR, &e_), -EEXIST);
  // Deleting any one queue makes room at once: 32 less one, plus the new one, is 32 again.
  ASSERT_EQ(meta_notify_deleteq("q7", &e_), 0) << text(&e_);
  EXPECT_EQ(meta_notify_createq("one more", 0, &e_), 0) << text(&e_);
  EXPECT_EQ(driver_queues().size(), mddrv::kMaxQueues);
}

}  // namespace
