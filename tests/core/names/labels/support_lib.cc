// A driver support library for the tests: fills the position fields of the
// controller record and answers the enclosure question as TEST_ENCLOSURE says.
#include <cstdlib>

#include "disksim.h"
#include "meta_names.h"

extern "C" int convert_path(mdname_t*, struct dsk_cinfo* answer, mdcinfo_t* rec, md_error_t*) {
  rec->tray = 7;
  rec->bus = answer->ci_cnum + 100;
  rec->wwn = 0x1234;
  return 0;
}

extern "C" int get_enclosure(mdname_t*, mdcinfo_t*, md_error_t*) {
  const char* answer = std::getenv("TEST_ENCLOSURE");
  return answer != nullptr ? std::atoi(answer) : 1;
}
