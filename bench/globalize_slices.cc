// globalize_slices DRIVE...: labels each drive (by its ctd name, on this
// node) with slice 7 at the start as a shared set wants it and the rest cut
// into five equal data slices (0, 1, 3, 4, 5), so that one drive holds five
// components; the set keeps a label whose slice 7 already fits.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <disk_services.h>

namespace {

constexpr uint32_t kSlice7Blocks = 8192;  // room for the set's replicas
constexpr uint16_t kTagUsr = 4, kFlagUnmountable = 1;
const int kDataSlices[] = {0, 1, 3, 4, 5};

bool relabel(const std::string& drive) {
  std::string path = "/dev/rdsk/" + drive + "s2";
  int fd = dsk_open(path.c_str(), O_RDWR);
  if (fd < 0) {
    std::perror(path.c_str());
    return false;
  }
  dsk_vtoc vt;
  bool ok = dsk_read_vtoc(fd, &vt) >= 0;
  if (ok) {
    uint32_t total = vt.v_part[2].p_size;
    uint32_t each = (total - kSlice7Blocks) / 5;
    std::memset(vt.v_part, 0, sizeof vt.v_part);
    vt.v_part[7] = {kTagUsr, kFlagUnmountable, 0, kSlice7Blocks};
    uint32_t at = kSlice7Blocks;
    for (int s : kDataSlices) {
      vt.v_part[s] = {kTagUsr, 0, at, each};
      at += each;
    }
    ok = dsk_write_vtoc(fd, &vt) == 0;
  }
  if (!ok) std::fprintf(stderr, "%s: cannot relabel\n", drive.c_str());
  dsk_close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!relabel(argv[i])) return 1;
  return argc > 1 ? 0 : 2;
}
