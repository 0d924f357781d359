// disksim: makes simulated disks and gives them names on the nodes.
//
//   disksim create [--size SIZE] [--heads N] [--sectors N] [--nolabel] [--count N]
//   disksim remove ID
//   disksim attach ID NODE NAME     NAME: c1t2d0, c1t<hex>d0, c0d1, mc1t2d0 or sd3
//   disksim detach ID NODE NAME
//   disksim devices                 makes this node's device files
//   disksim fail ID none|label|io
//   disksim reserve ID [NODE]       (default: this node)
//   disksim release ID
//   disksim show
//
// SIZE is a number of bytes with an optional K, M or G suffix.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disksim_admin.h"

namespace {

int usage() {
  std::fputs(
      "usage: disksim create [--size SIZE] [--heads N] [--sectors N] [--nolabel] [--count N]\n"
      "       disksim remove ID\n"
      "       disksim attach ID NODE NAME\n"
      "       disksim detach ID NODE NAME\n"
      "       disksim devices\n"
      "       disksim fail ID none|label|io\n"
      "       disksim reserve ID [NODE]\n"
      "       disksim release ID\n"
      "       disksim show\n",
      stderr);
  return 2;
}

int failed(const std::string& what, int err) {
  std::fprintf(stderr, "disksim: %s: %s\n", what.c_str(), std::strerror(err));
  return 1;
}

bool parse_count(const std::string& s, unsigned long max, unsigned long& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 12) return false;
  out = std::strtoul(s.c_str(), nullptr, 10);
  return out <= max;
}

bool parse_size(std::string s, uint64_t& out) {
  uint64_t mult = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K': case 'k': mult = 1ull << 10; break;
      case 'M': case 'm': mult = 1ull << 20; break;
      case 'G': case 'g': mult = 1ull << 30; break;
      default: break;
    }
    if (mult != 1) s.pop_back();
  }
  unsigned long v = 0;
  if (!parse_count(s, 1ul << 41, v) || v * mult > (2ull << 40)) return false;
  out = v * mult;
  return true;
}

bool parse_id(const std::string& s, int& id) {
  unsigned long v = 0;
  if (!parse_count(s, DISKSIM_MAX_DISKS, v) || v == 0) return false;
  id = static_cast<int>(v);
  return true;
}

int create(const std::vector<std::string>& a) {
  disksim::DiskSpec spec;
  unsigned long count = 1, v = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    bool has_value = i + 1 < a.size();
    if (a[i] == "--nolabel") {
      spec.label = false;
    } else if (a[i] == "--size" && has_value) {
      if (!parse_size(a[++i], spec.bytes)) return usage();
    } else if (a[i] == "--heads" && has_value) {
      if (!parse_count(a[++i], 255, v)) return usage();
      spec.nhead = static_cast<uint32_t>(v);
    } else if (a[i] == "--sectors" && has_value) {
      if (!parse_count(a[++i], 1024, v)) return usage();
      spec.nsect = static_cast<uint32_t>(v);
    } else if (a[i] == "--count" && has_value) {
      if (!parse_count(a[++i], DISKSIM_MAX_DISKS, count) || count == 0) return usage();
    } else {
      return usage();
    }
  }
  for (unsigned long n = 0; n < count; ++n) {
    int id = 0;
    if (int rc = disksim::create_disk(spec, id)) return failed("create", rc);
    std::printf("%d\n", id);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::vector<std::string> a(argv + 2, argv + argc);
  int id = 0;
  if (cmd == "create") return create(a);
  if (cmd == "devices" && a.empty()) {
    int rc = disksim::make_node_devices();
    return rc ? failed("devices", rc) : 0;
  }
  if (cmd == "show" && a.empty()) {
    std::string out;
    std::vector<std::string> problems;
    int rc = disksim::show(out, problems);
    std::fputs(out.c_str(), stdout);
    for (const auto& p : problems) std::fprintf(stderr, "disksim: show: %s\n", p.c_str());
    if (rc != 0 && problems.empty()) return failed("show", rc);
    return rc != 0 ? 1 : 0;
  }
  if (a.empty() || !parse_id(a[0], id)) return usage();
  int rc = 0;
  if (cmd == "remove" && a.size() == 1) {
    rc = disksim::remove_disk(id);
  } else if ((cmd == "attach" || cmd == "detach") && a.size() == 3) {
    rc = cmd == "attach" ? disksim::attach(id, a[1], a[2]) : disksim::detach(id, a[1], a[2]);
  } else if (cmd == "fail" && a.size() == 2) {
    disksim::Fail f;
    if (a[1] == "none") f = disksim::Fail::None;
    else if (a[1] == "label") f = disksim::Fail::Label;
    else if (a[1] == "io") f = disksim::Fail::Io;
    else return usage();
    rc = disksim::set_fail(id, f);
  } else if (cmd == "reserve" && a.size() <= 2) {
    rc = disksim::set_reservation(id, a.size() == 2 ? a[1] : disksim::this_node());
  } else if (cmd == "release" && a.size() == 1) {
    rc = disksim::set_reservation(id, "");
  } else {
    return usage();
  }
  if (rc == EIO) {
    // Name the damaged part of the disk's description, if that is the cause.
    disksim::Disk d;
    std::string problem;
    if (disksim::read_disk(id, d, problem) == EIO && !problem.empty())
      return failed(cmd + ": disk " + std::to_string(id) + ": " + problem, rc);
  }
  return rc ? failed(cmd, rc) : 0;
}
