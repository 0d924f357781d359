// The driver stand-in's decoders of outside input about mirrors: a mirror
// record as a create hands it over (first byte 0) or as the set's database
// keeps it (first byte 1), and the resync jobs section of a replica image
// (first byte 2, lines at newlines). A decoded record must hold what the
// decoder promises; decoded jobs must read back the same from their text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "mirror_model.h"
#include "mirror_record.h"
#include "resync_worker.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_mirror_records: %s\n", what);
  std::abort();
}

void record(const uint8_t* data, size_t size, bool created) {
  mddrv::MirrorLayout l;
  if (mddrv::decode_mirror(data, size, created, l) != mddrv::MirrorFault::None) return;
  uint32_t used = l.used();
  check(used >= 1 && used <= MD_MIRROR_NSUB, "a mirror without submirrors decodes");
  check(l.read_option <= MD_MIRROR_RD_MAX && l.write_option <= MD_MIRROR_WR_MAX && l.pass <= MD_MIRROR_PASS_MAX,
        "options out of range decode");
  check(l.total_blocks > 0, "an empty mirror decodes");
  std::set<dev_md_t> devs;
  for (const mddrv::MirrorSlot& s : l.slots) {
    if (s.state == 0) continue;
    check(devs.insert(s.dev).second, "a submirror used twice decodes");
    check((s.state & ~SMS_ALL) == 0, "unknown submirror state bits decode");
    check(!created || s.state == SMS_RUNNING, "a created submirror that is not running decodes");
    check(mddrv::mirror_slot_of(l, s.dev) >= 0, "a submirror is not found by its device");
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

void jobs(const uint8_t* data, size_t size) {
  std::vector<mddrv::ResyncJob> j, again;
  if (!mddrv::parse_resync_jobs(lines_of(std::string(reinterpret_cast<const char*>(data), size)), j)) return;
  for (const mddrv::ResyncJob& job : j) check(job.done <= job.total, "a job past its end decodes");
  std::vector<std::string> text = mddrv::resync_lines(j);
  check(mddrv::parse_resync_jobs(text, again), "written jobs do not read");
  check(mddrv::resync_lines(again) == text, "jobs read back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0 || data[0] == 1) record(data + 1, size - 1, data[0] == 0);
  else if (data[0] == 2) jobs(data + 1, size - 1);
  return 0;
}
