// The packages the simulated nodes install, installed with dpkg into this
// test's node: what dpkg records, the units and the French catalogue as an
// administrator meets them.
#include <gtest/gtest.h>

#include <glob.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

std::vector<std::string> node_debs() {
  std::vector<std::string> debs;
  glob_t g{};
  if (glob(MD_BUILD_DIR "/packages/*.deb", 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) debs.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  return debs;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class InstalledPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto debs = node_debs();
    ASSERT_EQ(debs.size(), 2u) << "the build makes " MD_BUILD_DIR "/packages (target node_packages)";
    std::vector<std::string> argv = {"/usr/bin/dpkg", "-i", "--no-triggers"};
    argv.insert(argv.end(), debs.begin(), debs.end());
    auto r = mdtest::run_program(argv, true);
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

TEST_F(InstalledPackages, DpkgRecordsEveryPieceAndItsDependencies) {
  auto files = mdtest::run_program({"/usr/bin/dpkg", "-L", "lvmcluster"});
  ASSERT_EQ(files.status, 0);
  for (const char* f : {"/usr/sbin/globalize", "/usr/sbin/svcclean", "/usr/sbin/devbind", "/usr/sbin/rpc.nodeproxyd",
                        "/usr/lib/lvm/libplx_kx.so.1", "/usr/lib/lvm/libplx_kx.so",
                        "/usr/lib/locale/fr/LC_MESSAGES/QRVX_MD.mo", "/lib/systemd/system/rpc.nodeproxyd.service"})
    EXPECT_NE(files.out.find(std::string(f) + "\n"), std::string::npos) << f;
  auto sim = mdtest::run_program({"/usr/bin/dpkg", "-L", "lvmcluster-simulator"});
  ASSERT_EQ(sim.status, 0);
  EXPECT_NE(sim.out.find("/usr/sbin/dgadm\n"), std::string::npos);
  EXPECT_EQ(sim.out.find("/usr/sbin/globalize\n"), std::string::npos);

  auto depends = mdtest::run_program({"/usr/bin/dpkg-query", "-W", "-f", "${Depends}", "lvmcluster"});
  ASSERT_EQ(depends.status, 0);
  for (const char* d : {"rpcbind", "libtirpc3", "lvmcluster-simulator"})
    EXPECT_NE(depends.out.find(d), std::string::npos) << d << " in " << depends.out;
}

// Oneshot boot steps after the framework and the daemon; the daemon needs
// rpcbind and comes back when it fails.
TEST_F(InstalledPackages, UnitsPassSystemdAnalyzeVerify) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "no systemd-analyze on this machine";
  auto r = mdtest::run_program({analyze, "verify", "/lib/systemd/system/rpc.nodeproxyd.service",
                                "/lib/systemd/system/svcclean.service", "/lib/systemd/system/devbind.service",
                                "/lib/systemd/system/cluster-framework.target"},
                               true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  for (const char* line : {"Requires=rpcbind.service", "Restart=on-failure"})
    EXPECT_NE(read_file("/lib/systemd/system/rpc.nodeproxyd.service").find(line), std::string::npos) << line;
  for (const char* unit : {"svcclean.service", "devbind.service"}) {
    std::string text = read_file(std::string("/lib/systemd/system/") + unit);
    EXPECT_NE(text.find("Type=oneshot"), std::string::npos) << unit;
    EXPECT_NE(text.find("After=cluster-framework.target rpc.nodeproxyd.service"), std::string::npos) << unit;
  }
}

// svcclean sets the locale and binds the domain before anything else; in a
// node outside a cluster it cannot load the plug-in's framework.
TEST_F(InstalledPackages, TheInstalledCatalogueTranslatesUnderAFrenchLocale) {
  ASSERT_EQ(mdtest::run_program({"/bin/mkdir", "-p", "/tmp/loc"}).status, 0);
  // localedef reports warnings through its status; the compiled locale is what counts.
  mdtest::run_program({"/usr/bin/localedef", "-i", "fr_FR", "-f", "UTF-8", "/tmp/loc/fr_FR.UTF-8"});
  ASSERT_EQ(access("/tmp/loc/fr_FR.UTF-8/LC_MESSAGES", F_OK), 0) << "no French locale could be compiled";
  struct Case {
    const char* lang;
    const char* text;
  } cases[] = {
      {"fr_FR.UTF-8", "Impossible de charger la biblioth\u00e8que de prise en charge de la grappe.\n"},
      {"C", "Can't load cluster support library.\n"},
      // A language without a catalogue falls back to the text itself.
      {"de_DE.UTF-8", "Can't load cluster support library.\n"},
  };
  for (const auto& c : cases) {
    auto r = mdtest::run_program({"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_MESSAGES", "LOCPATH=/tmp/loc",
                                  std::string("LANG=") + c.lang, "/usr/sbin/svcclean"});
    EXPECT_EQ(r.status, 1) << c.lang;
    EXPECT_EQ(r.out, c.text) << c.lang;
  }
}

}  // namespace

// What a node's boot does without an image (a build made without root): the
// packages installed with dpkg once, and left alone at the next boot of the
// same root disk. The test's own node has them from the image, so the boot
// helper runs in a node of its own, started without it.
TEST(NodePackages, TheBootHelperInstallsOnceAndThenLeavesThemAlone) {
  const std::string helper = "MDSIM_BUILD_DIR=" MD_BUILD_DIR " " MD_SOURCE_DIR "/platform/sim/boot.d/.packages";
  const std::string log_time = "stat -c %Y.%y /var/log/mdsim-packages.log";
  const std::string script = "dpkg-query -W -f '${Status}\\n' lvmcluster 2>/dev/null || echo none; " + helper +
                             " && dpkg-query -W -f '${Status}\\n' lvmcluster && " + log_time + " >/tmp/first && " +
                             helper + " && " + log_time + " >/tmp/again && cmp -s /tmp/first /tmp/again && echo once";
  auto r = mdtest::run_program({MD_BUILD_DIR "/platform/sim/simnode", "run", "--name", "bare", "--", "/bin/sh", "-c",
                                script},
                               true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "none\ninstall ok installed\nonce\n") << "dpkg ran again, or the node started with the packages";
}

// The image the build makes: a node started on it has the packages
// installed, in dpkg's records too, before anything runs.
TEST(NodePackages, ANodeOnTheImageStartsWithThePackagesInstalled) {
  const std::string image = MD_BUILD_DIR "/packages/image/upper";
  if (access(image.c_str(), F_OK) != 0) GTEST_SKIP() << "no node image (the build was not made as root)";
  auto r = mdtest::run_program({MD_BUILD_DIR "/platform/sim/simnode", "run", "--name", "imaged", "--image", image, "--",
                                "/bin/sh", "-c",
                                "dpkg-query -W -f '${Status}\\n' lvmcluster lvmcluster-simulator && "
                                "test -x /usr/sbin/globalize && readlink /usr/lib/lvm/libplx_kx.so"},
                               true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "install ok installed\ninstall ok installed\nlibplx_kx.so.1\n");
}

// Every test's node starts with the packages installed, so that what the
// tests run is what the packages put there, not the build tree's programs.
TEST(NodePackages, EveryTestNodeHasTheProgramsThePackagesInstall) {
  struct Case {
    const char* path;
    const char* package;
  } cases[] = {
      {"/usr/sbin/globalize", "lvmcluster"},
      {"/usr/sbin/rpc.nodeproxyd", "lvmcluster"},
      {"/usr/lib/lvm/libplx_kx.so.1", "lvmcluster"},
      {"/usr/sbin/mddrvctl", "lvmcluster-simulator"},
      {"/usr/sbin/disksim", "lvmcluster-simulator"},
      {"/usr/sbin/unitcfg", "lvmcluster-simulator"},
  };
  for (const auto& c : cases) {
    auto r = mdtest::run_program({"/usr/bin/dpkg", "-S", c.path});
    EXPECT_EQ(r.out, std::string(c.package) + ": " + c.path + "\n") << r.err;
    EXPECT_EQ(access(c.path, R_OK), 0) << c.path;
  }
}
