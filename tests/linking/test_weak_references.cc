// A weakly referenced function that is missing reads as a null pointer, and
// one defined in a static library is not even linked in for a weak
// reference: the code quietly takes its "not supported" path. The library
// and the programs refer to the interfaces they call by plain references;
// only the framework call that frameworks may lack is weak.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The framework's private-interconnect host lookup, which the plug-in uses
// when the framework has it.
const std::set<std::string> kOptional = {"kxconf_get_phost_nodeid"};

// Runs nm on a file: its output, or "" when it fails.
std::string nm_of(const std::string& file) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(NM_BIN, NM_BIN, file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : std::string();
}

// The weakly referenced, undefined symbols of nm's listing, without the
// toolchain's own (which start with an underscore).
std::set<std::string> weak_undefined(const std::string& listing) {
  std::set<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string type, name;
    if (!(w >> type >> name) || (type != "w" && type != "v")) continue;
    name = name.substr(0, name.find('@'));
    if (name[0] != '_') out.insert(name);
  }
  return out;
}

TEST(WeakReferences, OnlyTheOptionalFrameworkCallIsWeak) {
  const std::vector<std::string> files = {MDCORE_LIB,     BINDING_LIB,  PLUGIN_LIB,
                                          NODEPROXYD_BIN, SVCCLEAN_BIN, DEVBIND_BIN};
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    std::string listing = nm_of(file);
    ASSERT_FALSE(listing.empty()) << "nm cannot read it";
    for (const auto& name : weak_undefined(listing)) EXPECT_EQ(kOptional.count(name), 1u) << name;
  }
  // The plug-in does refer to the optional call, weakly: the listing is read right.
  EXPECT_EQ(weak_undefined(nm_of(PLUGIN_LIB)), kOptional);
}

}  // namespace
