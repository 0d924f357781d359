// The unit and hot-spare modules' requests, one handler per source file;
// same contract as dispatch_request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unit_record.h"
#include "unit_store.h"

namespace mddrv {

// A unit record longer than this is refused.
constexpr size_t kMaxUnitRecord = 1u << 20;

int create_unit(void* data);    // MD_IOC_CREATE_UNIT
int get_unit(void* data);       // MD_IOC_GET_UNIT (units and pools)
int next_unit(void* data);      // MD_IOC_NEXT_UNIT (units and pools)
int list_units(void* data);     // MD_IOC_LIST_UNITS (units and pools)
int clear_unit(void* data);     // MD_IOC_CLEAR_UNIT
int grow_unit(void* data);      // MD_IOC_GROW_UNIT
int set_params(void* data);     // MD_IOC_SET_PARAMS
int replace_comp(void* data);   // MD_IOC_REPLACE_COMP
int resync_status(void* data);  // MD_IOC_RESYNC_STATUS
int is_open(void* data);        // MD_IOC_IS_OPEN
int get_devs(void* data);       // MD_IOC_GET_DEVS
int hs_set(void* data);         // MD_IOC_HS_SET
int hs_get(void* data);         // MD_IOC_HS_GET

// The checks every module's create makes first: the unit and its set
// within the driver's limits, a record of a size the driver takes. True
// with the caller's record copied into rec; false with the request's
// answer in answer (a refusal, or the error record filled).
bool create_request_record(md_i_create_unit_t* p, std::vector<uint8_t>& rec, int& answer);

// Shared by create and attach: the checks of the record's components from
// index from on (names, use elsewhere or twice, metadevices below, room on
// the device); the first refusal is left in ep.
int check_components(UnitCtx& c, const uint8_t* rec, const StripeLayout& l, uint32_t from, minor_t mnum,
                     md_error_t* ep);
// The replace or enable of p on the stripe unit of c's set (a submirror's
// when a mirror asks); p->mnum names the errors' unit.
int stripe_replace(UnitCtx& c, uint32_t unit, const md_replace_params_t* p, md_error_t* ep);
// MD_RENAME_COMP and MD_HS_RENAME (unit_rename.cc): a component or a spare
// named by another path of the same slice.
int rename_comp(md_replace_params_t* p);
int hs_rename(UnitCtx& c, const md_set_hs_params_t* p, md_error_t* ep);
// Clears the driver-owned bytes of the header and of the components from
// index from on.
void clear_driver_owned(std::vector<uint8_t>& rec, const StripeLayout& l, uint32_t from);

}  // namespace mddrv
