// Message texts of every error code, by class. N_() marks a text for the
// catalogue; the lookup returns it untranslated.
#include "error_texts.h"

#include <iterator>
#include <span>

// Turns an error class and code into an English message text. Each class with a table has its rows
// in a static array; code_text picks the array by class and find scans it for the code. When that
// gives null, mde_class_text in errors.cc asks fallback_text for a format that prints the bare
// number. The two switches must cover the same classes, because the caller hands the fallback on
// without a null check. The pointers returned lead into static storage, so nobody frees them;
// translation and the filling of directives are left to errors.cc.
#define N_(s) s

namespace mde {
namespace {

// Rows with two fields take ARGS_NONE from the default in md_code_text, so their text is printed
// as it stands and must not hold a directive that needs a value. Records of this class get no
// derived name in mde_fill_names: unless the caller of mderror passes one, the text follows the
// host directly, as in "alpha: no such set" for MDE_NO_SET on host alpha.
const md_code_text void_texts[] = {
    {MDE_NONE, N_("no error")},
    {MDE_UNIT_NOT_FOUND, N_("unit not found")},
    {MDE_DUP_DRIVE, N_("drive specified more than once")},
    {MDE_BAD_HS_OP, N_("illegal hot spare operation")},
    {MDE_NO_SET, N_("no such set")},
    {MDE_SET_MISMATCH, N_("set name is inconsistent")},
    {MDE_BAD_READ_OPT, N_("invalid read option")},
    {MDE_BAD_WRITE_OPT, N_("invalid write option")},
    {MDE_BAD_PASS, N_("invalid pass number")},
    {MDE_BAD_INTERLACE, N_("invalid interlace")},
    {MDE_NO_HSPS, N_("no hotspare pools found")},
    {MDE_TOO_FEW_DBS, N_("must have at least 2 databases (-f overrides)")},
    {MDE_LAST_SET_DB, N_("cannot delete the last database replica in the diskset")},
    {MDE_SYSTEM_FILE, N_("error in system file")},
    {MDE_LOC_FILE, N_("error in mddb.cf file")},
    {MDE_LOC_FILE_CKSUM, N_("checksum error in mddb.cf file")},
    {MDE_VFSTAB_FILE, N_("error in vfstab file")},
    {MDE_BAD_SLICE, N_("invalid slice number for drive name")},
    {MDE_SYNTAX_ERR, N_("syntax error")},
    {MDE_BAD_OPTION, N_("illegal option")},
    {MDE_RESERVE_FAILED, N_("failed to reserve any drives")},
    {MDE_BAD_DRIVE_NAME, N_("not a valid drive name")},
    {MDE_OTHER_HOST_RESERVED, N_("reserved by another host")},
    {MDE_DRIVER_VERSION, N_("driver version mismatch")},
    {MDE_REPLICA_VERSION, N_("metadevice state database version mismatch")},
    {MDE_TEST_ERROR, N_("TEST ERROR MESSAGE")},
    {MDE_BAD_COLUMNS, N_("invalid column count")},
    {MDE_RAID_ORDER, N_("devices were not RAIDed previously or are specified in the wrong order")},
    {MDE_MED_TEXT, ""},
    {MDE_TOO_MANY_MEDS, N_("too many mediator hosts requested")},
    {MDE_NO_MEDS, N_("no mediator hosts found")},
    {MDE_NODENAME_ONLY, N_("only the nodename of a host is required for deletes")},
    {MDE_BAD_WRITES, N_("simultaneous writes out of range")},
};
// Worded to follow the device name that mde_format puts in front. With MDE_DEV_IS_META, host alpha
// and a nameless device of major 8 and minor 1, the line reads "alpha: 8.1: is a metadevice".
const md_code_text dev_texts[] = {
    {MDE_DEV_NO_HS, N_("hotspare doesn't exist")},
    {MDE_DEV_HS_ENABLE, N_("cannot enable hotspared device")},
    {MDE_DEV_HS_NOT_BROKEN, N_("hotspare isn't broken, can't enable")},
    {MDE_DEV_NOT_META, N_("not a metadevice")},
    {MDE_DEV_IS_META, N_("is a metadevice")},
    {MDE_DEV_SWAPPED, N_("is swapped on")},
    {MDE_DEV_NAMESPACE, N_("namespace error")},
    {MDE_DEV_IN_SHARED_SET, N_("device in shared set")},
    {MDE_DEV_NOT_IN_SET, N_("device not in set")},
    {MDE_DEV_NOT_DISK, N_("not a disk device")},
    {MDE_DEV_CANT_CONFIRM, N_("can't confirm device")},
    {MDE_DEV_BAD_PART, N_("invalid partition")},
    {MDE_DEV_HAS_DB, N_("has a metadevice database replica")},
    {MDE_DEV_NO_DB, N_("no metadevice database replica on device")},
    {MDE_DEV_VTOC, N_("unable to verify the vtoc")},
    {MDE_DEV_NOT_LOCAL, N_("not in local set")},
    {MDE_DEV_DEVICES_NAME, N_("can't parse /devices name")},
    {MDE_DEV_SLICE7_COMP, N_("slice 7 is not usable as a metadevice component")},
    {MDE_DEV_SLICE7_ONLY, N_("only slice 7 is usable for a diskset database replica")},
};
// Each text here ends in a space because mde_class_text appends the record's where string straight
// after it: MDE_USE_MOUNTED with where "/export" gives "is mounted on /export". A new row, and
// every translation, has to keep that trailing space or the two run together. The where string is
// not a directive, so the rows stay ARGS_NONE.
const md_code_text use_texts[] = {
    {MDE_USE_MOUNTED, N_("is mounted on ")},
    {MDE_USE_REPEATED, N_("has appeared more than once in the specification of ")},
    {MDE_USE_OVERLAP, N_("overlaps with device in ")},
};
// A row whose text is null, as for MDE_MD_CODE5, acts as if it were absent: find returns null and
// the message becomes "unknown md error code" with the number. Lookup compares codes, not
// positions, so rows may stand in any order and codes may have gaps.
const md_code_text md_texts[] = {
    {MDE_MD_BAD_UNIT, N_("invalid unit")},
    {MDE_MD_NOT_SETUP, N_("unit not set up")},
    {MDE_MD_ALREADY_SETUP, N_("unit already set up")},
    {MDE_MD_NOT_MIRROR, N_("unit is not a mirror")},
    {MDE_MD_CODE5, nullptr}, // prints as the fallback,
    {MDE_MD_CLEAR_SUBMIRROR, N_("illegal to clear submirror")},
    {MDE_MD_OPEN, N_("metadevice is open")},
    {MDE_MD_SUBMIRROR_STATE, N_("attempted to clear mirror with submirror(s) in invalid state")},
    {MDE_MD_RESYNC_ACTIVE, N_("resync in progress")},
    {MDE_MD_LAST_SUBMIRROR_REPLACE, N_("attempt to replace a component on the last running submirror")},
    {MDE_MD_MAX_SUBMIRRORS, N_("mirror has maximum number of submirrors")},
    {MDE_MD_IN_USE, N_("metadevice in use")},
    {MDE_MD_SUBMIRROR_SMALL, N_("submirror too small to attach")},
    {MDE_MD_LABELED_SUBMIRROR, N_("can't attach labeled submirror to an unlabeled mirror")},
    {MDE_MD_SUBMIRROR_OPEN, N_("submirror open error")},
    {MDE_MD_NO_SUBMIRROR, N_("can't find submirror in mirror")},
    {MDE_MD_LAST_SUBMIRROR_DETACH, N_("attempt to detach last running submirror")},
    {MDE_MD_NO_READABLE, N_("operation would result in no readable submirrors")},
    {MDE_MD_ERRED_SUBMIRROR, N_("attempt an operation on a submirror that has erred components")},
    {MDE_MD_SUBMIRROR_ILLEGAL, N_("attempt operation on a submirror in illegal state")},
    {MDE_MD_RESYNC_ALLOC, N_("attach failed, unable to allocate new resync info")},
    {MDE_MD_TOO_FEW_DEVS, N_("insufficient devices to open")},
    {MDE_MD_THREAD, N_("mirror thread failure")},
    {MDE_MD_GROW_DELAYED, N_("growing of metadevice delayed")},
    {MDE_MD_NOT_TRANS, N_("unit is not a trans")},
    {MDE_MD_HS_IN_USE, N_("can't modify hot spare pool, hot spare in use")},
    {MDE_MD_HAS_LOG, N_("already has log")},
    {MDE_MD_UNKNOWN_TYPE, N_("unknown metadevice type")},
    {MDE_MD_NOT_STRIPE, N_("unit is not a concat/stripe")},
    {MDE_MD_NOT_RAID, N_("unit is not a RAID")},
    {MDE_MD_FEW_STRIPES, N_("not enough stripes specified")},
    {MDE_MD_FEW_COMPS, N_("not enough components specified")},
    {MDE_MD_FEW_SUBMIRRORS, N_("not enough submirrors specified")},
    {MDE_MD_BAD_STRIPE, N_("invalid stripe configuration")},
    {MDE_MD_BAD_MIRROR, N_("invalid mirror configuration")},
    {MDE_MD_BAD_TRANS, N_("invalid trans configuration")},
    {MDE_MD_BAD_RAID, N_("invalid RAID configuration")},
    {MDE_MD_RAID_OPEN, N_("resync unable to open RAID unit")},
    {MDE_MD_RESYNC_START, N_("attempt to start resync thread failed")},
    {MDE_MD_NEED_FORCE, N_("operation requires -f (force) flag")},
    {MDE_MD_LOG_DETACHED, N_("log has already been detached")},
    {MDE_MD_CLEAR_ONLY, N_("only valid action is rmunit")},
    {MDE_MD_LAST_ERRED, N_("in Last Erred state, errored components must be replaced")},
    {MDE_MD_NOT_OKAY, N_("all components must be Okay to perform this operation")},
    {MDE_MD_RENAME_BUSY, N_("metadevice is temporarily too busy for renames")},
    {MDE_MD_RENAME_SOURCE, N_("source metadevice is not able to be renamed")},
    {MDE_MD_RENAME_TARGET, N_("target metadevice is not able to be renamed")},
    {MDE_MD_RENAME_UNRELATED, N_("target metadevice is not related to source metadevice")},
    {MDE_MD_RENAME_CONFIG, N_("metadevice driver configuration error; rename can't occur")},
    {MDE_MD_RENAME_ORDER, N_("units may not be renamed in that order")},
    {MDE_MD_RECOVERY, N_("recovery failed")},
    {MDE_MD_NOT_SP, N_("unit is not a soft partition")},
    {MDE_MD_NO_SPACE, N_("not enough space available for request")},
    {MDE_MD_XHDR_READ, N_("error reading extent header")},
    {MDE_MD_XHDR_WRITE, N_("error writing extent header")},
    {MDE_MD_XHDR_MAGIC, N_("bad magic number in extent header")},
    {MDE_MD_XHDR_CKSUM, N_("bad checksum in extent header")},
    {MDE_MD_EXTENT_OVERLAP, N_("overlapping extents specified")},
    {MDE_MD_BAD_LENGTH, N_("bad length specified")},
    {MDE_MD_NO_SP, N_("no soft partitions on this device")},
};
// The name in front of these has two parts when the caller gave none: joined puts unit and device
// together. Unit 10 of set 0 with device 8.1 and MDE_COMP_TOO_SMALL gives "0/d10: 8.1: replace
// failure, new component is too small" after the host.
const md_code_text comp_texts[] = {
    {MDE_COMP_NOT_FOUND, N_("can't find component in unit")},
    {MDE_COMP_BAD_STATE, N_("component in invalid state to replace - Replace \"Maintenance\" components first")},
    {MDE_COMP_TOO_SMALL, N_("replace failure, new component is too small")},
    {MDE_COMP_OPEN, N_("unable to open concat/stripe component")},
    {MDE_COMP_ERRED_FIRST, N_("must replace errored component first")},
    {MDE_COMP_MAXTRANSFER, N_("maxtransfer is too small")},
};
// Here the derived name is the pool alone, from mde_hsp_name, so MDE_HSP_IN_USE for pool 1 of set
// 0 reads "0/hsp001: hotspare pool in use" after the host. Errors about one spare inside a pool
// belong to hs_texts, whose records also carry a device.
const md_code_text hsp_texts[] = {
    {MDE_HSP_CREATE, N_("hotspare pool database create failure")},
    {MDE_HSP_IN_USE, N_("hotspare pool in use")},
    {MDE_HSP_BAD, N_("invalid hotspare pool")},
    {MDE_HSP_BUSY, N_("hotspare pool is busy")},
    {MDE_HSP_REFERENCED, N_("hotspare pool is referenced")},
    {MDE_HSP_ALREADY_SETUP, N_("hotspare pool is already setup")},
    {MDE_HSP_BAD_CONFIG, N_("invalid hotspare pool configuration")},
};
// Records of this class name both the pool and the spare, for example "0/hsp001: 8.1: hotspare is
// in use".
const md_code_text hs_texts[] = {
    {MDE_HS_IN_USE, N_("hotspare is in use")},
    {MDE_HS_CREATE, N_("hotspare database create failure")},
    {MDE_HS_BUSY, N_("add or replace failed, hot spare is already in use")},
};
// The third field tells add_code_text which values to pass, and it must match the directives in
// number, type and order: the compiler cannot check a format that is picked at run time.
// MDE_DB_TOO_MANY has two %d and gets the record's size and then MDDB_NLB. The texts with "50%"
// depend on ARGS_NONE, which prints them through "%s"; with any other value vsnprintf would read
// the percent sign and what follows as a directive.
const md_code_text mddb_texts[] = {
    {MDE_DB_TOO_MANY, N_("%d metadevice database replicas is too many; the maximum is %d"), ARGS_SIZE_MAX},
    {MDE_DB_TOO_SMALL, N_("device size %d is too small for metadevice database replica"), ARGS_SIZE},
    {MDE_DB_BAD_DATA, N_("data not returned correctly from disk"), ARGS_NONE},
    {MDE_DB_BAD_ARG, N_("invalid argument"), ARGS_NONE},
    {MDE_DB_EXISTS, N_("metadevice database replica exists on device"), ARGS_NONE},
    {MDE_DB_BAD_MASTER, N_("has bad master block on device"), ARGS_NONE},
    {MDE_DB_DEV_SMALL, N_("device is too small"), ARGS_NONE},
    {MDE_DB_NO_RECORD, N_("no such metadevice database record"), ARGS_NONE},
    {MDE_DB_FULL, N_("metadevice database is full, can't create new records"), ARGS_NONE},
    {MDE_DB_TOO_FEW, N_("metadevice database has too few replicas, for metadevice database operation"), ARGS_NONE},
    {MDE_DB_NONE, N_("there are no existing databases"), ARGS_NONE},
    {MDE_DB_NOT_OWNER, N_("not owner of metadevice database"), ARGS_NONE},
    {MDE_DB_STALE, N_("stale databases"), ARGS_NONE},
    {MDE_DB_NOT_ENOUGH, N_("not enough databases"), ARGS_NONE},
    {MDE_DB_TAGGED, N_("tagged data detected, user intervention required"), ARGS_NONE},
    {MDE_DB_HALF_AVAIL, N_("50% replicas & 50% mediator hosts available, user intervention required"), ARGS_NONE},
    {MDE_DB_NO_TAG_DATA, N_("no tagged data available or only one tag found"), ARGS_NONE},
    {MDE_DB_HALF_NOT_AVAIL, N_("50% replicas & 50% mediator hosts not available"), ARGS_NONE},
    {MDE_DB_NO_LOCATORS, N_("no valid locator blocks were found"), ARGS_NONE},
    {MDE_DB_NO_LOCNAMES, N_("no valid locator name information was found"), ARGS_NONE},
    {MDE_DB_NO_DIRBLOCKS, N_("no valid directory blocks were found"), ARGS_NONE},
    {MDE_DB_NO_TAG_RECORD, N_("no tag record was allocated, so data tagging is disabled"), ARGS_NONE},
    {MDE_DB_NO_MATCHING_TAG, N_("no tag records exist or no matching tag was found"), ARGS_NONE},
};
// The args values name fields of the record, not what the text says: in MDE_DS_DRIVE_IN_SET and
// MDE_DS_TAKE_STALE the node field has to carry a set name, and in MDE_DS_NOT_ALIAS node is the
// alias and drive the host. ARGS_DRIVE_NODE and ARGS_NODE_DRIVE both pass two strings, so mixing
// them up still compiles and prints the words in the wrong places. MDE_DS_SETNUM_TAKEN needs %ld,
// because setno is passed as long: node alpha and setno 3 give "host alpha already has a set
// numbered 3".
const md_code_text ds_texts[] = {
    {MDE_DS_DUP_HOST, N_("host %s is specified more than once"), ARGS_NODE},
    {MDE_DS_NOT_NODENAME, N_("\"%s\" is not a nodename, but a network name"), ARGS_NODE},
    {MDE_DS_CREATOR_MISSING, N_("nodename of host %s creating the set must be included"), ARGS_NODE},
    {MDE_DS_HOST_HAS_SET, N_("host %s already has set"), ARGS_NODE},
    {MDE_DS_HOST_NO_SET, N_("host %s does not have set"), ARGS_NODE},
    {MDE_DS_NOT_OWNER, N_("must be owner of the set for this command"), ARGS_NONE},
    {MDE_DS_OTHER_OWNER, N_("only the current owner %s may operate on this set"), ARGS_NODE},
    {MDE_DS_HOST_NOT_OWNER, N_("host %s is not the owner"), ARGS_NODE},
    {MDE_DS_HOST_IN_SET, N_("host %s is already in the set"), ARGS_NODE},
    {MDE_DS_HOST_NOT_IN_SET, N_("host %s is not in the set"), ARGS_NODE},
    {MDE_DS_SETNUM_TAKEN, N_("host %s already has a set numbered %ld"), ARGS_NODE_SETNO},
    {MDE_DS_NO_SETNUMS, N_("no available set numbers"), ARGS_NONE},
    {MDE_DS_SETNAME_BAD_ON_HOST, N_("set name is in-use or invalid on host %s"), ARGS_NODE},
    {MDE_DS_DRIVE_NOT_COMMON, N_("drive %s is not common with host %s"), ARGS_DRIVE_NODE},
    {MDE_DS_DRIVE_IN_SET, N_("drive %s is in set %s"), ARGS_DRIVE_NODE},
    {MDE_DS_DRIVE_NOT_IN_SET, N_("drive %s is not in set"), ARGS_DRIVE},
    {MDE_DS_DRIVE_IN_USE, N_("drive %s is in use"), ARGS_DRIVE},
    {MDE_DS_DUP_DRIVE, N_("drive %s is specified more than once"), ARGS_DRIVE},
    {MDE_DS_SETNAME_CHARS, N_("set name contains invalid characters"), ARGS_NONE},
    {MDE_DS_SET_HAS_DRIVES, N_("unable to delete set, it still has drives"), ARGS_NONE},
    {MDE_DS_TOO_MANY_NODES, N_("maximum number of nodenames exceeded"), ARGS_NONE},
    {MDE_DS_SETNAME_LONG, N_("set name is too long"), ARGS_NONE},
    {MDE_DS_HOSTNAME_LONG, N_("host name %s is too long"), ARGS_NODE},
    {MDE_DS_ONE_HOST_ADMIN, N_("administrator host %s deletion disallowed in one host admin mode"), ARGS_NODE},
    {MDE_DS_NO_SIDE, N_("side information missing for host %s"), ARGS_NODE},
    {MDE_DS_HOST_BUSY, N_("host %s is modifying set - try later or restart rpc.dgd"), ARGS_DRIVE},
    {MDE_DS_UNLOCK_KEY, N_("set unlock failed - bad key"), ARGS_NONE},
    {MDE_DS_LOCK_KEY, N_("set lock failed - bad key"), ARGS_NONE},
    {MDE_DS_SET_UNLOCKED, N_("write operation attempted on set with set unlocked"), ARGS_NONE},
    {MDE_DS_TAKE_STALE, N_("set \"%s\" is out of date - cleaning up - take failed"), ARGS_NODE},
    {MDE_DS_ADMIN_HOST_DELETE, N_("administrator host %s can't be deleted, other hosts still in set\nDelete other hosts first and try again"), ARGS_NODE},
    {MDE_DS_SET_HAS_MEDS, N_("unable to delete set, it still has mediator hosts"), ARGS_NONE},
    {MDE_DS_TOO_MANY_ALIASES, N_("%s causes there to be more aliases than allowed"), ARGS_NODE},
    {MDE_DS_IS_MED, N_("%s is already a mediator host"), ARGS_NODE},
    {MDE_DS_NOT_MED, N_("%s is not a mediator host"), ARGS_NODE},
    {MDE_DS_MED_NAME_CHARS, N_("mediator name \"%s\" contains invalid characters"), ARGS_NODE},
    {MDE_DS_NOT_ALIAS, N_("mediator alias \"%s\" is not an alias for host \"%s\""), ARGS_NODE_DRIVE},
    {MDE_DS_MED_UNREACHABLE, N_("unable to contact %s on host \"%s\""), ARGS_MED_NODE},
};

// Stops at the first row with the code, so a second row for the same code would never be seen,
// even if the first has a null text. The span takes its length from the array, so a table needs no
// end marker. Callers get null or an entry whose text is not null, and may use the text unchecked.
const md_code_text *find(std::span<const md_code_text> table, int code) {
  for (const md_code_text &e : table)
    if (e.code == code) return e.text != nullptr ? &e : nullptr;
  return nullptr;
}

}  // namespace

// The class has to be decided first, since codes are compared only within one table. System and
// RPC errors have no table because mde_class_text takes their texts from strerror and
// clnt_sperrno, so for them, as for an unknown class, the answer is null.
const md_code_text *code_text(md_errclass_t errclass, int code) {
  switch (errclass) {
    case MDEC_VOID: return find(void_texts, code);
    case MDEC_DEV: return find(dev_texts, code);
    case MDEC_USE: return find(use_texts, code);
    case MDEC_MD: return find(md_texts, code);
    case MDEC_COMP: return find(comp_texts, code);
    case MDEC_HSP: return find(hsp_texts, code);
    case MDEC_HS: return find(hs_texts, code);
    case MDEC_MDDB: return find(mddb_texts, code);
    case MDEC_DS: return find(ds_texts, code);
    default: return nullptr;
  }
}

// Each format has exactly one %d, which mde_class_text fills with the code: a code 9999 without a
// row in class MDEC_MD prints "unknown md error code 9999". A translation must keep that
// directive.
const char *fallback_text(md_errclass_t errclass) {
  switch (errclass) {
    case MDEC_VOID: return N_("unknown void error code %d");
    case MDEC_DEV: return N_("unknown dev error code %d");
    // Same wording as for MDEC_DEV, so the printed text alone does not tell the two classes apart;
    // the same holds for MDEC_HSP and MDEC_HS below.
    case MDEC_USE: return N_("unknown dev error code %d");
    case MDEC_MD: return N_("unknown md error code %d");
    case MDEC_COMP: return N_("unknown comp error code %d");
    case MDEC_HSP: return N_("unknown hs error code %d");
    case MDEC_HS: return N_("unknown hs error code %d");
    case MDEC_MDDB: return N_("unknown mddb error code %d");
    case MDEC_DS: return N_("unknown diskset error code %d");
    // A null from here must not reach tr, which reads the first character; mde_class_text asks
    // only for classes that have a case above.
    default: return nullptr;
  }
}

}  // namespace mde
