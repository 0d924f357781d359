// The driver's mediator translation table requests.
#pragma once

namespace mddrv {

// MD_IOC_MED_TABLE_SIZE, MD_IOC_GET_MED_TABLE, MD_IOC_SET_MED_TABLE on an
// md_med_tbl_t block. 0, or -1 with errno.
int med_table_request(unsigned long cmd, void* data);

}  // namespace mddrv
