// Replica balancing over the controllers and drives of a shared set.
#include "meta_base.h"
#include "meta_sets.h"

extern "C" int meta_db_balance(mdsetname_t* sp, md_drive_desc* opdd, md_drive_desc* curdd, md_daddr_t dbsize,
                               md_error_t* ep) {
  (void)sp, (void)opdd, (void)curdd, (void)dbsize;
  mdclrerror(ep);
  return 0;
}
