// The mediator translation table: the device paths the driver opens when it
// reaches a set's mediators itself, and their device numbers, which the
// library looks up once per boot and hands back.
#include "medtab.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <metadisk.h>
#include "state.h"

namespace mddrv {
namespace {

constexpr const char* kKind = "medtab";
constexpr int kVersion = 1;
// What the driver opens: its own admin device.
const char* const kPaths[] = {"/dev/md/admin"};

struct Table {
  bool setup = false;
  std::vector<dev_md_t> devs;  // one per path
};

int load(Table& t) {
  t = Table{};
  t.devs.assign(sizeof kPaths / sizeof kPaths[0], 0);
  std::vector<std::string> lines;
  int err = read_state(kKind, kVersion, lines);
  if (err == ENOENT) return 0;
  if (err != 0) return err;
  for (const std::string& l : lines) {
    std::vector<std::string> w = split_words(l);
    unsigned long v = 0;
    if (w.size() == 2 && w[0] == "setup" && parse_number(w[1], 1, v)) {
      t.setup = v == 1;
    } else if (w.size() == 3 && w[0] == "dev" && parse_number(w[1], t.devs.size() - 1, v)) {
      unsigned long dev = 0;
      if (!parse_number(w[2], 0xffffffffUL, dev)) return EIO;
      t.devs[v] = static_cast<dev_md_t>(dev);
    } else {
      return EIO;
    }
  }
  return 0;
}

int store(const Table& t) {
  std::vector<std::string> lines{std::string("setup ") + (t.setup ? "1" : "0")};
  for (size_t i = 0; i < t.devs.size(); ++i) lines.push_back("dev " + std::to_string(i) + " " + std::to_string(t.devs[i]));
  return write_state(kKind, kVersion, lines);
}

int refuse(int err) {
  errno = err;
  return -1;
}

}  // namespace

int med_table_request(unsigned long cmd, void* data) {
  auto* t = static_cast<md_med_tbl_t*>(data);
  bool change = cmd == MD_IOC_SET_MED_TABLE;
  StateLock lock(change);
  if (lock.error() != 0) return refuse(lock.error());
  Table tab;
  if (int err = load(tab)) return refuse(err);
  int32_t have = static_cast<int32_t>(tab.devs.size());
  switch (cmd) {
    case MD_IOC_MED_TABLE_SIZE:
      t->med_tbl_nents = have;
      t->med_tbl_setup = tab.setup ? 1 : 0;
      return 0;
    case MD_IOC_GET_MED_TABLE: {
      // The caller's block has room for the entries its header counts.
      int32_t n = t->med_tbl_nents < 0 ? 0 : (t->med_tbl_nents < have ? t->med_tbl_nents : have);
      for (int32_t i = 0; i < n; ++i) {
        md_med_tle_t& e = t->med_tbl_ents[i];
        std::memset(e.med_tle_path, 0, sizeof e.med_tle_path);
        std::strncpy(e.med_tle_path, kPaths[i], sizeof e.med_tle_path - 1);
        e.med_tle_dev = tab.devs[static_cast<size_t>(i)];
      }
      t->med_tbl_nents = n;
      t->med_tbl_setup = tab.setup ? 1 : 0;
      return 0;
    }
    case MD_IOC_SET_MED_TABLE: {
      int32_t n = t->med_tbl_nents < 0 ? 0 : (t->med_tbl_nents < have ? t->med_tbl_nents : have);
      for (int32_t i = 0; i < n; ++i) tab.devs[static_cast<size_t>(i)] = t->med_tbl_ents[i].med_tle_dev;
      tab.setup = true;
      if (int err = store(tab)) return refuse(err);
      return 0;
    }
    default:
      return refuse(ENOTTY);
  }
}

}  // namespace mddrv
