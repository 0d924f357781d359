// The swap list's line reader. An area it accepts is a NUL-terminated path
// from the root inside its buffer, free of separators, and reads back the
// same from the line written for it.
#include <swap_table.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The suite replays this target in the normal build too: no fuzz support.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  swap_area_t a;
  if (swap_parse_line(reinterpret_cast<const char*>(data), size, &a) != 0) return 0;
  size_t len = strnlen(a.sw_path, sizeof a.sw_path);
  check(len > 0 && len < sizeof a.sw_path, "a path is empty or runs past its buffer");
  check(len == size && std::memcmp(a.sw_path, data, size) == 0, "a path differs from its line");
  check(a.sw_path[0] == '/' && std::strpbrk(a.sw_path, " \t\r\n") == nullptr, "a path off the root or with a separator");
  swap_area_t again;
  check(swap_parse_line(a.sw_path, len, &again) == 0 && std::strcmp(again.sw_path, a.sw_path) == 0,
        "an area reads back differently");
  return 0;
}
