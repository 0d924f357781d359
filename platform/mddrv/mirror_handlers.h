// The mirror module's requests; same contract as dispatch_request.
#pragma once

#include "unit_store.h"

namespace mddrv {

int create_mirror(void* data);         // MD_IOC_CREATE_UNIT of md_mirror
int mirror_online(void* data);         // MD_IOC_ONLINE_SUB
int mirror_offline(void* data);        // MD_IOC_OFFLINE_SUB
int mirror_attach(void* data);         // MD_IOC_ATTACH_SUB
int mirror_detach(void* data);         // MD_IOC_DETACH_SUB
int mirror_set_params(void* data);     // MD_IOC_SET_PARAMS of md_mirror
int mirror_replace(void* data);        // MD_IOC_REPLACE_COMP of md_mirror
int mirror_resync_status(void* data);  // MD_IOC_RESYNC_STATUS of md_mirror

// Within a clear of the mirror unit: its submirrors lose their parent.
void mirror_release_children(UnitCtx& c, uint32_t unit);
// Within a plain grow of the mirror unit: its size follows its smallest
// submirror, never shrinking.
void mirror_grow(UnitCtx& c, uint32_t unit);

// The checks of a device that is to become a submirror of the mirror mnum:
// a unit of the set with a record, that may be a submirror and has no
// parent, named in the set's name space under key, at least blocks long.
// 0 with ep clear when it may.
int check_submirror(UnitCtx& c, mdkey_t key, dev_md_t dev, uint32_t blocks, minor_t mnum, md_error_t* ep);

}  // namespace mddrv
