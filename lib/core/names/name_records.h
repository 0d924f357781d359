// The process-wide caches of name records, shared by the naming, label and
// name-space units of the library.
//
// Each cache is a singly linked list in creation order: lookups take the
// first match in that order. An index beside each list keeps lookups from
// walking the whole list; every change of a record's looked-up fields goes
// through the functions below so that the index stays in step.
#pragma once

#include <functional>
#include <string>

#include "meta_base.h"

namespace mdnames {

// Drive cache: drive records made by the full naming path, by drive key.
// The first cached drive with the key whose metadevice-ness is want_meta.
mddrivename_t* drive_find_by_key(const std::string& key, bool want_meta);
// The first cached drive whose cname or rname is name.
mddrivename_t* drive_find_by_name(const std::string& name);
// Appends a new drive record with the key and no slots.
mddrivename_t* drive_append(const std::string& key);
// Sets the drive's cname and rname (copies).
void drive_set_names(mddrivename_t* dnp, const std::string& cname, const std::string& rname);
// Unlinks and frees a drive record.
void drive_destroy(mddrivename_t* dnp);
// Visits every cached drive in creation order until fn returns true.
void drive_each(const std::function<bool(mddrivename_t*)>& fn);
void drive_flush();

// Fast cache: name records with a private drive record each, by bname.
mdname_t* fast_find(const std::string& bname);
// Appends a record (with its drive record and one slot) for bname.
mdname_t* fast_append(const std::string& bname);
void fast_destroy(mdname_t* np);
void fast_each(const std::function<bool(mdname_t*)>& fn);
void fast_flush();

// Pool cache, by pool name.
mdhspname_t* pool_find(const std::string& name);
mdhspname_t* pool_append(const std::string& name, hsp_t hsp);
void pool_each(const std::function<bool(mdhspname_t*)>& fn);
void pool_flush();

// Allocates the drive's slots: count blank name records.
void drive_alloc_slots(mddrivename_t* dnp, uint32_t count);
// Frees what a drive record owns and zeroes it (the record itself stays).
void drive_clear(mddrivename_t* dnp);
// Clears one slot back to blank.
void slot_clear(mdname_t* np);
// Frees a list of side names.
void free_sidenames(mdsidenames_t* sn);

// 1 when the drive is a metadevice (full or fast path).
inline bool drive_is_meta(const mddrivename_t* dnp) {
  return dnp->type == MDNM_META || dnp->type == MDNM_FAST_META;
}

// Reads the label of a drive through a raw path (metagetvtoc without the
// held-label short cut); name names the slice in label errors.
// The geometry and one-slice label a metadevice's own special file answers,
// into the drive record like a disk's (unit_labels.cc).
mdvtoc_t* read_unit_label(mddrivename_t* dnp, const char* rawpath, uint32_t* partnop, md_error_t* ep);
// Its controller information: 0, or -1 with ep filled.
int read_unit_cinfo(const char* rawpath, struct dsk_cinfo* cip, md_error_t* ep);
mdvtoc_t* read_drive_label(mddrivename_t* dnp, const char* rawpath, const char* name, int force,
                           uint32_t* partnop, md_error_t* ep);

// The set a name implies: sname is the set the text names, or none. Fills
// *spp when it is none, else checks it ("set name is inconsistent").
int check_set_of_name(mdsetname_t** spp, const char* sname, md_error_t* ep);
// The same for a set given by number.
int check_set_of_number(mdsetname_t** spp, set_t setno, md_error_t* ep);
// The set's name, "" for the local set or a record without one.
const char* set_name_of(mdsetname_t* sp);

// The name of a slice as a system error names it: a copy of the text.
inline const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace mdnames
