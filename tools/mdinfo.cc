// mdinfo: shows what the metadisk driver of this node reports, through the
// core library's process frame (errors go to standard error, the log file
// and, with -s, the system log).
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "meta_names.h"

int main(int argc, char** argv) {
  int use_syslog = argc > 1 && std::strcmp(argv[1], "-s") == 0;
  md_error_t status = mdnullerror;
  if (md_init(argc, argv, 1, use_syslog, 1, &status) != 0) {
    mde_perror(&status, "");
    md_exit(nullptr, 1);
  }
  md_i_version_t version = 0;
  if (metaioctl(MD_IOC_VERSION, &version, &status, ADMSPECIAL) != 0) {
    mde_perror(&status, "");
    md_exit(nullptr, 1);
  }
  set_t units = meta_get_nunits(&status);
  if (units == 0) {
    mde_perror(&status, "");
    md_exit(nullptr, 1);
  }
  set_t sets = get_max_sets(&status);
  int meds = get_max_meds(&status);
  if (sets == 0 || meds == 0) {
    mde_perror(&status, "");
    md_exit(nullptr, 1);
  }
  std::printf("node %s: driver interface 0x%x, %u units per set, %u sets, %d mediator hosts per set\n", mynode(),
              version, units, sets, meds);
  md_exit(nullptr, 0);
}
