// Start-up of the stand-in driver: the boot mark, and the state rebuilt from
// the replica locations of the kernel settings.
#include "boot.h"

#include <sys/random.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "fileio.h"
#include "mddb_model.h"
#include "mddrv_ctl.h"
#include <metadisk.h>
#include "state.h"

namespace mddrv {
namespace {

const char kBootKind[] = "boot";
constexpr int kBootVersion = 1;
// A system file larger than this is not read at all.
constexpr size_t kMaxSystemFile = 1u << 20;
constexpr size_t kDriverNameMax = 16;  // the replica request's driver-name field

const std::string kSetting = "md:mddb_bootlist";

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "<driver>:<minor>:<first block>", decimal numbers.
bool parse_entry(const std::string& word, BootLocation& out) {
  size_t a = word.find(':');
  size_t b = a == std::string::npos ? a : word.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos || a == 0 || a > kDriverNameMax) return false;
  std::string minor = word.substr(a + 1, b - a - 1), blk = word.substr(b + 1);
  unsigned long m = 0, k = 0;
  if (!all_digits(minor) || !all_digits(blk) || !parse_number(minor, 0xffffffffUL, m) ||
      !parse_number(blk, 0x7fffffffUL, k))
    return false;
  out.drvnm = word.substr(0, a);
  out.mnum = static_cast<uint32_t>(m);
  out.blk = static_cast<int32_t>(k);
  return true;
}

// One setting line: its line number and the text between the quotes.
bool parse_setting(const std::string& line, unsigned long& lineno, std::string& value) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line.compare(at, 3, "set") != 0) return false;
  at += 3;
  size_t name = line.find_first_not_of(" \t", at);
  if (name == at || name == std::string::npos || line.compare(name, kSetting.size(), kSetting) != 0) return false;
  size_t digits = name + kSetting.size();
  size_t eq = line.find('=', digits);
  if (eq == std::string::npos) return false;
  std::string number = line.substr(digits, eq - digits);
  if (!all_digits(number) || !parse_number(number, MDDB_SYS_MAXLINES, lineno) || lineno == 0) return false;
  size_t close = line.find_last_not_of(" \t\r");
  if (eq + 1 >= line.size() || line[eq + 1] != '"' || close <= eq + 1 || line[close] != '"') return false;
  value = line.substr(eq + 2, close - eq - 2);
  return true;
}

std::string new_boot_id() {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Without randomness the time and the process still tell boots apart.
  std::string id;
  char buf[3];
  for (size_t i = 0; i < got; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", raw[i]);
    id += buf;
  }
  if (got < sizeof raw) id += std::to_string(time(nullptr)) + "-" + std::to_string(getpid());
  return id;
}

// The node's boot id; ENOENT before the first access since the node booted.
int read_mark(std::string& id) {
  std::string text;
  if (int rc = mdsim::read_file_bounded(kBootMark, 256, text)) return rc;
  id = text;
  return id.empty() ? ENOENT : 0;
}

int write_mark(const std::string& id) {
  std::string dir(kBootMark, std::strrchr(kBootMark, '/') - kBootMark);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return mdsim::replace_file(kBootMark, id);
}

bool state_built_for(const std::string& id) {
  std::vector<std::string> lines;
  return read_state(kBootKind, kBootVersion, lines) == 0 && lines.size() == 1 && lines[0] == id;
}

// Every request checks that the node has not booted since the state was
// built. The last check that passed in this process is remembered with the
// two files it read, held open so that no later file can have their
// identity: while both paths still name those files, nothing changed.
const std::string kBootState = std::string(MDDRV_STATE_DIR) + "/" + kBootKind;

struct Seen {
  int fd = -1;
  struct stat st {};
};
Seen seen_mark, seen_state;

bool unchanged(const char* path, const Seen& s) {
  struct stat now;
  return s.fd >= 0 && stat(path, &now) == 0 && now.st_dev == s.st.st_dev && now.st_ino == s.st.st_ino &&
         now.st_size == s.st.st_size && now.st_mtim.tv_sec == s.st.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == s.st.st_mtim.tv_nsec;
}

// The whole text of a small file read through fd.
bool read_fd(int fd, std::string& text) {
  char buf[512];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n < 0 || static_cast<size_t>(n) == sizeof buf) return false;
  text.assign(buf, static_cast<size_t>(n));
  return true;
}

void forget(Seen& s) {
  if (s.fd >= 0) close(s.fd);
  s = Seen{};
}

// The check made on the files opened first, so that what is remembered is
// what was read. True when the state was built for this boot.
bool check_and_remember() {
  forget(seen_mark);
  forget(seen_state);
  Seen m, st;
  m.fd = open(kBootMark, O_RDONLY | O_CLOEXEC);
  st.fd = open(kBootState.c_str(), O_RDONLY | O_CLOEXEC);
  std::string id, state;
  bool ok = m.fd >= 0 && st.fd >= 0 && fstat(m.fd, &m.st) == 0 && fstat(st.fd, &st.st) == 0 && read_fd(m.fd, id) &&
            read_fd(st.fd, state) && !id.empty() &&
            state == "mddrv " + std::string(kBootKind) + " " + std::to_string(kBootVersion) + "\n" + id + "\n";
  if (!ok) {
    forget(m);
    forget(st);
    return false;
  }
  seen_mark = m;
  seen_state = st;
  return true;
}

// The boot proper, under the exclusive lock. The boot id goes last, so a
// boot cut short is done again at the next access.
int boot_locked(const std::string& id) {
  if (int rc = remove_all_state()) return rc;
  std::string text;
  int rc = mdsim::read_file_bounded(kSystemFile, kMaxSystemFile, text);
  if (rc != 0 && rc != ENOENT) {
    syslog(LOG_WARNING, "md: %s: %s; no replicas at boot", kSystemFile, std::strerror(rc));
    text.clear();
  }
  mddb::Sets sets;
  for (const BootLocation& l : parse_boot_locations(text)) {
    mddb::SetDb& db = sets[0];
    db.setno = 0;
    mddb::Replica r;
    r.drvnm = l.drvnm;
    r.mnum = l.mnum;
    r.blk = l.blk;
    db.pending.push_back(r);
  }
  if (int src = mddb::save_sets(sets)) return src;
  return write_state(kBootKind, kBootVersion, {id});
}

}  // namespace

std::vector<BootLocation> parse_boot_locations(const std::string& system_text) {
  std::map<unsigned long, std::string> settings;
  size_t pos = 0;
  while (pos < system_text.size()) {
    size_t end = system_text.find('\n', pos);
    if (end == std::string::npos) end = system_text.size();
    std::string line = system_text.substr(pos, end - pos);
    pos = end + 1;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '*' || line[first] == '#') continue;
    unsigned long lineno = 0;
    std::string value;
    if (parse_setting(line, lineno, value)) settings[lineno] = value;
  }
  std::vector<BootLocation> out;
  for (const auto& [lineno, value] : settings) {
    for (const std::string& word : split_words(value)) {
      BootLocation l;
      if (!parse_entry(word, l)) continue;
      bool seen = false;
      for (const BootLocation& o : out) seen = seen || (o.mnum == l.mnum && o.blk == l.blk);
      if (seen) continue;
      if (out.size() >= MDDB_MAX_REPLICAS) return out;
      out.push_back(l);
    }
  }
  return out;
}

int ensure_booted() {
  if (unchanged(kBootMark, seen_mark) && unchanged(kBootState.c_str(), seen_state)) return 0;
  if (check_and_remember()) return 0;
  std::string id;
  StateLock lock(true, StateLock::Booting{});
  if (lock.error()) return lock.error();
  int rc = read_mark(id);
  if (rc == ENOENT) rc = write_mark(id = new_boot_id());
  if (rc != 0) return rc;
  if (state_built_for(id)) return 0;  // another process booted it meanwhile
  return boot_locked(id);
}

int boot_driver() {
  if (unlink(kBootMark) != 0 && errno != ENOENT) return errno;
  return ensure_booted();
}

}  // namespace mddrv
