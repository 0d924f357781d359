// System file edits: foreign lines kept byte for byte, the database block
// rebuilt from the location file at the end, its line and width limits, the
// root block left alone, dry runs, file attributes, and failures that leave
// the system file as it was (also when the editing process is killed).
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_replicas.h"
#include "noderoot.h"

namespace {

const char kSys[] = "/etc/system";
const char kLoc[] = "/etc/lvm/mddb.cf";
const std::string kHeader =
    "#metadevice database location file do not hand edit\n#driver\tminor_t\tdaddr_t\tchecksum\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The temporaries an edit of /etc/system makes beside it.
std::vector<std::string> temporaries() {
  std::vector<std::string> found;
  if (DIR* d = opendir("/etc")) {
    while (struct dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "system.tmp", 10) == 0) found.push_back(std::string("/etc/") + e->d_name);
    closedir(d);
  }
  return found;
}

// A valid location line for a replica.
std::string loc_line(const std::string& drv, unsigned long mnum, long blk) {
  long sum = 0;
  for (char c : drv) sum += static_cast<signed char>(c);
  return drv + "\t" + std::to_string(mnum) + "\t" + std::to_string(blk) + "\t" +
         std::to_string(42 - sum - static_cast<long>(mnum) - blk) + "\n";
}

std::string db_block(const std::vector<std::string>& lines) {
  std::string s = MD_DB_BEGIN;
  for (const auto& l : lines) s += l + "\n";
  return s + MD_DB_END;
}

class BootConf : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("/etc/lvm", 0755);
    unlink(kSys);
    unlink(kLoc);
    for (const std::string& t : temporaries()) unlink(t.c_str());
  }
  // The error record owns copies of the names it reports.
  void TearDown() override { mdclrerror(&err); }
  int patch() { return meta_db_patch(nullptr, nullptr, 0, &err); }
  md_error_t err = mdnullerror;
};

TEST_F(BootConf, ChecksumLineOfTheLocationFile) {
  EXPECT_EQ(meta_db_loc_cksum("sd", 7, 16), -196);
  EXPECT_EQ(loc_line("sd", 7, 16), "sd\t7\t16\t-196\n");
  // Only the first 16 characters of a driver name count.
  EXPECT_EQ(meta_db_loc_cksum("abcdefghijklmnopXYZ", 0, 0), meta_db_loc_cksum("abcdefghijklmnop", 0, 0));
}

TEST_F(BootConf, ForeignLinesKeptAndBlockMovedToTheEnd) {
  std::string longline(3000, 'x');
  longline[1500] = '\t';
  std::string root = std::string(MD_ROOT_BEGIN) + "forceload: misc/md_stripe\n" + MD_ROOT_END;
  std::string before = "* first\nset foo=1\n" + longline + "\n";
  std::string middle = root + "set bar=\"a b\"\n";
  std::string after = "* last line\n";
  spit(kSys, before + db_block({"set md:mddb_bootlist1=\"old:1:16\""}) + middle + after);
  spit(kLoc, kHeader + loc_line("sd", 7, 16) + loc_line("sd", 7, 1050));

  ASSERT_EQ(patch(), 0) << mde_sperror(&err, "patch");
  EXPECT_TRUE(mdisok(&err));
  EXPECT_EQ(slurp(kSys), before + middle + after + db_block({"set md:mddb_bootlist1=\"sd:7:16 sd:7:1050\""}));
  EXPECT_TRUE(temporaries().empty());

  // A second update finds its block and replaces it in place.
  spit(kLoc, kHeader + loc_line("sd", 15, 16));
  ASSERT_EQ(patch(), 0);
  EXPECT_EQ(slurp(kSys), before + middle + after + db_block({"set md:mddb_bootlist1=\"sd:15:16\""}));
}

// A last line without its newline: the block starts on a line of its own.
// A file an earlier update left with its block glued onto such a line keeps
// the line and gets one block, not a second one after the first.
TEST_F(BootConf, LastLineWithoutANewline) {
  spit(kLoc, kHeader + loc_line("sd", 7, 16));
  std::string block = db_block({"set md:mddb_bootlist1=\"sd:7:16\""});
  for (const std::string& text : {std::string("a\nset x=1"),
                                  "a\nset x=1" + db_block({"set md:mddb_bootlist1=\"sd:3:16\""}) + "b\n"}) {
    spit(kSys, text);
    ASSERT_EQ(patch(), 0) << mde_sperror(&err, "patch");
    std::string want = text.back() == '1' ? "a\nset x=1\n" + block : "a\nset x=1\nb\n" + block;
    EXPECT_EQ(slurp(kSys), want);
    ASSERT_EQ(patch(), 0) << mde_sperror(&err, "patch again");
    EXPECT_EQ(slurp(kSys), want);
  }
}

TEST_F(BootConf, MissingSystemFileAndEmptyLocationFile) {
  spit(kLoc, kHeader);
  ASSERT_EQ(patch(), 0);
  EXPECT_EQ(slurp(kSys), db_block({}));
}

TEST_F(BootConf, InvalidLocationLinesAreSkipped) {
  spit(kSys, "");
  std::string lines = kHeader + "# comment sd 1 2 3\n" + "sd\t7\t16\t-195\n"  // wrong sum
                      + "\t7\t16\t-1\n"                                       // empty name
                      + "sd7,16\n"                                            // no blank
                      + "sd\tseven\t16\t-196\n"                               // not a number
                      + "sd\t7\n"                                             // numbers missing
                      + loc_line("ssd", 3, 16) + "\n";
  spit(kLoc, lines);
  ASSERT_EQ(patch(), 0);
  EXPECT_EQ(slurp(kSys), db_block({"set md:mddb_bootlist1=\"ssd:3:16\""}));
}

TEST_F(BootConf, EightyColumnRule) {
  std::string loc = kHeader;
  for (unsigned long m : {7, 15, 23, 31, 39, 47, 55, 63}) loc += loc_line("sd", m, 16);
  spit(kLoc, loc);
  ASSERT_EQ(patch(), 0);
  std::string l1 = "set md:mddb_bootlist1=\"sd:7:16 sd:15:16 sd:23:16 sd:31:16 sd:39:16 sd:47:16\"";
  EXPECT_EQ(l1.size(), 76u);
  EXPECT_EQ(slurp(kSys), db_block({l1, "set md:mddb_bootlist2=\"sd:55:16 sd:63:16\""}));
}

TEST_F(BootConf, TwentyFiveLineLimit) {
  // 200 entries of the longest driver name: two per line; the rest dropped.
  std::string drv(MD_DRIVERNAMELEN, 'q');
  std::string loc = kHeader;
  for (int i = 0; i < 200; ++i) loc += loc_line(drv, static_cast<unsigned long>(i), 16);
  spit(kLoc, loc);
  ASSERT_EQ(patch(), 0);
  std::istringstream in(slurp(kSys));
  std::string line;
  std::vector<std::string> got;
  while (std::getline(in, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 27u);
  // No line has room for a third entry of this length.
  auto entry = [&](int i) { return drv + ":" + std::to_string(i) + ":16"; };
  for (int i = 1; i <= 25; ++i)
    EXPECT_EQ(got[i], "set md:mddb_bootlist" + std::to_string(i) + "=\"" + entry(2 * i - 2) + " " + entry(2 * i - 1) + "\"");
  EXPECT_EQ(got[26] + "\n", MD_DB_END);
}

TEST_F(BootConf, OpenBlockFailsAndLeavesTheFile) {
  // An end marker without its newline does not close the block.
  std::string end = MD_DB_END;
  std::string text = "keep\n" + std::string(MD_DB_BEGIN) + "x\n" + end.substr(0, end.size() - 1);
  spit(kSys, text);
  spit(kLoc, kHeader + loc_line("sd", 7, 16));
  EXPECT_EQ(patch(), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_SYSTEM_FILE));
  EXPECT_STREQ(err.name, kSys);
  EXPECT_EQ(slurp(kSys), text);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(BootConf, MissingLocationFileFailsAndLeavesTheFile) {
  spit(kSys, "keep\n");
  EXPECT_EQ(patch(), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_SYS, ENOENT));
  EXPECT_STREQ(err.name, kLoc);
  EXPECT_EQ(slurp(kSys), "keep\n");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(BootConf, DatabaseMarkerInsideTheRootBlockBelongsToIt) {
  std::string root = std::string(MD_ROOT_BEGIN) + MD_DB_BEGIN + "forceload: x\n" + MD_ROOT_END;
  spit(kSys, "a\n" + root + "b\n");
  char* tmpname = nullptr;
  FILE* tmpfp = nullptr;
  ASSERT_EQ(meta_systemfile_copy(kSys, 1, 1, 1, 0, &tmpname, &tmpfp, &err), 0) << mde_sperror(&err, "copy");
  fclose(tmpfp);
  // Beside the file, under a name of its own.
  EXPECT_EQ(std::string(tmpname).substr(0, 16), "/etc/system.tmp.");
  EXPECT_EQ(std::strlen(tmpname), 22u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{tmpname});
  EXPECT_EQ(slurp(tmpname), "a\nb\n");
  unlink(tmpname);
  Free(tmpname);
}

TEST_F(BootConf, DryRunPrintsAndWritesNothing) {
  std::string text = "a\n" + db_block({"set md:mddb_bootlist1=\"sd:7:16\""}) + "b\n";
  spit(kSys, text);
  fflush(stdout);
  int saved = dup(1);
  int fd = open("/tmp/dryrun.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
  char* tmpname = nullptr;
  FILE* tmpfp = reinterpret_cast<FILE*>(1);
  int rc = meta_systemfile_copy(kSys, 0, 1, 0, 1, &tmpname, &tmpfp, &err);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(tmpfp, nullptr);
  ASSERT_NE(tmpname, nullptr);
  EXPECT_STREQ(tmpname, "/etc/system.tmp");
  Free(tmpname);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(slurp(kSys), text);
  EXPECT_EQ(slurp("/tmp/dryrun.out"), "Delete the following lines from /etc/system:\n\n" +
                                           db_block({"set md:mddb_bootlist1=\"sd:7:16\""}) + "\n");
}

TEST_F(BootConf, KeepsModeOwnerAndGroup) {
  spit(kSys, "a\n");
  ASSERT_EQ(chmod(kSys, 0640), 0);
  ASSERT_EQ(chown(kSys, 12, 34), 0);
  spit(kLoc, kHeader);
  ASSERT_EQ(patch(), 0);
  struct stat st;
  ASSERT_EQ(stat(kSys, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 12u);
  EXPECT_EQ(st.st_gid, 34u);
}

TEST_F(BootConf, RelativeDefaultName) {
  ASSERT_EQ(chdir("/tmp"), 0);
  spit("/tmp/system", "rel\n");
  spit(kLoc, kHeader + loc_line("sd", 1, 16));
  ASSERT_EQ(meta_db_patch(nullptr, nullptr, 1, &err), 0);
  EXPECT_EQ(slurp("/tmp/system"), "rel\n" + db_block({"set md:mddb_bootlist1=\"sd:1:16\""}));
  EXPECT_FALSE(exists(kSys));
}

// The location file is a pipe: the patching process is killed while it
// reads it, after it has copied the system file into the temporary file.
TEST_F(BootConf, KilledMidwayLeavesTheOldFile) {
  std::string text = "old\n" + db_block({"set md:mddb_bootlist1=\"sd:7:16\""});
  spit(kSys, text);
  ASSERT_EQ(mkfifo("/tmp/loc.fifo", 0600), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    md_error_t e = mdnullerror;
    _exit(meta_db_patch(kSys, "/tmp/loc.fifo", 0, &e) == 0 ? 0 : 1);
  }
  int fd = open("/tmp/loc.fifo", O_WRONLY);  // returns once the child reads
  ASSERT_GE(fd, 0);
  std::string half = kHeader + "sd\t15\t1";
  ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  kill(pid, SIGKILL);
  EXPECT_EQ(mdsim::wait_status(pid), 128 + SIGKILL);
  close(fd);
  EXPECT_EQ(slurp(kSys), text);

  // The next update goes through over the leftover temporary file.
  spit(kLoc, kHeader + loc_line("sd", 15, 16));
  ASSERT_EQ(patch(), 0);
  EXPECT_EQ(slurp(kSys), "old\n" + db_block({"set md:mddb_bootlist1=\"sd:15:16\""}));
}

}  // namespace
