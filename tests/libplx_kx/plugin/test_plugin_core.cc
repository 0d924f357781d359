// The plug-in's host-removal path against the core library's own
// callbacks, not test doubles: removing a set's last host looks the set up
// with metasetname and releases its lock with meta_unlock, both without an
// error record.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "meta_base.h"
#include "plugin_fixture.h"

namespace {

// Whether another process could take the set's lock now.
bool lock_is_free(const char* lockfile) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(lockfile, O_WRONLY);
    _exit(fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PluginWithCore : public PluginCluster {
 protected:
  void SetUp() override {
    // No set daemon answers here: a network of this process's own, without
    // even a loopback, turns every call to one away at once.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    mkdir("/etc/lvm", 0755);
    PluginCluster::SetUp();
  }
  void TearDown() override { metaflushnames(0); }

  md_error_t err = mdnullerror;
};

TEST_F(PluginWithCore, RemovingTheLastHostReleasesTheSetsLock) {
  mdsetname_t* sp = metafakesetname(1, "blue");
  ASSERT_EQ(meta_lock(sp, 0, &err), 0) << mde_sperror(&err, "");
  ASSERT_GE(sp->lockfd, 0);
  ASSERT_FALSE(lock_is_free("/etc/lvm/lock.1"));
  service("plx", "blue", {"mynode"});

  char* remove[] = {const_cast<char*>("mynode"), nullptr};
  EXPECT_EQ(plxkx_delete_hosts("blue", 1, remove), PLXKX_OK);
  EXPECT_LT(sp->lockfd, 0);
  EXPECT_TRUE(lock_is_free("/etc/lvm/lock.1"));
  EXPECT_EQ(service_nodes("blue"), (std::vector<int>{}));
  EXPECT_EQ(service_state("blue"), KXSTAT_DS_OFFLINE);
}

// A set that this process does not know and no daemon can name: the
// lookup fails into no record at all, and the hosts are removed anyway.
TEST_F(PluginWithCore, RemovingTheLastHostOfASetNoDaemonKnows) {
  service("plx", "red", {"mynode"});
  char* remove[] = {const_cast<char*>("mynode"), nullptr};
  EXPECT_EQ(plxkx_delete_hosts("red", 1, remove), PLXKX_OK);
  EXPECT_EQ(service_nodes("red"), (std::vector<int>{}));
  EXPECT_EQ(service_state("red"), KXSTAT_DS_OFFLINE);
}

}  // namespace
