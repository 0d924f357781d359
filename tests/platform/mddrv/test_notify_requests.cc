// The notification module's refusals of blocks it cannot take, and of a
// damaged queue state.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <metadisk.h>
#include "mddrv_ctl.h"
#include "notify.h"
#include "state.h"

namespace {

// Builds a request the module accepts, which the tests then spoil. Magic, revision and command
// travel big-endian, hence htonl on each. The name is copied without a length check, so it must
// fit qname with its terminator.
md_event_ioctl_t block(uint32_t cmd, const char* qname) {
  md_event_ioctl_t b;
  std::memset(&b, 0, sizeof b);
  std::strcpy(b.md_driver, MD_NOTIFY);
  b.magic = htonl(MD_NOTIFY_MAGIC);
  b.rev = htonl(MD_NOTIFY_REVISION);
  std::strcpy(b.qname, qname);
  b.cmd = htonl(cmd);
  return b;
}

// errno of the request, 0 when it was done.
int send(int fd, md_event_ioctl_t b) {
  // The block is taken by value, so whatever the driver writes into it is lost to the caller;
  // these tests need just the errno.
  errno = 0;
  return mddrv_ioctl(fd, MD_IOC_NOTIFY, &b) == 0 ? 0 : errno;
}

class NotifyRequests : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(fd_ = mddrv_open(ADMSPECIAL, O_RDWR), 0) << std::strerror(errno); }
  void TearDown() override { mddrv_close(fd_); }
  int fd_ = -1;
};

TEST_F(NotifyRequests, BlocksThatAreNotTheModulesAreRefused) {
  // Creates the queue first, so the check after the loop can tell that the refused blocks neither
  // removed it nor added another or an event.
  ASSERT_EQ(send(fd_, block(EQ_ON, "q")), 0);
  struct Case {
    const char* what;
    std::function<void(md_event_ioctl_t&)> spoil;
  } cases[] = {
      {"magic", [](md_event_ioctl_t& b) { b.magic = MD_NOTIFY_MAGIC; }},  // not big-endian
      {"revision", [](md_event_ioctl_t& b) { b.rev = htonl(2); }},
      {"unterminated name", [](md_event_ioctl_t& b) { std::memset(b.qname, 'q', sizeof b.qname); }},
      {"command", [](md_event_ioctl_t& b) { b.cmd = htonl(EQ_ON | EQ_OFF); }},
      {"empty name on a create", [](md_event_ioctl_t& b) { b.qname[0] = '\0'; }},
      {"empty name on a get", [](md_event_ioctl_t& b) { b.qname[0] = '\0', b.cmd = htonl(EQ_GET_WAIT); }},
  };
  for (const Case& c : cases) {
    md_event_ioctl_t b = block(EQ_ON, "q");
    c.spoil(b);
    EXPECT_EQ(send(fd_, b), EINVAL) << c.what;
  }
  // None of them reached the queues: the one queue is still there and empty.
  std::vector<mddrv::Queue> queues;
  // Reads the saved state directly instead of asking through a request.
  ASSERT_EQ(mddrv::load_queues(queues), 0);
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_TRUE(queues[0].events.empty());
  // EAGAIN is the answer of a queue that exists and has nothing to give.
  EXPECT_EQ(send(fd_, block(EQ_GET_NOWAIT, "q")), EAGAIN);
}

TEST_F(NotifyRequests, AReadOnlyHandleCannotUseTheQueues) {
  // A second handle beside the fixture's read-write one; both creating a queue and putting an
  // event need write access.
  int ro = mddrv_open(ADMSPECIAL, O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(send(ro, block(EQ_ON, "q")), EACCES);
  EXPECT_EQ(send(ro, block(EQ_PUT, "")), EACCES);
  mddrv_close(ro);
}

TEST_F(NotifyRequests, ADamagedQueueStateIsAnIoErrorAndNotRewritten) {
  ASSERT_EQ(send(fd_, block(EQ_ON, "q")), 0);
  const std::string path = std::string(MDDRV_STATE_DIR) + "/notify";
  // Names are stored in hex: 71 is "q" and 72 is "r", so the first text has an event for a queue
  // that no line declares. The fifth ends in 4294967296, one more than 32 bits can hold.
  const char* damaged[] = {
      "mddrv notify 1\nqueue 71 1 1 1\nevent 72 0 0 0 0 0 0\n",  // an event of no queue
      "mddrv notify 1\nqueue 71 1 1 1\nqueue 71 2 2 1\n",         // a queue twice
      "mddrv notify 1\nqueue 7100 1 1 1\n",                       // a NUL in the name
      "mddrv notify 1\nqueue 71 1 1 2\n",                         // permanence is 0 or 1
      "mddrv notify 1\nqueue 71 1 1 1\nevent 71 0 0 0 0 0 4294967296\n",
      "mddrv notify 2\n",
  };
  for (const char* text : damaged) {
    // The temporary stream truncates the file and closes at the end of the statement, so the whole
    // text is on disk before the request.
    std::ofstream(path) << text;
    // A put would normally save the queues again, which makes it the request to show that a state
    // that cannot be parsed is left byte for byte as it was.
    EXPECT_EQ(send(fd_, block(EQ_PUT, "")), EIO) << text;
    std::ifstream in(path);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, text);
  }
}

TEST(NotifyState, QueuesAreSavedAndLoadedAlike) {
  // Values at the edges of the format: a blank in a name, a start time beyond 32 bits, numbers
  // near the top of 32 bits, a name of 63 characters and a queue filled to its limit.
  mddrv::Queue a, b;
  a.name = "with blank";
  a.creator = 12;
  a.started = 1ull << 40;
  a.events.push_back(mddrv::QueuedEvent{9, 0xffffffff, 3, 0x100000, {1, 0xfffffffe}});
  b.name = std::string(63, 'z');
  b.permanent = true;
  b.events.resize(mddrv::kMaxQueuedEvents);
  {
    // The lock covers the save and is released at the end of this block, before the queues are
    // loaded.
    mddrv::StateLock lock(true);
    ASSERT_EQ(mddrv::save_queues({a, b}), 0);
  }
  std::vector<mddrv::Queue> got;
  ASSERT_EQ(mddrv::load_queues(got), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, a.name);
  EXPECT_EQ(got[0].creator, 12);
  EXPECT_EQ(got[0].started, 1ull << 40);
  EXPECT_FALSE(got[0].permanent);
  ASSERT_EQ(got[0].events.size(), 1u);
  EXPECT_EQ(got[0].events[0].setno, 0xffffffffu);
  EXPECT_EQ(got[0].events[0].udata[1], 0xfffffffeu);
  EXPECT_EQ(got[1].name, b.name);
  EXPECT_TRUE(got[1].permanent);
  EXPECT_EQ(got[1].events.size(), mddrv::kMaxQueuedEvents);
}

}  // namespace
