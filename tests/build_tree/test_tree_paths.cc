// The tests' compile lines name the tree's files relative to its top and get
// them back whole at run time; no test object carries this checkout's path,
// or every fresh clone would compile the test programs again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TreePaths, DefinitionsComeBackAsTheAbsolutePathsOfThisBuild) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_STREQ(SELF_BIN, self);
  EXPECT_EQ(std::string(SELF_BIN), std::string(md_build_path("")) + "/tests/build_tree/test_tree_paths");
  // The same path twice is the same string, kept for the whole process.
  EXPECT_EQ(md_build_path("tests/build_tree/test_tree_paths"), SELF_BIN);
  EXPECT_NE(read_file(THIS_SOURCE).find("DefinitionsComeBackAsTheAbsolutePathsOfThisBuild"), std::string::npos);
  EXPECT_EQ(std::string(THIS_SOURCE), std::string(md_source_path("tests/build_tree/test_tree_paths.cc")));
}

// One compile command per line pair of compile_commands.json: a "command"
// and the "file" it compiles. Every -D of a test or benchmark source must be
// free of the source and build directories (the packaging tests splice the
// paths into literals and keep them; md_tree_paths holds them on purpose).
TEST(TreePaths, NoTestObjectCarriesTheCheckoutsPath) {
  const std::string top = md_source_path("");
  std::ifstream in(COMPILE_COMMANDS);
  ASSERT_TRUE(in) << COMPILE_COMMANDS;
  std::string command, line;
  int tests_seen = 0;
  std::vector<std::string> carrying;
  while (std::getline(in, line)) {
    auto at = line.find("\"command\": \"");
    if (at != std::string::npos) {
      command = line.substr(at + 12);
      continue;
    }
    at = line.find("\"file\": \"");
    if (at == std::string::npos) continue;
    std::string file = line.substr(at + 9);
    file = file.substr(0, file.find('"'));
    if (file.rfind(top + "/tests/", 0) != 0 && file.rfind(top + "/bench/", 0) != 0) continue;
    ++tests_seen;
    if (file.rfind(top + "/tests/packaging/", 0) == 0 || file == top + "/tests/support/tree_paths.cc") continue;
    std::istringstream words(command);
    for (std::string w; words >> w;)
      if (w.rfind("-D", 0) == 0 && w.find(top) != std::string::npos) carrying.push_back(file + ": " + w);
  }
  EXPECT_GT(tests_seen, 100);
  std::string list;
  for (const auto& c : carrying) list += c + "\n";
  EXPECT_TRUE(carrying.empty()) << list;
}

}  // namespace
