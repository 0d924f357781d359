// The replica location file as the start-up reader hands it to the driver:
// the input is /etc/lvm/mddb.cf of the private node root, and the reader
// talks to the driver stand-in there, which forgets what it was told before
// every run. With the first byte odd the lines get their checksums first.
#include <sys/stat.h>

#include <string>

#include "fuzz_support.h"
#include "mddb.h"
#include "meta_base.h"
#include "meta_replicas.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mdfuzz::enter_private_node();
  mkdir("/etc/lvm", 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (mddrv::mddb_restart() != 0) mdfuzz::fail("the driver does not restart");
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  mdfuzz::put_file(META_DBCONF, (data[0] & 1) ? mdfuzz::seal_location_lines(text) : text);
  md_error_t err = mdnullerror;
  if (meta_setup_db_locations(&err) != 0 && mdisok(&err)) mdfuzz::fail("the reader failed without saying why");
  mdclrerror(&err);
  return 0;
}
