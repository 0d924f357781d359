// Error records: the constructors and their naming rule, the texts of a
// record, printing to standard error, the log file and the system log, and
// the local node name every record carries.
#include <errno.h>
#include <libintl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "error_texts.h"
#include "meta_base.h"

// Builds error records, turns them into text and reports them. A constructor clears the record,
// sets class, code and arm, and lets mde_fill_names add host and name; it returns -1, so a caller
// can return its result directly. For printing, mde_format joins those parts with the class text,
// and mde_vperror sends the line to standard error, the log file and the system log. A record owns
// its strings until mdclrerror frees them or mdstealerror moves them, so it must start out as
// mdnullerror. Formatted texts share static buffers and last until the next one is made.
extern "C" const md_error_t mdnullerror = {};

namespace {

constexpr size_t kTextSize = 1024;
char class_text_buf[kTextSize];  // mde_class_text
char format_buf[kTextSize];      // mde_format

// Catalogue look-up; the empty text is its own translation (the catalogue
// would answer it with its header).
const char *tr(const char *s) { return s[0] == '\0' ? s : dgettext(TEXT_DOMAIN, s); }

bool nonempty(const char *s) { return s != nullptr && s[0] != '\0'; }
const char *orempty(const char *s) { return s != nullptr ? s : ""; }

// Appends into a fixed buffer, cutting what does not fit; always terminated.
class Text {
 public:
  Text(char *buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }
  // Going through "%s" keeps a percent sign in s from being read as a directive.
  void add(const char *s) { addf("%s", s); }
  void addf(const char *fmt, ...) MD_PRINTFLIKE(2, 3) {
    va_list ap;
    va_start(ap, fmt);
    vaddf(fmt, ap);
    va_end(ap);
  }
  void vaddf(const char *fmt, va_list ap) {
    // len_ stays at most cap_ - 1, so room cannot wrap below 1. With cap_ 8 and len_ 5, room is 3:
    // adding "abcd" writes "ab" and the terminator, vsnprintf returns 4, and len_ becomes min(5 +
    // 4, 7) = 7.
    size_t room = cap_ - len_;
    if (room <= 1) {
      cut_ = true;
      return;
    }
    int n = vsnprintf(buf_ + len_, room, fmt, ap);
    if (n < 0) {
      buf_[len_] = '\0';
      return;
    }
    if (static_cast<size_t>(n) >= room) cut_ = true;
    len_ = std::min(len_ + static_cast<size_t>(n), cap_ - 1);
  }
  // Ends the text with a newline, even when it had to be cut.
  void end_line() {
    // The newline needs a free byte beside the terminator. In a full buffer of 1024 it replaces
    // the last character, at index 1022, and the terminator stands at 1023. This is why cap_ must
    // be at least 2.
    if (cut_ || len_ + 1 >= cap_) {
      buf_[cap_ - 2] = '\n';
      buf_[cap_ - 1] = '\0';
      len_ = cap_ - 1;
    } else {
      add("\n");
    }
  }

 private:
  char *buf_;
  size_t cap_;
  size_t len_ = 0;
  bool cut_ = false;
};

// A new string of the formatted text (library allocation).
char *dupf(const char *fmt, ...) MD_PRINTFLIKE(1, 2);
char *dupf(const char *fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  // The first vsnprintf, which only measures, uses up ap, so the second pass needs its own copy. A
  // text of 5 characters such as "0/d10" gets 6 bytes; a failed format gives an empty string.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  size_t size = n < 0 ? 1 : static_cast<size_t>(n) + 1;
  char *p = static_cast<char *>(Malloc(size));
  if (n < 0 || vsnprintf(p, size, fmt, ap2) < 0) p[0] = '\0';
  va_end(ap2);
  return p;
}

// Display names, each a new string (or null for none).
char *mde_mnum_name(minor_t mnum) {
  // The name goes into the record as it is and mdclrerror frees it, so get_mdname must hand over a
  // string that Free can release. Without one, unit 10 of set 0 becomes "0/d10".
  if (char *name = get_mdname(mnum)) return name;
  return dupf("%lu/d%lu", static_cast<unsigned long>(MD_MIN2SET(mnum)),
              static_cast<unsigned long>(MD_MIN2UNIT(mnum)));
}

char *mde_dev_name(set_t setno, dev_md_t dev) {
  // Tested before the split below, as MD_NODEV is no real pair of major and minor. The copy is
  // needed because the record frees its name, and a catalogue text must not be freed.
  if (dev == MD_NODEV) return Strdup(tr("unknown device"));
  if (char *name = get_devname(setno, dev)) return name;
  return dupf("%lu.%lu", static_cast<unsigned long>(MD_DEV_MAJOR(dev)),
              static_cast<unsigned long>(MD_DEV_MINOR(dev)));
}

char *mde_hsp_name(hsp_t hsp) {
  if (char *name = get_hspname(hsp)) return name;
  return dupf("%lu/hsp%03lu", static_cast<unsigned long>(HSP_SET(hsp)),
              static_cast<unsigned long>(HSP_ID(hsp)));
}

char *mde_setno_name(set_t setno) {
  // -1 stands for no set: the name stays null and mde_format leaves that part out.
  if (setno == static_cast<set_t>(-1)) return nullptr;
  // The look-up reports into a scratch record, so its failure does not touch the error being named
  // and only leads to the numeric form.
  md_error_t status = mdnullerror;
  mdsetname_t *sp = metasetnosetname(setno, &status);
  mdclrerror(&status);
  if (sp != nullptr && sp->setname != nullptr) return Strdup(sp->setname);
  return dupf(tr("setno %lu"), static_cast<unsigned long>(setno));
}

// "first: second", consuming both.
char *joined(char *first, char *second) {
  char *name = dupf("%s: %s", orempty(first), orempty(second));
  Free(first);
  Free(second);
  return name;
}

// The naming rule: host, then the given name or one derived from the arm.
void mde_fill_names(md_error_t *ep, const char *name) {
  // Expects host and name to be null, as after mdclrerror, since they are overwritten without
  // being freed. For an RPC error the given name is the remote host, so it takes the place of the
  // local node and no name is set.
  if (ep->errclass == MDEC_RPC && nonempty(name)) {
    ep->host = Strdup(name);
    return;
  }
  ep->host = Strdup(mynode());
  if (nonempty(name)) {
    ep->name = Strdup(name);
    return;
  }
  md_error_info_t &ip = ep->info;
  switch (ep->errclass) {
    case MDEC_DEV:
      ep->name = mde_dev_name(static_cast<set_t>(-1), ip.dev_error.dev);
      break;
    case MDEC_USE:
      ep->name = mde_dev_name(static_cast<set_t>(-1), ip.use_error.dev);
      if (ip.use_error.where == nullptr) ip.use_error.where = Strdup(tr("unknown"));
      break;
    case MDEC_MD:
      ep->name = mde_mnum_name(ip.md_error.mnum);
      break;
    case MDEC_COMP: {
      const comp_t &c = ip.comp_error.comp;
      // The set comes from the unit's minor number, so the device is looked up in that set; the
      // device and use arms carry none and pass -1.
      ep->name = joined(mde_mnum_name(c.mnum), mde_dev_name(MD_MIN2SET(c.mnum), c.dev));
      break;
    }
    case MDEC_HSP:
      ep->name = mde_hsp_name(ip.hsp_error.hsp);
      break;
    case MDEC_HS: {
      const hs_t &h = ip.hs_error.hs;
      ep->name = joined(mde_hsp_name(h.hsp), mde_dev_name(HSP_SET(h.hsp), h.dev));
      break;
    }
    case MDEC_MDDB:
      // A unit number of -1 means that no unit is concerned, and the set gives the name instead.
      if (ip.mddb_error.mnum != static_cast<minor_t>(-1))
        ep->name = mde_mnum_name(ip.mddb_error.mnum);
      else
        ep->name = mde_setno_name(ip.mddb_error.setno);
      break;
    case MDEC_DS:
      ep->name = mde_setno_name(ip.ds_error.setno);
      break;
    default:  // void, system, RPC: no name
      break;
  }
}

// Fills text with the code's entry, its directives taken from the record.
void add_code_text(Text &text, const md_error_t *ep, const mde::md_code_text &entry) {
  const char *fmt = tr(entry.text);
  // Only disk set records have a node and a drive, and only replica records a size. The tables
  // keep to this: args that use ds stand only in ds_texts, those that use db only in mddb_texts.
  const md_mddb_error_t &db = ep->info.mddb_error;
  const md_ds_error_t &ds = ep->info.ds_error;
  const char *node = orempty(ds.node);
  const char *drive = orempty(ds.drive);
  switch (entry.args) {
    case mde::ARGS_NONE: text.add(fmt); break;
    case mde::ARGS_SIZE: text.addf(fmt, static_cast<int>(db.size)); break;
    case mde::ARGS_SIZE_MAX: text.addf(fmt, static_cast<int>(db.size), MDDB_NLB); break;
    case mde::ARGS_NODE: text.addf(fmt, node); break;
    case mde::ARGS_DRIVE: text.addf(fmt, drive); break;
    case mde::ARGS_DRIVE_NODE: text.addf(fmt, drive, node); break;
    case mde::ARGS_NODE_DRIVE: text.addf(fmt, node, drive); break;
    case mde::ARGS_NODE_SETNO: text.addf(fmt, node, static_cast<long>(ds.setno)); break;
    case mde::ARGS_MED_NODE: text.addf(fmt, "rpc.mediatord", node); break;
  }
}

// The text of the record's class and code, in the class-text buffer.
const char *mde_class_text(const md_error_t *ep) {
  Text text(class_text_buf, sizeof class_text_buf);
  int code = mderrnum(ep);
  switch (ep->errclass) {
    case MDEC_SYS:
      // strerror makes up a text for numbers it does not know; the name
      // look-up tells those apart.
      if (strerrorname_np(code) != nullptr)
        text.add(strerror(code));
      else
        text.addf(tr("unknown errno %d out of range"), code);
      break;
    case MDEC_RPC:
      text.add(clnt_sperrno(ep->info.rpc_error.errnum));
      break;
    case MDEC_VOID:
    case MDEC_DEV:
    case MDEC_USE:
    case MDEC_MD:
    case MDEC_COMP:
    case MDEC_HSP:
    case MDEC_HS:
    case MDEC_MDDB:
    case MDEC_DS:
      if (const mde::md_code_text *entry = mde::code_text(ep->errclass, code)) {
        add_code_text(text, ep, *entry);
        if (ep->errclass == MDEC_USE) text.add(orempty(ep->info.use_error.where));
      } else {
        text.addf(tr(mde::fallback_text(ep->errclass)), code);
      }
      break;
    default:
      text.addf(tr("unknown error class %d"), static_cast<int>(ep->errclass));
      break;
  }
  return class_text_buf;
}

// The composed text "host: extra: name: caller: class text\n".
const char *mde_format(const md_error_t *ep, const char *fmt, va_list ap) {
  // The caller's text and the class text are made first: the caller's
  // arguments may point into the composed-text buffer of an earlier call.
  char caller[kTextSize];
  caller[0] = '\0';
  bool with_caller = nonempty(fmt);
  if (with_caller && vsnprintf(caller, sizeof caller, fmt, ap) < 0) caller[0] = '\0';
  const char *class_text = mde_class_text(ep);

  Text text(format_buf, sizeof format_buf);
  // Null or empty parts vanish with their separator. Host alpha, no extra, name d10 and caller
  // text "attach" give "alpha: d10: attach: unit not found" and a newline for MDE_UNIT_NOT_FOUND.
  for (const char *part : {ep->host, ep->extra, ep->name}) {
    if (nonempty(part)) {
      text.add(part);
      text.add(": ");
    }
  }
  if (with_caller) {
    text.add(caller);
    text.add(": ");
  }
  text.add(class_text);
  text.end_line();
  return format_buf;
}

void log_sync(FILE *fp) {
  // fflush comes first, as fsync only writes out what has already left the stdio buffer. Failures
  // are ignored, so a log problem does not get in the way of the report.
  fflush(fp);
  fsync(fileno(fp));
}

void mde_vperror(const md_error_t *ep, const char *fmt, va_list ap) {
  const char *text = mde_format(ep, fmt, ap);
  fprintf(stderr, "%s: %s\n", myname, text);
  fflush(stderr);
  if (metalogfp != nullptr) {
    md_logpfx(metalogfp);
    fprintf(metalogfp, "%s\n", text);
    log_sync(metalogfp);
  }
  if (metasyslog) syslog(LOG_ERR, "%s", text);
}

// Clears the record and sets its class; the caller sets the arm.
md_error_info_t &start(md_error_t *ep, md_errclass_t errclass) {
  // Must run before errclass changes: mdclrerror looks at the old class to decide which strings of
  // the arm to free. Strings passed to a constructor must not belong to ep, as they are copied
  // only after this.
  mdclrerror(ep);
  ep->errclass = errclass;
  return ep->info;
}

}  // namespace

extern "C" {

int mderrnum(const md_error_t *ep) {
  const md_error_info_t &ip = ep->info;
  switch (ep->errclass) {
    case MDEC_SYS: return ip.sys_error.errnum;
    case MDEC_RPC: return static_cast<int>(ip.rpc_error.errnum);
    case MDEC_DEV: return ip.dev_error.errnum;
    case MDEC_USE: return ip.use_error.errnum;
    case MDEC_MD: return ip.md_error.errnum;
    case MDEC_COMP: return ip.comp_error.errnum;
    case MDEC_HSP: return ip.hsp_error.errnum;
    case MDEC_HS: return ip.hs_error.errnum;
    case MDEC_MDDB: return ip.mddb_error.errnum;
    case MDEC_DS: return ip.ds_error.errnum;
    default: return ip.void_error.errnum;  // every arm starts with the code
  }
}

// The class alone is not enough, because mderror also stores real errors under MDEC_VOID.
int mdisok(const md_error_t *ep) { return ep->errclass == MDEC_VOID && mderrnum(ep) == 0; }

int mdiserror(const md_error_t *ep, md_errclass_t errclass, int errnum) {
  return ep->errclass == errclass && mderrnum(ep) == errnum;
}

// Frees through the record's pointers, so the record must have been initialised before the first
// call. The reset at the end drops the freed pointers, so clearing twice does not free twice.
void mdclrerror(md_error_t *ep) {
  if (ep == nullptr) return;
  Free(ep->host);
  Free(ep->extra);
  Free(ep->name);
  // Which strings the arm owns depends on the class; an arm that gains a string needs a branch
  // here too.
  if (ep->errclass == MDEC_USE) {
    Free(ep->info.use_error.where);
  } else if (ep->errclass == MDEC_DS) {
    Free(ep->info.ds_error.node);
    Free(ep->info.ds_error.drive);
  }
  *ep = mdnullerror;
}

int mderror(md_error_t *ep, md_void_errno_t errnum, const char *name) {
  if (ep == nullptr) return -1;
  start(ep, MDEC_VOID).void_error.errnum = errnum;
  mde_fill_names(ep, name);
  return -1;
}

// With errnum 0 the result is still -1, but the record passes mdisok and prints as "no error",
// with host and name filled in.
int mdsyserror(md_error_t *ep, int errnum, const char *name) {
  if (ep == nullptr) return -1;
  mdclrerror(ep);
  if (errnum != 0) {  // errno 0 is no error: the record stays clear
    ep->errclass = MDEC_SYS;
    ep->info.sys_error.errnum = errnum;
  }
  mde_fill_names(ep, name);
  return -1;
}

int mdrpcerror(md_error_t *ep, CLIENT *clntp, const char *host, const char *extra) {
  if (ep == nullptr) return -1;
  struct rpc_err rpcerr = {};
  // Reads the status kept in the handle, so the handle may be destroyed only afterwards.
  clnt_geterr(clntp, &rpcerr);
  start(ep, MDEC_RPC).rpc_error.errnum = rpcerr.re_status;
  mde_fill_names(ep, host);
  mderrorextra(ep, extra);
  return -1;
}

int mdrpccreateerror(md_error_t *ep, const char *host, const char *extra) {
  if (ep == nullptr) return -1;
  // A failed creation leaves no handle, so the status comes from the global rpc_createerr; another
  // failed creation in between would overwrite it.
  start(ep, MDEC_RPC).rpc_error.errnum = rpc_createerr.cf_stat;
  mde_fill_names(ep, host);
  mderrorextra(ep, extra);
  return -1;
}

int mddeverror(md_error_t *ep, md_dev_errno_t errnum, dev_md_t dev, const char *name) {
  if (ep == nullptr) return -1;
  md_dev_error_t &arm = start(ep, MDEC_DEV).dev_error;
  arm.errnum = errnum;
  arm.dev = dev;
  mde_fill_names(ep, name);
  return -1;
}

int mduseerror(md_error_t *ep, md_use_errno_t errnum, dev_md_t dev, const char *where,
               const char *name) {
  if (ep == nullptr) return -1;
  md_use_error_t &arm = start(ep, MDEC_USE).use_error;
  arm.errnum = errnum;
  arm.dev = dev;
  arm.where = where != nullptr ? Strdup(where) : nullptr;
  mde_fill_names(ep, name);
  return -1;
}

int mdmderror(md_error_t *ep, md_md_errno_t errnum, minor_t mnum, const char *name) {
  if (ep == nullptr) return -1;
  md_md_error_t &arm = start(ep, MDEC_MD).md_error;
  arm.errnum = errnum;
  arm.mnum = mnum;
  mde_fill_names(ep, name);
  return -1;
}

int mdcomperror(md_error_t *ep, md_comp_errno_t errnum, minor_t mnum, dev_md_t dev,
                const char *name) {
  if (ep == nullptr) return -1;
  md_comp_error_t &arm = start(ep, MDEC_COMP).comp_error;
  arm.errnum = errnum;
  arm.comp.mnum = mnum;
  arm.comp.dev = dev;
  mde_fill_names(ep, name);
  return -1;
}

int mdhsperror(md_error_t *ep, md_hsp_errno_t errnum, hsp_t hsp, const char *name) {
  if (ep == nullptr) return -1;
  md_hsp_error_t &arm = start(ep, MDEC_HSP).hsp_error;
  arm.errnum = errnum;
  arm.hsp = hsp;
  mde_fill_names(ep, name);
  return -1;
}

int mdhserror(md_error_t *ep, md_hs_errno_t errnum, hsp_t hsp, dev_md_t dev, const char *name) {
  if (ep == nullptr) return -1;
  md_hs_error_t &arm = start(ep, MDEC_HS).hs_error;
  arm.errnum = errnum;
  arm.hs.hsp = hsp;
  arm.hs.dev = dev;
  mde_fill_names(ep, name);
  return -1;
}

int mdmddberror(md_error_t *ep, md_mddb_errno_t errnum, minor_t mnum, set_t setno, uint32_t size,
                const char *name) {
  if (ep == nullptr) return -1;
  md_mddb_error_t &arm = start(ep, MDEC_MDDB).mddb_error;
  arm.errnum = errnum;
  arm.mnum = mnum;
  arm.setno = setno;
  arm.size = size;
  mde_fill_names(ep, name);
  return -1;
}

int mddserror(md_error_t *ep, md_ds_errno_t errnum, set_t setno, const char *node,
              const char *drive, const char *name) {
  if (ep == nullptr) return -1;
  md_ds_error_t &arm = start(ep, MDEC_DS).ds_error;
  arm.errnum = errnum;
  arm.setno = setno;
  arm.node = node != nullptr ? Strdup(node) : nullptr;
  arm.drive = drive != nullptr ? Strdup(drive) : nullptr;
  mde_fill_names(ep, name);
  return -1;
}

md_error_t *mderrorextra(md_error_t *ep, const char *extra) {
  if (ep == nullptr) return nullptr;
  // An earlier extra text is replaced, and null removes it. The argument must not be ep->extra
  // itself, which is freed before the copy is made.
  Free(ep->extra);
  ep->extra = extra != nullptr ? Strdup(extra) : nullptr;
  return ep;
}

int mdstealerror(md_error_t *to, md_error_t *from) {
  if (to == nullptr) {  // nobody takes the error: it is dropped
    mdclrerror(from);
    return -1;
  }
  // Frees what to held, then the pointers move over. from is reset so that the strings keep a
  // single owner; the two must be different records, or the error is lost.
  mdclrerror(to);
  *to = *from;
  *from = mdnullerror;
  return -1;
}

char *mde_sperror(md_error_t *ep, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  mde_format(ep, fmt, ap);
  va_end(ap);
  // Points into the static buffer: a caller that keeps the text must copy it, and must not free
  // it.
  return format_buf;
}

void mde_perror(md_error_t *ep, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  mde_vperror(ep, fmt, ap);
  va_end(ap);
}

void md_perror(const char *fmt, ...) {
  // Saved first, as the calls below may change errno.
  int err = errno;
  md_error_t status = mdnullerror;
  mdsyserror(&status, err, nullptr);
  va_list ap;
  va_start(ap, fmt);
  mde_vperror(&status, fmt, ap);
  va_end(ap);
  mdclrerror(&status);
}

void md_eprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap_log, ap_syslog;
  // Each output uses up a va_list, so the log and the system log get copies, made before the first
  // use.
  va_copy(ap_log, ap);
  va_copy(ap_syslog, ap);

  fprintf(stderr, "%s: ", myname);
  vfprintf(stderr, fmt, ap);
  fflush(stderr);
  if (metalogfp != nullptr) {
    md_logpfx(metalogfp);
    vfprintf(metalogfp, fmt, ap_log);
    log_sync(metalogfp);
  }
  if (metasyslog) {
    // Formatted here and sent as literal text: no second formatting pass.
    char line[kTextSize];
    if (vsnprintf(line, sizeof line, fmt, ap_syslog) >= 0) syslog(LOG_ERR, "%s", line);
  }
  va_end(ap_syslog);
  va_end(ap_log);
  va_end(ap);
}

FILE *md_logpfx(FILE *fp) {
  time_t now = time(nullptr);
  struct tm tm;
  if (now != static_cast<time_t>(-1) && localtime_r(&now, &tm) != nullptr) {
    char date[100];
    size_t n = strftime(date, sizeof date, "%c", &tm);
    if (n > 0 && n < sizeof date) fprintf(fp, "%s: ", date);
  }
  fprintf(fp, "%s: ", myname);
  return fp;
}

char *mynode(void) {
  static bool fetched = false;
  // Zero-filled, so it reads as an empty string if uname fails, and mde_format then leaves the
  // host out.
  static char nodename[sizeof(((struct utsname *)nullptr)->nodename)];
  if (!fetched) {
    // Marked first: the report below asks for the node name again.
    fetched = true;
    struct utsname uts;
    if (uname(&uts) < 0) {
      // Runs mdsyserror and so mynode once more; that inner call finds fetched set and returns the
      // empty name instead of recursing without end.
      md_perror("%s", tr("uname"));
    } else {
      strncpy(nodename, uts.nodename, sizeof nodename - 1);
      nodename[sizeof nodename - 1] = '\0';
    }
  }
  return nodename;
}

}  // extern "C"
