// Test helper run inside cluster nodes: a concatenation made on a slice
// through the driver's unit requests, its record, and bytes through its
// special file.
//
//   mdunit concat SETNO UNIT SLICE BLOCKS  name the slice in the set and make
//                                          unit UNIT on its first BLOCKS blocks
//   mdunit record SETNO UNIT               print the unit's record in hex
//   mdunit write PATH OFFSET TEXT          write TEXT at byte OFFSET of a unit
//   mdunit read PATH OFFSET LENGTH         print LENGTH bytes at OFFSET
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disksim.h"
#include <metadisk.h>

namespace {

// Returns 1 so that a caller can report and leave with the exit status in one statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "mdunit: %s\n", what.c_str());
  return 1;
}

// Ends the process on trailing characters, such as "12x", so callers can use the result inside an
// argument list without checking it.
unsigned long number(const char* text) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0') std::exit(fail(std::string(text) + ": not a number"));
  return v;
}

// The request's answer: empty when accepted with a clear error record.
template <typename Block>
std::string send(int fd, unsigned long cmd, Block& b, const md_error_t& mde) {
  // mde refers to a field inside b, so after the call it shows what the request wrote there. A
  // request can thus fail in two ways: through errno, or with a successful call and a filled error
  // record.
  if (mddrv_ioctl(fd, cmd, &b) != 0) return std::strerror(errno);
  if (mde.errclass == MDEC_VOID && mde.info.void_error.errnum == 0) return {};
  return "error class " + std::to_string(mde.errclass) + " code " + std::to_string(mde.info.void_error.errnum);
}

// Works in two requests, and the order matters: adding the name yields the key that the unit's
// record must carry for its component. The record is then built by hand as one row with one
// component and passed to the create request.
int concat(int fd, uint32_t setno, uint32_t unit, const std::string& slice, uint32_t blocks) {
  struct stat st;
  if (stat(slice.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return fail(slice + ": not a block device");
  mdnm_params_t n;
  // Zeroing also leaves the key at 0, which asks for a new key.
  std::memset(&n, 0, sizeof n);
  std::strcpy(n.drvnm, DISKSIM_DRIVER);
  n.setno = setno;
  n.mnum = minor(st.st_rdev);
  n.devname = reinterpret_cast<uintptr_t>(slice.c_str());
  // The length counts the terminating zero byte.
  n.devname_len = static_cast<uint32_t>(slice.size() + 1);
  if (std::string e = send(fd, MD_IOC_ADD_NAME, n, n.mde); !e.empty()) return fail(slice + ": " + e);
  // The set and unit numbers are packed into one minor number; record() must build it the same way
  // to find the unit.
  minor_t mnum = MD_MKMIN(setno, unit);
  // Fields not stored below stay zero. Both this size and the component offset are computed for
  // one row, so adding rows means changing both.
  std::vector<uint8_t> rec(MD_STRIPE_REC_SIZE(1, 1), 0);
  uint8_t* p = rec.data();
  size_t c = MD_STRIPE_COMP_OFFSET(1);
  // The record is stored big-endian field by field, whatever the byte order of the host.
  md_be32_put(p, MD_UN_TYPE_OFF, MD_TYPE_STRIPE);
  md_be32_put(p, MD_UN_SELF_ID_OFF, mnum);
  md_be32_put(p, MD_UN_SIZE_OFF, static_cast<uint32_t>(rec.size()));
  // With a single row, the unit's total and actual sizes, the row's length and the row's end are
  // all the same number: BLOCKS 1000 puts 1000 in all four fields.
  md_be32_put(p, MD_UN_TOTAL_BLOCKS_OFF, blocks);
  md_be32_put(p, MD_UN_ACTUAL_BLOCKS_OFF, blocks);
  md_be32_put(p, MD_STRIPE_HSP_ID_OFF, static_cast<uint32_t>(-1));
  md_be32_put(p, MD_STRIPE_NROWS_OFF, 1);
  md_be32_put(p, MD_STRIPE_COMP_OFFSET_OFF, static_cast<uint32_t>(c));
  md_be32_put(p, MD_STRIPE_ROWS_OFF + MD_ROW_NCOMP_OFF, 1);
  md_be32_put(p, MD_STRIPE_ROWS_OFF + MD_ROW_BLOCKS_OFF, blocks);
  md_be32_put(p, MD_STRIPE_ROWS_OFF + MD_ROW_END_BLOCK_OFF, blocks);
  md_be32_put(p, MD_STRIPE_ROWS_OFF + MD_ROW_INTERLACE_OFF, 32);
  // Ties the component to the name added above; n.key was filled in by that request.
  md_be32_put(p, c + MD_COMP_KEY_OFF, n.key);
  md_be32_put(p, c + MD_COMP_DEV_OFF, MD_MAKEDEV(major(st.st_rdev), minor(st.st_rdev)));
  md_be32_put(p, c + MD_COMP_STATE_OFF, CS_OKAY);
  md_i_create_unit_t cr;
  std::memset(&cr, 0, sizeof cr);
  std::strcpy(cr.md_driver.md_driver, MD_STRIPE);
  cr.md_driver.setno = setno;
  cr.mnum = mnum;
  // The request carries the record's address as an integer, so rec must stay alive and unresized
  // until the call returns.
  cr.mdp = reinterpret_cast<uintptr_t>(p);
  cr.size = static_cast<uint32_t>(rec.size());
  if (std::string e = send(fd, MD_IOC_CREATE_UNIT, cr, cr.mde); !e.empty()) return fail("create: " + e);
  return 0;
}

// Asks twice with the same block: the first call, with no buffer, brings back the record's size,
// and the second fills a buffer of that size.
int record(int fd, uint32_t setno, uint32_t unit) {
  md_i_get_unit_t g;
  std::memset(&g, 0, sizeof g);
  std::strcpy(g.md_driver.md_driver, MD_STRIPE);
  g.md_driver.setno = setno;
  g.mnum = MD_MKMIN(setno, unit);
  if (std::string e = send(fd, MD_IOC_GET_UNIT, g, g.mde); !e.empty()) return fail("get: " + e);
  std::vector<uint8_t> rec(g.size);
  g.mdp = reinterpret_cast<uintptr_t>(rec.data());
  if (std::string e = send(fd, MD_IOC_GET_UNIT, g, g.mde); !e.empty()) return fail("get: " + e);
  // Two digits per byte, so 5 prints as 05 and the output is twice as long as the record.
  for (uint8_t b : rec) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

// The last argument depends on the verb: the text itself for a write, a decimal length for a read.
int transfer(const char* verb, const std::string& path, off_t offset, const char* arg) {
  bool write = std::strcmp(verb, "write") == 0;
  int fd = mddrv_open(path.c_str(), write ? O_RDWR : O_RDONLY);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  // One string serves both directions. A write sends the text without its terminating zero; a read
  // gets a buffer of the requested length to fill.
  std::string data = write ? std::string(arg) : std::string(number(arg), '\0');
  ssize_t n = write ? mddrv_pwrite(fd, data.data(), data.size(), offset) : mddrv_pread(fd, data.data(), data.size(), offset);
  // Saved before the close, which may change errno.
  int err = errno;
  mddrv_close(fd);
  // A partial transfer counts as a failure, but errno is meaningful only when the result is
  // negative.
  if (n != static_cast<ssize_t>(data.size())) return fail(path + ": " + (n < 0 ? std::strerror(err) : "short transfer"));
  if (!write) std::printf("%s\n", data.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  // Handled before the administrative device is opened, because these verbs use only the unit's
  // own special file.
  if ((verb == "write" || verb == "read") && argc == 5) return transfer(argv[1], argv[2], static_cast<off_t>(number(argv[3])), argv[4]);
  int fd = mddrv_open(ADMSPECIAL, O_RDWR);
  if (fd < 0) return fail(std::string(ADMSPECIAL) + ": " + std::strerror(errno));
  if (verb == "concat" && argc == 6)
    return concat(fd, static_cast<uint32_t>(number(argv[2])), static_cast<uint32_t>(number(argv[3])), argv[4],
                  static_cast<uint32_t>(number(argv[5])));
  if (verb == "record" && argc == 4) return record(fd, static_cast<uint32_t>(number(argv[2])), static_cast<uint32_t>(number(argv[3])));
  // Reached for an unknown verb and also for a known one with the wrong number of arguments.
  return fail("usage: mdunit concat SETNO UNIT SLICE BLOCKS | record SETNO UNIT | write PATH OFFSET TEXT | read PATH OFFSET LENGTH");
}
