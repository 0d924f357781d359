// The metadisk driver's admin device: one descriptor per process, the
// interface version check, and sending requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "meta_base.h"

namespace {

int admin_fd = -1;
std::atomic<uint64_t> driver_changes{0};

// Requests that only read. A module's own codes overlap from one module to
// another, so of those only the pool read counts, by its module's name.
bool reads_only(int cmd, const void* data) {
  switch (cmd) {
    case MD_IOC_GET_UNIT:
    case MD_IOC_GET_NAME:
    case MD_IOC_GET_MODULE:
    case MD_IOC_NEXT_UNIT:
    case MD_IOC_LIST_UNITS:
    case MD_IOC_GET_DEVS:
    case MD_DB_GET_DEV:
    case MD_DB_ENDDEV:
    case MD_IOC_RESYNC_STATUS:
    case MD_DB_GETOPTLOC:
    case MD_DB_QUERY_OWNER:
    case MD_IOC_MAX_SETS:
    case MD_IOC_NEXT_KEY:
    case MD_IOC_VERSION:
    case MD_IOC_MAX_UNITS:
    case MD_IOC_IS_OPEN:
    case MD_IOC_MAX_MEDS:
    case MD_IOC_MED_TABLE_SIZE:
    case MD_IOC_GET_MED_TABLE:
      return true;
    case MD_IOC_HS_GET: {
      auto* hdr = static_cast<const md_i_driver_t*>(data);
      return hdr != nullptr && std::strncmp(hdr->md_driver, MD_HOTSPARES, MD_DRIVERNAMELEN) == 0;
    }
    default:
      return false;
  }
}

// Major number of the driver, learned from the admin device; -1 until known.
long md_major = -1;

// Names a record the driver filled (class, code and arm only) the way the
// constructors name theirs.
void name_driver_error(md_error_t* ep, const char* name) {
  md_error_t rec = *ep;
  const md_error_info_t& i = rec.info;
  int code = mderrnum(&rec);
  switch (rec.errclass) {
    case MDEC_VOID: mderror(ep, i.void_error.errnum, name); return;
    case MDEC_SYS: mdsyserror(ep, i.sys_error.errnum, name); return;
    case MDEC_DEV: mddeverror(ep, i.dev_error.errnum, i.dev_error.dev, name); return;
    case MDEC_USE: mduseerror(ep, i.use_error.errnum, i.use_error.dev, nullptr, name); return;
    case MDEC_MD: mdmderror(ep, i.md_error.errnum, i.md_error.mnum, name); return;
    case MDEC_COMP: mdcomperror(ep, i.comp_error.errnum, i.comp_error.comp.mnum, i.comp_error.comp.dev, name); return;
    case MDEC_HSP: mdhsperror(ep, i.hsp_error.errnum, i.hsp_error.hsp, name); return;
    case MDEC_HS: mdhserror(ep, i.hs_error.errnum, i.hs_error.hs.hsp, i.hs_error.hs.dev, name); return;
    case MDEC_MDDB:
      mdmddberror(ep, i.mddb_error.errnum, i.mddb_error.mnum, i.mddb_error.setno, i.mddb_error.size, name);
      return;
    case MDEC_DS: mddserror(ep, i.ds_error.errnum, i.ds_error.setno, nullptr, nullptr, name); return;
    default: break;
  }
  // No constructor for this class: the record keeps class and code, and is
  // named as a record without an arm (an RPC status names the host instead).
  mdclrerror(ep);
  ep->errclass = rec.errclass;
  ep->info.void_error.errnum = static_cast<md_void_errno_t>(code);
  bool rpc_host = rec.errclass == MDEC_RPC && name != nullptr && *name != '\0';
  ep->host = Strdup(rpc_host ? name : mynode());
  if (!rpc_host && name != nullptr && *name != '\0') ep->name = Strdup(name);
}

// Sends one request on fd; 0, or -1 with ep filled.
int send_request(int fd, int cmd, void* data, md_error_t* ep, const char* name) {
  if (!reads_only(cmd, data)) driver_changes.fetch_add(1, std::memory_order_relaxed);
  mdclrerror(ep);
  if (mddrv_ioctl(fd, static_cast<unsigned long>(cmd), data) != 0) return mdsyserror(ep, errno, name);
  if (!mdisok(ep)) {
    name_driver_error(ep, name);
    return -1;
  }
  return 0;
}

// The driver's major number, from the open descriptor or else from the
// admin device's special file; -1 when neither tells.
long driver_major() {
  if (md_major < 0) {
    struct stat st;
    if (stat(ADMSPECIAL, &st) == 0 && S_ISCHR(st.st_mode)) md_major = static_cast<long>(major(st.st_rdev));
  }
  return md_major;
}

}  // namespace

extern "C" int open_admin(md_error_t* ep) {
  if (admin_fd >= 0) return admin_fd;
  int fd = mddrv_open(ADMSPECIAL, O_RDWR);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = mddrv_open(ADMSPECIAL, O_RDONLY);
  if (fd < 0) return mdsyserror(ep, errno, ADMSPECIAL);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    mddrv_close(fd);
    return mdsyserror(ep, err, ADMSPECIAL);
  }
  md_major = static_cast<long>(major(st.st_rdev));
  md_i_version_t version = 0;
  md_error_t scratch = mdnullerror;
  if (send_request(fd, MD_IOC_VERSION, &version, &scratch, ADMSPECIAL) != 0) {
    mddrv_close(fd);
    return mdstealerror(ep, &scratch);
  }
  if (version != MD_IOCTL_VERSION) {
    // Not kept open: a later call checks again rather than trusting it.
    mddrv_close(fd);
    return mderror(ep, MDE_DRIVER_VERSION, nullptr);
  }
  admin_fd = fd;
  return admin_fd;
}

extern "C" int close_admin(md_error_t* ep) {
  if (admin_fd < 0) return 0;
  int fd = admin_fd;
  admin_fd = -1;
  if (mddrv_close(fd) != 0) return mdsyserror(ep, errno, ADMSPECIAL);
  return 0;
}

extern "C" int metaioctl(int cmd, void* data, md_error_t* ep, const char* name) {
  int fd = open_admin(ep);
  if (fd < 0) return -1;
  return send_request(fd, cmd, data, ep, name);
}

extern "C" uint64_t meta_driver_changes(void) { return driver_changes.load(std::memory_order_relaxed); }

extern "C" set_t meta_get_nunits(md_error_t* ep) {
  static set_t nunits = 0;
  if (nunits == 0) {
    md_i_max_units_t n = 0;
    if (metaioctl(MD_IOC_MAX_UNITS, &n, ep, ADMSPECIAL) != 0) return 0;
    nunits = n;
  }
  return nunits;
}

extern "C" dev_md_t metamakedev(minor_t mnum) {
  long maj = driver_major();
  if (maj < 0) return MD_NODEV;
  return MD_MAKEDEV(maj, mnum);
}

extern "C" int meta_dev_ismeta(dev_md_t dev) {
  long maj = driver_major();
  return maj >= 0 && dev != MD_NODEV && static_cast<long>(MD_DEV_MAJOR(dev)) == maj;
}
