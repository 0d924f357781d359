// The driver's request table.
#include "requests.h"

#include <cstring>

#include <metadisk.h>
#include "state.h"

namespace mddrv {
namespace {

// Maps a driver request, given as a code or as text, to a constant entry with its framing and
// whether it changes state. Both lookups walk one table from the top and return a pointer into it,
// so callers own nothing and the pointer never expires. Text is tried as a name first, then as a
// number handed to the lookup by code.
constexpr Framing M = Framing::Module;
constexpr Framing R = Framing::Record;
constexpr Framing V = Framing::Value;
constexpr bool CHANGE = true;
constexpr bool QUERY = false;

// # takes the argument as spelled, before expansion, so the name stays "MD_IOC_VERSION" while the
// code becomes its number. Passing the code through another macro first would put the number in
// the name.
#define REQ(code, framing, changes) {code, #code, framing, changes, nullptr}
#define MODREQ(code, framing, changes, module) {code, #code, framing, changes, module}

// Order matters where entries share a code: the first match wins, so one without a module would
// hide later ones.
const Request kRequests[] = {
    REQ(MD_IOC_CREATE_UNIT, M, CHANGE),
    REQ(MD_IOC_CLEAR_UNIT, M, CHANGE),
    REQ(MD_IOC_GET_UNIT, M, QUERY),
    REQ(MD_IOC_GROW_UNIT, M, CHANGE),
    REQ(MD_IOC_SET_PARAMS, M, CHANGE),
    REQ(MD_IOC_ADD_NAME, R, CHANGE),
    REQ(MD_IOC_GET_NAME, R, QUERY),
    REQ(MD_IOC_REMOVE_NAME, R, CHANGE),
    REQ(MD_IOC_GET_MODULE, M, QUERY),
    REQ(MD_IOC_NEXT_UNIT, M, QUERY),
    REQ(MD_IOC_GET_DEVS, M, QUERY),
    REQ(MD_DB_ATTACH_DEV, R, CHANGE),
    REQ(MD_DB_SET_LOCATION, R, CHANGE),
    REQ(MD_DB_GET_DEV, R, QUERY),
    REQ(MD_DB_DETACH_DEV, R, CHANGE),
    REQ(MD_DB_ENDDEV, R, QUERY),
    REQ(MD_DB_TAKE_SET, R, CHANGE),
    REQ(MD_DB_RELEASE_SET, R, CHANGE),
    REQ(MD_IOC_RESYNC_STATUS, M, QUERY),
    REQ(MD_IOC_OFFLINE_SUB, M, CHANGE),
    REQ(MD_IOC_ONLINE_SUB, M, CHANGE),
    REQ(MD_IOC_ATTACH_SUB, M, CHANGE),
    REQ(MD_IOC_DETACH_SUB, M, CHANGE),
    REQ(MD_IOC_REPLACE_COMP, M, CHANGE),
    // Record requests create and commit user records as well as read them.
    REQ(MD_DB_RECORD_REQ, R, CHANGE),
    REQ(MD_DB_GETOPTLOC, V, QUERY),
    REQ(MD_DB_QUERY_OWNER, V, QUERY),
    REQ(MD_IOC_MAX_SETS, V, QUERY),
    REQ(MD_IOC_NEXT_KEY, R, QUERY),
    REQ(MD_DB_ADD_SIDENAME, R, CHANGE),
    REQ(MD_DB_DEL_SIDENAME, R, CHANGE),
    REQ(MD_IOC_VERSION, V, QUERY),
    REQ(MD_IOC_MAX_UNITS, V, QUERY),
    // Notification requests create and delete event queues.
    REQ(MD_IOC_NOTIFY, M, CHANGE),
    REQ(MD_IOC_IS_OPEN, R, QUERY),
    REQ(MD_IOC_REGEN, M, CHANGE),
    REQ(MD_IOC_MAX_MEDS, V, QUERY),
    REQ(MD_IOC_MED_TABLE_SIZE, R, QUERY),
    REQ(MD_IOC_GET_MED_TABLE, R, QUERY),
    REQ(MD_IOC_SET_MED_TABLE, R, CHANGE),
    REQ(MD_DB_NEXT_TAG, V, QUERY),
    REQ(MD_IOC_LIST_UNITS, M, QUERY),
    REQ(MD_IOC_ADD_NAMES, R, CHANGE),
    MODREQ(MD_IOC_HS_SET, M, CHANGE, MD_HOTSPARES),
    MODREQ(MD_IOC_SP_SET_STATUS, M, CHANGE, MD_SP),
    MODREQ(MD_IOC_HS_GET, M, QUERY, MD_HOTSPARES),
    MODREQ(MD_IOC_TRANS_DETACH, M, CHANGE, MD_TRANS),
    MODREQ(MD_IOC_TRANS_ATTACH, M, CHANGE, MD_TRANS),
};

#undef REQ
#undef MODREQ

}  // namespace

const Request* find_request(unsigned long cmd, const char* module) {
  for (const Request& r : kRequests) {
    if (r.code != cmd) continue;
    // An entry without a module accepts any caller. For a request with MD_TRANS, an MD_SP entry of
    // the same code is passed over and the scan goes on.
    if (r.module == nullptr || module == nullptr || std::strcmp(r.module, module) == 0) return &r;
  }
  // Also reached when the code is listed, but only for other modules.
  return nullptr;
}

const Request* find_request_by_name(const std::string& name) {
  for (const Request& r : kRequests)
    if (name == r.name) return &r;
  unsigned long code = 0;
  // With no module to go by, a number shared by several entries yields the first; the others need
  // their names.
  if (parse_number(name, ~0UL, code)) return find_request(code, nullptr);
  return nullptr;
}

}  // namespace mddrv
