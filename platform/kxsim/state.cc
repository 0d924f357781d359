// The cluster state file: a line-oriented text, one record per line, every
// field percent-encoded so that names and values may hold any byte.
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unordered_set>

#include "fileio.h"
#include <cluster_framework.h>

#include "engine_client.h"
#include "kxsim_admin.h"
#include "simdev.h"

namespace kxsim {

namespace {

// Keeps the cluster state as text and changes it under a lock. encode_state writes the records;
// decode_state reads them back, gives up at the first bad one, and has references_hold check that
// the records fit together. update_state takes the lock, reads the state, lets the caller's
// function change that copy, checks the result and stores it, so a change that returns an error
// leaves the file as it was. With an engine behind the cluster, update_state hands the work to
// update_engine_state instead.
const std::string kDir = MDSIM_CLUSTER_DIR;
const std::string kStateFile = state_file();
const std::string kLockFile = kDir + "/lock";
const char kMagic[] = "kxsim-state 1";

// Leaves no blank or line break in a field, which split and the line reader depend on: "a b%"
// becomes "a%20b%25". An empty text becomes a lone "%", since a field of no characters would
// vanish between the blanks and shift the ones after it.
std::string enc(const std::string& s) {
  if (s.empty()) return "%";
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c > ' ' && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool dec(const std::string& s, std::string& out) {
  out.clear();
  if (s == "%") return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the "%": in "%20" the index 2 is still inside the text,
    // while "%2" is cut short and fails.
    if (i + 2 >= s.size()) return false;
    // Accepts only the uppercase digits that enc writes, so "%2f" is a bad escape.
    auto hexval = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool to_long(const std::string& s, long lo, long hi, long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Cleared errno shows overflow and *end shows trailing characters, so "7x" fails instead of
  // reading as 7. v is written only on success.
  long x = std::strtol(s.c_str(), &end, 10);
  if (errno || *end || x < lo || x > hi) return false;
  v = x;
  return true;
}

bool to_int(const std::string& s, int& v) {
  long x;
  if (!to_long(s, INT_MIN, INT_MAX, x)) return false;
  v = static_cast<int>(x);
  return true;
}

bool to_uint(const std::string& s, unsigned& v) {
  long x;
  if (!to_long(s, 0, UINT_MAX, x)) return false;
  v = static_cast<unsigned>(x);
  return true;
}

bool to_bool(const std::string& s, bool& v) {
  if (s != "0" && s != "1") return false;
  v = s == "1";
  return true;
}

// Any run of blanks separates two fields. That is enough because enc never writes a blank or an
// empty field.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// Decodes one line into its fields; false on a bad escape.
bool fields(const std::string& line, std::vector<std::string>& out) {
  out.clear();
  for (const auto& w : split(line)) {
    std::string d;
    if (!dec(w, d)) return false;
    out.push_back(d);
  }
  return true;
}

int mkdir_p(const std::string& path) {
  std::string part;
  std::istringstream in(path);
  for (std::string seg; std::getline(in, seg, '/');) {
    if (seg.empty()) continue;
    part += "/" + seg;
    // A directory that is there already is no error, so this may run before every update and
    // beside another process doing the same.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

// Replaces the state file as a whole.
int store(const State& st) { return mdsim::replace_file(kStateFile, encode_state(st)) == 0 ? KX_OK : KX_ESTATE; }

}  // namespace

// Builds the path from the macro and not from kDir, so it does not depend on kDir being
// constructed already when another file's initializer calls it.
std::string state_file() { return std::string(MDSIM_CLUSTER_DIR) + "/state"; }

const Node* State::node(int id) const {
  for (const auto& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

const Node* State::node_named(const std::string& name) const {
  for (const auto& n : nodes)
    if (n.name == name) return &n;
  return nullptr;
}

Service* State::service(const std::string& name) {
  for (auto& s : services)
    if (s.name == name) return &s;
  return nullptr;
}

const Service* State::service(const std::string& name) const {
  // Dropping const is harmless here because the other overload only searches, and the result is
  // const again.
  return const_cast<State*>(this)->service(name);
}

const DidInstance* State::did(const std::string& name) const {
  for (const auto& d : dids)
    if (d.name == name) return &d;
  return nullptr;
}

// The order of s.nodes is the order of preference: the first node that is online becomes primary.
// With none online the service stays offline with primary 0, the pair references_hold asks for.
// The changes count is left alone.
void State::place(Service& s) const {
  s.online = false;
  s.primary = 0;
  for (int id : s.nodes) {
    const Node* n = node(id);
    if (n && n->online) {
      s.online = true;
      s.primary = id;
      return;
    }
  }
}

std::string encode_state(const State& st) {
  std::ostringstream out;
  out << kMagic << "\n";
  out << "cluster " << enc(st.cluster) << "\n";
  for (const auto& n : st.nodes)
    out << "node " << n.id << " " << (n.online ? 1 : 0) << " " << enc(n.name) << " "
        << enc(n.priv_host) << " " << enc(n.priv_addr) << "\n";
  // A service is followed by its nodes, range and prop lines, because decode_state gives such a
  // line to the last service read. The path lines below follow their did for the same reason.
  for (const auto& s : st.services) {
    // decode_state takes these fields by position and wants exactly eight words, the first being
    // "service", so a field added here must be added there too.
    out << "service " << enc(s.cls) << " " << enc(s.name) << " " << (s.ordered ? 1 : 0) << " "
        << (s.failback ? 1 : 0) << " " << (s.online ? 1 : 0) << " " << s.primary << " "
        << s.changes << "\n";
    out << "nodes";
    for (int id : s.nodes) out << " " << id;
    out << "\n";
    for (const auto& r : s.devs) out << "range " << r.major << " " << r.first << " " << r.last << "\n";
    for (const auto& [k, v] : s.props) out << "prop " << enc(k) << " " << enc(v) << "\n";
  }
  for (const auto& d : st.dids) {
    out << "did " << enc(d.name) << "\n";
    for (const auto& p : d.paths) out << "path " << p.node << " " << enc(p.path) << "\n";
  }
  out << "end\n";
  return out.str();
}

namespace {

// Every node a service or a device path names must be a cluster node; a
// service is online exactly when it has a primary, one of its own nodes.
bool references_hold(const State& st, std::string& why) {
  // Sets, not scans: a long node list must not cost a pass over the others
  // per entry.
  std::unordered_set<int> cluster_nodes;
  for (const auto& n : st.nodes) cluster_nodes.insert(n.id);
  for (const auto& s : st.services) {
    std::unordered_set<int> listed;
    for (int id : s.nodes) {
      if (!cluster_nodes.count(id)) {
        why = "service " + s.name + ": node " + std::to_string(id) + " is not a cluster node";
        return false;
      }
      if (!listed.insert(id).second) {
        why = "service " + s.name + ": node " + std::to_string(id) + " listed twice";
        return false;
      }
    }
    // An online service needs a primary from its own list, which the loop above has found to be
    // cluster nodes; an offline one needs 0. Whether the primary's node is up is not looked at.
    if (s.online ? !listed.count(s.primary) : s.primary != 0) {
      why = "service " + s.name + ": primary " + std::to_string(s.primary) + " does not fit its state";
      return false;
    }
  }
  for (const auto& d : st.dids) {
    for (const auto& p : d.paths) {
      if (!cluster_nodes.count(p.node)) {
        why = "device " + d.name + ": node " + std::to_string(p.node) + " is not a cluster node";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool check_state(const State& st, std::string& why) { return references_hold(st, why); }

int decode_state(const std::string& text, State& st) {
  std::string why;
  return decode_state(text, st, why);
}

int decode_state(const std::string& text, State& st, std::string& why) {
  // Starts from an empty state, so nothing the caller had in st mixes with the records. After a
  // failure st may hold part of them.
  st = State{};
  std::istringstream in(text);
  std::string line;
  why.clear();
  if (!std::getline(in, line) || line != kMagic) {
    why = "no state header";
    return KX_ESTATE;
  }
  bool ended = false;
  std::vector<std::string> f;
  // Names and ids seen so far: a file of many records must not cost a scan
  // of all the earlier ones per record.
  std::unordered_set<int> node_ids;
  std::unordered_set<std::string> node_names, service_names, did_names;
  for (int lineno = 2; std::getline(in, line); ++lineno) {
    auto damaged = [&] {
      why = "line " + std::to_string(lineno) + ": damaged record";
      return KX_ESTATE;
    };
    // Nothing may follow the end mark, and an empty line is refused like a bad escape.
    if (ended || !fields(line, f) || f.empty()) return damaged();
    const std::string& kind = f[0];
    bool ok = true;
    if (kind == "cluster" && f.size() == 2) {
      st.cluster = f[1];
    } else if (kind == "node" && f.size() == 6) {
      Node n;
      // insert(...).second is false for an id or name seen before, so duplicates fail here. The
      // node is still added below, which does no harm as the failed ok ends the decoding.
      ok = to_int(f[1], n.id) && n.id > 0 && to_bool(f[2], n.online) && !f[3].empty() &&
           node_ids.insert(n.id).second && node_names.insert(f[3]).second;
      n.name = f[3];
      n.priv_host = f[4];
      n.priv_addr = f[5];
      st.nodes.push_back(n);
    } else if (kind == "service" && f.size() == 8) {
      Service s;
      s.cls = f[1];
      s.name = f[2];
      long changes = 0;
      // The primary needs only to be a number at this point; whether it fits the service is
      // checked by references_hold, once the nodes line has been read.
      ok = !s.name.empty() && service_names.insert(s.name).second && to_bool(f[3], s.ordered) &&
           to_bool(f[4], s.failback) && to_bool(f[5], s.online) && to_int(f[6], s.primary) &&
           to_long(f[7], 0, LONG_MAX, changes);
      s.changes = static_cast<unsigned long>(changes);
      st.services.push_back(s);
    } else if (kind == "nodes" && !st.services.empty()) {
      for (size_t i = 1; ok && i < f.size(); ++i) {
        int id = 0;
        ok = to_int(f[i], id) && id > 0;
        st.services.back().nodes.push_back(id);
      }
    } else if (kind == "range" && f.size() == 4 && !st.services.empty()) {
      DevRange r;
      ok = to_uint(f[1], r.major) && to_uint(f[2], r.first) && to_uint(f[3], r.last);
      st.services.back().devs.push_back(r);
    } else if (kind == "prop" && f.size() == 3 && !st.services.empty()) {
      st.services.back().props.emplace_back(f[1], f[2]);
    } else if (kind == "did" && f.size() == 2) {
      ok = !f[1].empty() && did_names.insert(f[1]).second;
      st.dids.push_back(DidInstance{f[1], {}});
    } else if (kind == "path" && f.size() == 3 && !st.dids.empty()) {
      DidPath p;
      ok = to_int(f[1], p.node);
      p.path = f[2];
      st.dids.back().paths.push_back(p);
    } else if (kind == "end" && f.size() == 1) {
      ended = true;
    } else {
      // Reached by an unknown kind, by a known one with the wrong number of fields, and by a line
      // such as "prop" or "path" that comes before any service or device to belong to.
      ok = false;
    }
    if (!ok) return damaged();
  }
  // A text cut off after a whole line has no damaged record; only the missing end mark shows that
  // the rest is gone.
  if (!ended) {
    why = "no end mark";
    return KX_ESTATE;
  }
  // Can only be checked after the last record, since a service may name a node whose record comes
  // later in the text.
  if (!references_hold(st, why)) return KX_ESTATE;
  st.exists = true;
  return KX_OK;
}

int update_state(const std::function<int(State&)>& change) {
  // With an engine the local file and its lock are not used at all by this function.
  if (engine_backed()) return update_engine_state(change);
  if (mkdir_p(kDir) != 0) return KX_ESTATE;
  // The lock is on a file of its own because store replaces the state file as a whole. O_CLOEXEC
  // keeps a program started meanwhile from inheriting the descriptor and holding the lock on.
  int lfd = open(kLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lfd < 0) return KX_ESTATE;
  int rc;
  // A signal can interrupt the wait, which is then taken up again. The lock belongs to this one
  // open, so a change function that called update_state itself would wait for its own caller
  // forever.
  while ((rc = flock(lfd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    close(lfd);
    return KX_ESTATE;
  }
  State st;
  // Read only once the lock is held, so that the change builds on the last stored state and no
  // other update is lost.
  rc = read_state(st);
  if (rc == KX_OK) rc = change(st);
  // A change that would leave a state its own reader refuses is refused.
  std::string why;
  if (rc == KX_OK && !references_hold(st, why)) rc = KX_EINVAL;
  // Reached only when the read, the change and the check all gave KX_OK; otherwise the file is not
  // written.
  if (rc == KX_OK) rc = store(st);
  close(lfd);  // releases the lock
  return rc;
}

}  // namespace kxsim
