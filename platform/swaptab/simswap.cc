// simswap: adds and removes swap areas of this node, as the system's swap
// command would, and lists them.
//   simswap add PATH | remove PATH | list
// Exit status 0; 1 when the list refuses (message on standard error); 2 on
// a usage error.
#include <swap_table.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr, "usage: simswap add path | remove path | list\n");
  return 2;
}

int refused(const char* what, const char* path) {
  std::fprintf(stderr, "simswap: %s %s: %s\n", what, path, std::strerror(errno));
  return 1;
}

int list() {
  int n = swap_count();
  if (n < 0) return refused("list", SWAPTAB_PATH);
  std::vector<swap_area_t> areas(static_cast<size_t>(n));
  n = swap_list(areas.data(), n);
  if (n < 0) return refused("list", SWAPTAB_PATH);
  for (int i = 0; i < n; ++i) std::printf("%s\n", areas[static_cast<size_t>(i)].sw_path);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) return list();
  if (argc != 3) return usage();
  std::string verb = argv[1];
  if (verb == "add") return swap_add(argv[2]) == 0 ? 0 : refused("add", argv[2]);
  if (verb == "remove") return swap_remove(argv[2]) == 0 ? 0 : refused("remove", argv[2]);
  return usage();
}
