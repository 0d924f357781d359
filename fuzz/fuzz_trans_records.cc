// The driver stand-in's decoder of trans unit records, as a create or a log
// attach hands them over and as a replica image brings them back. A
// decoded record's log must lie inside the slice area it claims, with the
// data bytes its blocks hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "trans_record.h"

namespace {

// The suite replays this target in the normal build too: no fuzz support.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mddrv::TransLayout l;
  if (mddrv::decode_trans(data, size, l) != mddrv::TransFault::None) return 0;
  check(size == MD_TRANS_REC_SIZE, "a record of another length decodes");
  check(l.m_dev != MD_NODEV && l.total_blocks > 0, "a record without a master decodes");
  if (!l.has_log) return 0;
  uint64_t slice_start = uint64_t{l.l_start} - MD_TRANS_LOG_SKIP;
  check(l.l_start >= MD_TRANS_LOG_SKIP, "the log starts before its slice");
  check(uint64_t{l.l_data_start} + l.l_size <= slice_start + l.l_area, "the log runs past its slice");
  check(l.l_size <= MD_TRANS_LOG_MAX_DATA && l.l_area >= MD_TRANS_LOG_MIN_AREA, "a log outside the rules decodes");
  check(uint64_t{l.l_size} * MD_TRANS_LOG_BLOCK_BYTES == l.l_bytes, "the log's bytes disagree with its blocks");
  return 0;
}
