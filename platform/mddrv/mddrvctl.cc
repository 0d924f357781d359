// mddrvctl: shows and sets the stand-in driver's limits and injected faults
// on this node.
//
//   mddrvctl show
//   mddrvctl limits [units N] [sets N] [meds N]
//   mddrvctl inject REQUEST refuse ERRNO
//   mddrvctl inject REQUEST version N
//   mddrvctl inject REQUEST mde CLASS CODE [ARM1 [ARM2 [ARM3]]]
//   mddrvctl clear [REQUEST]
//   mddrvctl restart                  boot the driver again, as the node's next boot does
//   mddrvctl owner SETNO yes|no       mark a set as taken by this node or not
//   mddrvctl unit SET/UNIT MODULE|none  give a set a unit answered by a module, or take it away
//   mddrvctl open PATH                open a metadevice special file and ask the driver's version
//   mddrvctl fail SET/UNIT COMP       make a stripe's component (index in its component array) or a RAID's column fail
//   mddrvctl translog SET/UNIT okay|error|herror  the state of a trans unit's log (every unit on that log)
//   mddrvctl pace BLOCKS|stop         the resync worker's pace in blocks per second, or stop it
//
// REQUEST is a request name (MD_IOC_GET_NAME) or code (0x5606).
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot.h"
#include <metadisk.h>

#include "mddrv_ctl.h"
#include "trans_model.h"
#include "namespace.h"
#include "requests.h"
#include "resync_worker.h"
#include "state.h"
#include "userrec.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: mddrvctl show\n"
               "       mddrvctl limits [units N] [sets N] [meds N]\n"
               "       mddrvctl inject REQUEST refuse ERRNO\n"
               "       mddrvctl inject REQUEST version N\n"
               "       mddrvctl inject REQUEST mde CLASS CODE [ARM1 [ARM2 [ARM3]]]\n"
               "       mddrvctl clear [REQUEST]\n"
               "       mddrvctl restart\n"
               "       mddrvctl owner SETNO yes|no\n"
               "       mddrvctl unit SET/UNIT MODULE|none\n"
               "       mddrvctl open PATH\n"
               "       mddrvctl fail SET/UNIT COMP\n"
               "       mddrvctl translog SET/UNIT okay|error|herror\n"
               "       mddrvctl pace BLOCKS_PER_SECOND|stop\n"
               "       mddrvctl read PATH OFFSET LENGTH\n"
               "       mddrvctl write PATH OFFSET TEXT\n");
  return 2;
}

int failed(const char* what, int err) {
  std::fprintf(stderr, "mddrvctl: %s: %s\n", what, std::strerror(err));
  return 1;
}

int show() {
  mddrv::Limits l;
  if (int rc = mddrv::read_limits(l)) return failed("limits", rc);
  std::printf("units %lu\nsets %lu\nmeds %lu\n", l.units, l.sets, l.meds);
  std::vector<mddrv::Fault> faults;
  if (int rc = mddrv::read_faults(faults)) return failed("faults", rc);
  for (const auto& f : faults) std::printf("inject %s\n", mddrv::format_fault(f).c_str());
  return 0;
}

int limits(const std::vector<std::string>& args) {
  if (args.size() % 2 != 0) return usage();
  mddrv::Limits l;
  int rc = mddrv::read_limits(l);
  // A damaged limits file is replaced, starting from the defaults.
  if (rc == EIO) std::fprintf(stderr, "mddrvctl: limits: damaged, starting from the defaults\n");
  else if (rc != 0) return failed("limits", rc);
  for (size_t i = 0; i < args.size(); i += 2) {
    unsigned long* field = args[i] == "units" ? &l.units
                           : args[i] == "sets" ? &l.sets
                           : args[i] == "meds" ? &l.meds
                                               : nullptr;
    if (field == nullptr || !mddrv::parse_number(args[i + 1], ~0UL, *field)) return usage();
  }
  if ((rc = mddrv::write_limits(l)) != 0) return failed("limits", rc);
  return 0;
}

int inject(const std::vector<std::string>& args) {
  if (args.size() < 3) return usage();
  const mddrv::Request* r = mddrv::find_request_by_name(args[0]);
  if (r == nullptr) {
    std::fprintf(stderr, "mddrvctl: %s: unknown request\n", args[0].c_str());
    return 1;
  }
  mddrv::Fault f;
  f.cmd = r->code;
  unsigned long v = 0;
  if (args[1] == "refuse" && args.size() == 3) {
    f.kind = mddrv::FaultKind::Refuse;
    if (!mddrv::parse_number(args[2], 4095, f.value)) return usage();
  } else if (args[1] == "version" && args.size() == 3) {
    f.kind = mddrv::FaultKind::Version;
    if (!mddrv::parse_number(args[2], 0xffffffffUL, f.value)) return usage();
  } else if (args[1] == "mde" && args.size() >= 4 && args.size() <= 7) {
    f.kind = mddrv::FaultKind::ErrorRecord;
    uint32_t* fields[] = {&f.errclass, &f.errnum, &f.arm[0], &f.arm[1], &f.arm[2]};
    for (size_t i = 2; i < args.size(); ++i) {
      if (!mddrv::parse_number(args[i], 0xffffffffUL, v)) return usage();
      *fields[i - 2] = static_cast<uint32_t>(v);
    }
  } else {
    return usage();
  }
  if (int rc = mddrv::inject_fault(f)) return failed(args[0].c_str(), rc);
  return 0;
}

int clear(const std::vector<std::string>& args) {
  if (args.size() > 1) return usage();
  unsigned long cmd = 0;
  if (args.size() == 1) {
    const mddrv::Request* r = mddrv::find_request_by_name(args[0]);
    if (r == nullptr) {
      std::fprintf(stderr, "mddrvctl: %s: unknown request\n", args[0].c_str());
      return 1;
    }
    cmd = r->code;
  }
  if (int rc = mddrv::clear_faults(cmd)) return failed("clear", rc);
  return 0;
}

int owner(const std::vector<std::string>& args) {
  unsigned long setno = 0;
  if (args.size() != 2 || !mddrv::parse_number(args[0], mddrv::kMaxSetsLimit, setno) ||
      (args[1] != "yes" && args[1] != "no"))
    return usage();
  if (int rc = mddrv::set_taken(static_cast<uint32_t>(setno), args[1] == "yes")) return failed("owner", rc);
  return 0;
}

// "SET/UNIT", both decimal.
bool parse_unit(const std::string& word, minor_t& mnum) {
  unsigned long setno = 0, u = 0;
  size_t slash = word.find('/');
  if (slash == std::string::npos || !mddrv::parse_number(word.substr(0, slash), mddrv::kMaxSetsLimit - 1, setno) ||
      !mddrv::parse_number(word.substr(slash + 1), mddrv::kMaxUnitsLimit - 1, u))
    return false;
  mnum = MD_MKMIN(setno, u);
  return true;
}

int unit(const std::vector<std::string>& args) {
  minor_t mnum = 0;
  if (args.size() != 2 || !parse_unit(args[0], mnum)) return usage();
  std::string module = args[1] == "none" ? "" : args[1];
  if (int rc = mddrv::set_unit_module(mnum, module)) return failed("unit", rc);
  return 0;
}

int fail(const std::vector<std::string>& args) {
  minor_t mnum = 0;
  unsigned long comp = 0;
  if (args.size() != 2 || !parse_unit(args[0], mnum) || !mddrv::parse_number(args[1], 0xffffffffUL, comp))
    return usage();
  if (int rc = mddrv::fail_unit_component(mnum, static_cast<uint32_t>(comp))) return failed("fail", rc);
  return 0;
}

int translog(const std::vector<std::string>& args) {
  minor_t mnum = 0;
  if (args.size() != 2 || !parse_unit(args[0], mnum)) return usage();
  mddrv::TransReport r;
  if (args[1] == "okay") r.log_error = 0;
  else if (args[1] == "error") r.log_error = LDL_ERROR;
  else if (args[1] == "herror") r.log_error = LDL_HERROR;
  else return usage();
  if (int rc = mddrv::set_trans_report(mnum, r)) return failed("translog", rc);
  return 0;
}

int open_special(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  int fd = mddrv_open(args[0].c_str(), O_RDWR);
  if (fd < 0) return failed(args[0].c_str(), errno);
  md_i_version_t v = 0;
  int rc = mddrv_ioctl(fd, MD_IOC_VERSION, &v) == 0 ? 0 : errno;
  mddrv_close(fd);
  if (rc != 0) return failed(args[0].c_str(), rc);
  std::printf("%s: version 0x%x\n", args[0].c_str(), static_cast<unsigned>(v));
  return 0;
}

// Bytes through a metadevice's special file, which only the driver's calls
// reach: "read PATH OFFSET LENGTH" prints them and a newline, "write PATH
// OFFSET TEXT" writes the text, all of it or nothing.
int transfer(bool write, const std::vector<std::string>& args) {
  unsigned long offset = 0, length = 0;
  if (args.size() != 3 || !mddrv::parse_number(args[1], 1UL << 40, offset) ||
      (!write && !mddrv::parse_number(args[2], 1UL << 20, length)))
    return usage();
  int fd = mddrv_open(args[0].c_str(), write ? O_RDWR : O_RDONLY);
  if (fd < 0) return failed(args[0].c_str(), errno);
  std::string data = write ? args[2] : std::string(length, '\0');
  // A write that would run past the unit's end is refused before any of it
  // is written: the driver itself writes what fits.
  char last = 0;
  ssize_t fits = write && !data.empty() ? mddrv_pread(fd, &last, 1, static_cast<off_t>(offset + data.size() - 1)) : 1;
  if (fits != 1) {
    int err = fits < 0 ? errno : ENOSPC;
    mddrv_close(fd);
    return failed(args[0].c_str(), err);
  }
  ssize_t n = write ? mddrv_pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset))
                    : mddrv_pread(fd, data.data(), data.size(), static_cast<off_t>(offset));
  int err = n < 0 ? errno : EIO;
  mddrv_close(fd);
  if (n != static_cast<ssize_t>(data.size())) return failed(args[0].c_str(), err);
  if (!write) {
    data += '\n';
    std::fwrite(data.data(), 1, data.size(), stdout);
  }
  return 0;
}

int pace(const std::vector<std::string>& args) {
  unsigned long v = 0;
  if (args.size() != 1 || (args[0] != "stop" && !mddrv::parse_number(args[0], mddrv::kMaxPace, v))) return usage();
  if (int rc = mddrv::write_resync_pace(args[0] == "stop" ? 0 : v)) return failed("pace", rc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string verb = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "show" && args.empty()) return show();
  if (verb == "limits") return limits(args);
  if (verb == "inject") return inject(args);
  if (verb == "clear") return clear(args);
  if (verb == "restart" && args.empty()) {
    if (int rc = mddrv::boot_driver()) return failed("restart", rc);
    return 0;
  }
  if (verb == "owner") return owner(args);
  if (verb == "unit") return unit(args);
  if (verb == "open") return open_special(args);
  if (verb == "fail") return fail(args);
  if (verb == "translog") return translog(args);
  if (verb == "pace") return pace(args);
  if (verb == "read" || verb == "write") return transfer(verb == "write", args);
  return usage();
}
