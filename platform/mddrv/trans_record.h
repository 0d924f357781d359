// Decoding the driver's trans unit records (what a create or a log attach
// hands over, and what the driver stores), and what the trans module keeps
// of its units besides the record.
//
// A record is accepted only when its parts agree: the length is un_size and
// the trans record's, the type is trans, a master is named, and a record
// with a log has a log area the log rules allow (start past the slice's
// start, the reserved blocks before the data, at most the largest log, 504
// bytes of data per block); a record without a log says so. Nothing past
// the record is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include <metadisk.h>

namespace mddrv {

struct TransLayout {
  uint32_t flags = 0;
  mdkey_t m_key = MD_NOKEY;
  dev_md_t m_dev = MD_NODEV;
  mdkey_t l_key = MD_NOKEY;
  bool has_log = false;
  uint32_t l_start = 0, l_data_start = 0, l_size = 0, l_area = 0, l_bytes = 0, l_maxtransfer = 0;
  uint32_t total_blocks = 0;
};

enum class TransFault { None, Short, Length, Type, Master, LogArea };

TransFault decode_trans(const uint8_t* rec, size_t len, TransLayout& out);

// Where the driver keeps the log's device number in its record (a byte
// range the library leaves to the driver).
constexpr size_t kTransLogDevOff = 100;

}  // namespace mddrv
