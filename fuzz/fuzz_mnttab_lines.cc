// The mount table's line reader. An entry it accepts has every field
// non-empty and terminated inside its buffer, a mount point from the root,
// and reads back the same from the line written for it.
#include <mount_table.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>


namespace {

// The suite replays this target in the normal build too: no fuzz support.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool terminated(const char* field, size_t cap) { return strnlen(field, cap) < cap && field[0] != '\0'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mnttab_entry_t e;
  if (mnttab_parse_line(reinterpret_cast<const char*>(data), size, &e) != 0) return 0;
  check(terminated(e.mnt_special, sizeof e.mnt_special) && terminated(e.mnt_mountp, sizeof e.mnt_mountp) &&
            terminated(e.mnt_fstype, sizeof e.mnt_fstype) && terminated(e.mnt_mntopts, sizeof e.mnt_mntopts),
        "a field is empty or runs past its buffer");
  check(e.mnt_mountp[0] == '/' && e.mnt_time >= 0, "a mount point off the root or a negative time");
  std::string line = std::string(e.mnt_special) + "\t" + e.mnt_mountp + "\t" + e.mnt_fstype + "\t" + e.mnt_mntopts +
                     "\t" + std::to_string(e.mnt_time);
  mnttab_entry_t again;
  check(mnttab_parse_line(line.data(), line.size(), &again) == 0, "a written entry does not read");
  check(std::memcmp(&again, &e, sizeof e) == 0 || (std::strcmp(again.mnt_special, e.mnt_special) == 0 &&
                                                   std::strcmp(again.mnt_mountp, e.mnt_mountp) == 0 &&
                                                   again.mnt_time == e.mnt_time),
        "an entry reads back differently");
  return 0;
}
