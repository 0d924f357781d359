// The process's mount-table stream and the mount point of the file system
// on a device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "disksim_admin.h"
#include "meta_base.h"
#include "meta_sets.h"

namespace {

// Writes mount tables of its own to /etc/mnttab and checks what open_mnttab reads from them and
// which mount point meta_get_mountp picks for a device. The stream and the name cache belong to
// the process, so the fixture closes the one and flushes the other after each test.
std::string text(md_error_t* ep) { return mde_sperror(ep, "error"); }

class MountTable : public ::testing::Test {
 protected:
  void TearDown() override {
    close_mnttab();
    mdclrerror(&e_);
    metaflushnames(0);
  }
  mdsetname_t* local() {
    mdsetname_t* sp = metasetname("", &e_);
    EXPECT_NE(sp, nullptr) << text(&e_);
    return sp;
  }
  md_error_t e_ = mdnullerror;
};

// An existing file is rewritten in place and stays the same file, so a replacement has to be
// written under another name and renamed. A failed ASSERT here leaves only this helper, not the
// test.
void write_file(const char* path, const std::string& text) {
  FILE* fp = std::fopen(path, "w");
  ASSERT_NE(fp, nullptr);
  std::fputs(text.c_str(), fp);
  std::fclose(fp);
}

TEST_F(MountTable, TheMountTableIsOneStreamRewoundOnEveryOpen) {
  write_file("/etc/mnttab", "/dev/dsk/c0t0d0s0\t/\tufs\trw\t1\n/proc\t/proc\tproc\trw\t1\n");
  FILE* first = open_mnttab();
  ASSERT_NE(first, nullptr);
  char line[256];
  ASSERT_NE(std::fgets(line, sizeof line, first), nullptr);
  ASSERT_NE(std::fgets(line, sizeof line, first), nullptr);
  // Both entries are read and the stream stands at its end, so the next open has to rewind it.
  EXPECT_EQ(std::fgets(line, sizeof line, first), nullptr);
  FILE* again = open_mnttab();
  EXPECT_EQ(again, first);
  ASSERT_NE(std::fgets(line, sizeof line, again), nullptr);
  EXPECT_STREQ(line, "/dev/dsk/c0t0d0s0\t/\tufs\trw\t1\n");
  // A table replaced by a new file is read afresh.
  write_file("/etc/mnttab.new", "/dev/dsk/c2t0d0s0\t/export\tufs\trw\t2\n");
  ASSERT_EQ(rename("/etc/mnttab.new", "/etc/mnttab"), 0);
  FILE* fresh = open_mnttab();
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(std::fgets(line, sizeof line, fresh), nullptr);
  EXPECT_STREQ(line, "/dev/dsk/c2t0d0s0\t/export\tufs\trw\t2\n");
  EXPECT_EQ(close_mnttab(), 0);
  // Closing with no stream open succeeds too.
  EXPECT_EQ(close_mnttab(), 0);
}

TEST_F(MountTable, AMountPointIsThatOfTheFirstLocalFileSystemOnTheDevice) {
  int id = 0;
  ASSERT_EQ(disksim::create_disk(disksim::DiskSpec{}, id), 0);
  ASSERT_EQ(disksim::attach(id, disksim::this_node(), "c1t1d0"), 0);
  std::string s0 = disksim::block_path("c1t1d0", 0);
  std::string s3 = disksim::block_path("c1t1d0", 3);
  std::string table;
  // These lines name the right device but carry file system types that are passed over.
  for (const char* fstype : {"nfs", "autofs", "proc", "tmpfs", "cachefs", "lofs", "rfs", "fd"})
    table += s0 + "\t/skip/" + fstype + "\t" + fstype + "\trw\t1\n";
  table += s0 + "\trelative\tufs\trw\t1\n";  // not an absolute mount point
  table += s0 + "\n";                        // no mount point
  table += "/dev/dsk/c9t9d9s0\t/nowhere\tufs\trw\t1\n";  // no such device here
  // An overlong line must not end the walk or hide the entries after it.
  table += std::string(5000, 'x') + "\t/long\tufs\trw\t1\n";
  table += s0 + "\t/export/data\tufs\trw\t1\n";
  table += s0 + "\t/second\tufs\trw\t1\n";
  write_file("/etc/mnttab", table);
  mdsetname_t* sp = local();
  mdname_t* np = metaname(&sp, s0.c_str(), &e_);
  ASSERT_NE(np, nullptr) << text(&e_);
  // The string returned is the caller's to free.
  char* where = meta_get_mountp(local(), np, &e_);
  ASSERT_NE(where, nullptr) << text(&e_);
  EXPECT_STREQ(where, "/export/data");
  Free(where);
  // Asked again: the walk starts from the top.
  where = meta_get_mountp(local(), np, &e_);
  EXPECT_STREQ(where, "/export/data");
  Free(where);

  mdname_t* other = metaname(&sp, s3.c_str(), &e_);
  ASSERT_NE(other, nullptr) << text(&e_);
  // Slice 3 is in no entry: null with a clear error means not mounted, unlike the null below,
  // which carries ENOENT.
  EXPECT_EQ(meta_get_mountp(local(), other, &e_), nullptr);
  EXPECT_TRUE(mdisok(&e_)) << text(&e_);

  // With the stream closed, the next lookup has to open the path itself.
  close_mnttab();
  ASSERT_EQ(unlink("/etc/mnttab"), 0);
  EXPECT_EQ(meta_get_mountp(local(), np, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT)) << text(&e_);
  EXPECT_NE(text(&e_).find("/etc/mnttab"), std::string::npos) << text(&e_);
}


}  // namespace
