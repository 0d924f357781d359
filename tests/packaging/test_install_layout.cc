// cmake --install: every piece where the programs and the platform look for
// it, each in its own component, and nothing of the build tree baked in.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "run_program.h"

namespace fs = std::filesystem;

namespace {

// cmake --install writes its manifest into the build tree, which a node
// sees read-only: the test's node lays a writable layer over it.
class InstallLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* d : {"/tmp/build-upper", "/tmp/build-work"}) fs::create_directories(d);
    std::string opts = std::string("lowerdir=") + MD_BUILD_DIR + ",upperdir=/tmp/build-upper,workdir=/tmp/build-work";
    if (mount("overlay", MD_BUILD_DIR, "overlay", 0, opts.c_str()) != 0) std::perror("overlay on the build tree");
  }
};

// The component installed under /tmp/<component> as the packages take it
// (stripped), or an empty path when the install fails.
std::string install(const std::string& component) {
  std::string dest = "/tmp/" + component;
  auto r = mdtest::run_program({"/usr/bin/env", "DESTDIR=" + dest, MD_CMAKE, "--install", MD_BUILD_DIR, "--prefix",
                                "/usr", "--strip", "--component", component},
                               true);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0 ? dest : std::string();
}

// Every file and link below root, as absolute paths of the installed system.
std::set<std::string> installed(const std::string& root) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory() || e.is_symlink()) files.insert(e.path().string().substr(root.size()));
  return files;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_elf(const std::string& path) { return read_file(path).rfind("\x7f" "ELF", 0) == 0; }

const std::set<std::string> kClusterFiles = {
    "/usr/sbin/globalize",
    "/usr/sbin/svcclean",
    "/usr/sbin/devbind",
    "/usr/sbin/rpc.nodeproxyd",
    "/usr/lib/lvm/libplx_kx.so.1",
    "/usr/lib/lvm/libplx_kx.so",
    "/usr/lib/locale/fr/LC_MESSAGES/QRVX_MD.mo",
    "/lib/systemd/system/rpc.nodeproxyd.service",
    "/lib/systemd/system/svcclean.service",
    "/lib/systemd/system/devbind.service",
    "/lib/systemd/system/cluster-framework.target",
    "/usr/share/man/man8/globalize.8",
    "/usr/share/man/man8/svcclean.8",
    "/usr/share/man/man8/devbind.8",
    "/usr/share/man/man8/rpc.nodeproxyd.8",
};

}  // namespace

TEST_F(InstallLayout, TheClusterComponentHoldsTheDeliverablesAndNothingElse) {
  std::string root = install("cluster");
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(installed(root), kClusterFiles);
  // Programs load the plug-in by the name of its link.
  EXPECT_EQ(fs::read_symlink(root + "/usr/lib/lvm/libplx_kx.so"), "libplx_kx.so.1");
  EXPECT_TRUE(is_elf(root + "/usr/lib/lvm/libplx_kx.so.1"));
}

TEST_F(InstallLayout, TheSimulatorComponentHoldsTheStandInsOnly) {
  std::string root = install("simulator");
  ASSERT_FALSE(root.empty());
  auto files = installed(root);
  for (const char* f : {"/usr/sbin/dgadm", "/usr/sbin/swapcomp", "/usr/sbin/unitcfg", "/usr/sbin/rpc.dgd",
                        "/usr/sbin/ownerd", "/usr/sbin/rpc.mediatord", "/usr/sbin/kxadm", "/usr/sbin/disksim",
                        "/usr/sbin/svcsup", "/usr/sbin/lockfs", "/usr/sbin/kxcpgd", MD_LIBDIR "/libkxsim.so.1",
                        "/usr/share/man/man8/dgadm.8", "/usr/share/man/man8/swapcomp.8",
                        "/usr/share/man/man8/unitcfg.8"})
    EXPECT_TRUE(files.count(f)) << f;
  for (const auto& f : kClusterFiles) EXPECT_FALSE(files.count(f)) << f << " belongs to the deliverables";
  // Nothing links the framework's library by its development name.
  EXPECT_FALSE(files.count(MD_LIBDIR "/libkxsim.so"));
}

TEST_F(InstallLayout, InstalledFilesNameNoPathOfTheBuildOrTheSources) {
  for (const char* component : {"cluster", "simulator"}) {
    std::string root = install(component);
    ASSERT_FALSE(root.empty());
    for (const auto& f : installed(root)) {
      std::string path = root + f;
      if (fs::is_symlink(path)) continue;
      std::string bytes = read_file(path);
      EXPECT_EQ(bytes.find(MD_BUILD_DIR), std::string::npos) << f << " names the build tree";
      EXPECT_EQ(bytes.find(MD_SOURCE_DIR), std::string::npos) << f << " names the source tree";
      if (!is_elf(path)) continue;
      auto dyn = mdtest::run_program({"/usr/bin/readelf", "-d", path});
      ASSERT_EQ(dyn.status, 0) << f;
      EXPECT_EQ(dyn.out.find("RPATH"), std::string::npos) << f << ":\n" << dyn.out;
      EXPECT_EQ(dyn.out.find("RUNPATH"), std::string::npos) << f << ":\n" << dyn.out;
    }
  }
}
