// medctl: the mediator client's calls from the command line, for tests and
// the demo.
//
//   medctl null HOST | hostname HOST
//   medctl putrec SETNO SET ALIASES [HOST...]   a mediator record naming the hosts
//   medctl getrec SETNO SET ALIASES             "set N NAME hosts: ..." 
//   medctl putdata SETNO SET ALIASES COUNT      a data record with that commit count
//   medctl getdata SETNO SET ALIASES            "count N"
//
// ALIASES is a mediator host slot: up to three names separated by ",", tried
// from the last to the first. Exit status 0, 1 when the call fails, 2 for a
// malformed command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_sets.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: medctl null|hostname HOST\n"
               "       medctl putrec SETNO SET ALIASES [HOST...]\n"
               "       medctl getrec|getdata SETNO SET ALIASES\n"
               "       medctl putdata SETNO SET ALIASES COUNT\n");
  return 2;
}

int failed(md_error_t *ep) {
  mde_perror(ep, "");
  mdclrerror(ep);
  return 1;
}

bool copy_name(char *slot, size_t size, const std::string &name) {
  if (name.empty() || name.size() >= size) return false;
  std::memcpy(slot, name.c_str(), name.size() + 1);
  return true;
}

bool slot_of(const char *text, md_h_t &h) {
  std::memset(&h, 0, sizeof h);
  std::string rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (h.a_cnt == MAX_HOST_ADDRS || !copy_name(h.a_nm[h.a_cnt], MD_MAX_NODENAME, rest.substr(0, comma))) return false;
    ++h.a_cnt;
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return h.a_cnt > 0;
}

}  // namespace

int main(int argc, char **argv) {
  md_error_t status = mdnullerror;
  if (md_init(argc, argv, 0, 0, 0, &status) != 0) return failed(&status);
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "null" || cmd == "hostname") {
    if (argc != 3) return usage();
    if (cmd == "null") return clnt_med_null(argv[2], &status) == 0 ? 0 : failed(&status);
    char *name = nullptr;
    if (clnt_med_hostname(argv[2], &name, &status) != 0) return failed(&status);
    std::printf("%s\n", name);
    Free(name);
    return 0;
  }
  if (argc < 5) return usage();
  char *end = nullptr;
  unsigned long setno = std::strtoul(argv[2], &end, 10);
  md_h_t h;
  if (*end != '\0' || setno == 0 || std::strlen(argv[3]) > MD_MAX_SETNAME || !slot_of(argv[4], h)) return usage();
  mdsetname_t *sp = metafakesetname(static_cast<set_t>(setno), argv[3]);
  if (cmd == "putrec") {
    med_rec_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.med_rec_mag = MED_REC_MAGIC;
    rec.med_rec_rev = MED_REC_REV;
    rec.med_rec_sn = static_cast<set_t>(setno);
    std::memcpy(rec.med_rec_snm, argv[3], std::strlen(argv[3]));
    if (argc - 5 > MD_MAX_SIDES) return usage();
    for (int i = 5; i < argc; ++i)
      if (!copy_name(rec.med_rec_nodes[i - 5], MD_MAX_NODENAME, argv[i])) return usage();
    rec.med_rec_meds.n_cnt = 1;
    rec.med_rec_meds.n_lst[0] = h;
    meta_med_rec_checksum(&rec);
    return clnt_med_upd_rec(&h, sp, &rec, &status) == 0 ? 0 : failed(&status);
  }
  if (cmd == "getrec" && argc == 5) {
    med_rec_t rec;
    if (clnt_med_get_rec(&h, sp, &rec, &status) != 0) return failed(&status);
    std::printf("set %u %.*s hosts:", rec.med_rec_sn, MD_MAX_SETNAME, rec.med_rec_snm);
    for (int i = 0; i < MD_MAX_SIDES; ++i)
      if (rec.med_rec_nodes[i][0] != '\0') std::printf(" %.*s", MD_MAX_NODENAME, rec.med_rec_nodes[i]);
    std::printf("\n");
    return 0;
  }
  if (cmd == "putdata" && argc == 6) {
    med_data_t d;
    std::memset(&d, 0, sizeof d);
    d.med_dat_sn = static_cast<set_t>(setno);
    d.med_dat_cc = std::atoi(argv[5]);
    return clnt_med_upd_data(&h, sp, &d, &status) == 0 ? 0 : failed(&status);
  }
  if (cmd == "getdata" && argc == 5) {
    med_data_t d;
    if (clnt_med_get_data(&h, sp, &d, &status) != 0) return failed(&status);
    std::printf("count %d\n", d.med_dat_cc);
    return 0;
  }
  return usage();
}
