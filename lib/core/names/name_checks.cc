// Pool names, the checks of what a name is, canonical forms and name lists.
#include <cerrno>
#include <string>

#include "name_records.h"
#include "name_syntax.h"

using namespace mdnames;

// Turns pool names and packed pool numbers into pool records, tests name records by the type of
// their drive, and builds linked lists of resolved names. A pool lookup settles the set in *spp
// first, because the canonical name that keys the cache depends on it; a cache miss then appends a
// record. The list entry points share a few templates and differ in the record field they fill and
// the function that resolves each argument. List elements belong to the list, while the records
// they point at do not.
extern "C" mdhspname_t* metahspname(mdsetname_t** spp, const char* uname, md_error_t* ep) {
  mdclrerror(ep);
  HspName h;
  if (uname == nullptr || !parse_hspname(uname, h)) {
    mdsyserror(ep, ENOENT, uname);
    return nullptr;
  }
  if (check_set_of_name(spp, h.set_named ? h.set.c_str() : nullptr, ep) != 0) return nullptr;
  // Built from the settled set and the parsed number, not from the typed text, so hsp1 and hsp001
  // both look up hsp001 and share one record.
  std::string name = hsp_canonical(metaislocalset(*spp) ? "" : set_name_of(*spp), h.number);
  if (mdhspname_t* p = pool_find(name)) return p;
  // The set number goes into the high bits; parse_hspname takes at most three digits, so the pool
  // part is never above 999.
  return pool_append(name, h.number | ((*spp)->setno << HSP_SET_SHIFT));
}

// Splits the packed number, spells it as a name and hands it to metahspname, so finding and
// creating records happens in one place. A pool part above 999 prints four digits, which
// metahspname does not parse, and the result is ENOENT and null.
extern "C" mdhspname_t* metahsphspname(mdsetname_t** spp, hsp_t hsp, md_error_t* ep) {
  mdclrerror(ep);
  if (check_set_of_number(spp, HSP_SET(hsp), ep) != 0) return nullptr;
  hsp_t number = hsp & ~(0x1fU << HSP_SET_SHIFT);
  std::string name = hsp_canonical(metaislocalset(*spp) ? "" : set_name_of(*spp), number);
  return metahspname(spp, name.c_str(), ep);
}

extern "C" int metaismeta(mdname_t* np) { return drive_is_meta(np->drivenamep) ? 1 : 0; }

extern "C" int metachkmeta(mdname_t* np, md_error_t* ep) {
  if (metaismeta(np)) return 0;
  return mddeverror(ep, MDE_DEV_NOT_META, np->dev, np->cname);
}

// Metadevices pass as well as disks. An unknown or inaccessible drive reports the errno kept in
// its drive record rather than a type error.
extern "C" int metachkdisk(mdname_t* np, md_error_t* ep) {
  const mddrivename_t* dnp = np->drivenamep;
  switch (dnp->type) {
    case MDNM_META:
    case MDNM_FAST_META:
    case MDNM_DISK: return 0;
    case MDNM_UNKNOWN:
    case MDNM_NOACCESS: return mdsyserror(ep, dnp->errnum, np->bname);
    case MDNM_FAST_DISK: break;
  }
  return mddeverror(ep, MDE_DEV_NOT_DISK, np->dev, np->cname);
}

extern "C" int metachkcomp(mdname_t* np, md_error_t* ep) {
  // This test has to come first, since metachkdisk accepts metadevices.
  if (metaismeta(np)) return mddeverror(ep, MDE_DEV_IS_META, np->dev, np->cname);
  return metachkdisk(np, ep);
}

// Returns a heap copy that the caller frees. For example "/dev/md/blue/rdsk/d010" gives "blue/d10"
// and kind 2. A null name returns null and leaves *typep alone.
extern "C" char* meta_canonicalize(const char* uname, int* typep) {
  if (uname == nullptr) return nullptr;
  int kind = 0;
  std::string out = canonicalize(uname, kind);
  if (typep != nullptr) *typep = kind;
  return Strdup(out.c_str());
}

extern "C" int is_metaname(const char* uname) {
  MetaName m;
  return uname != nullptr && parse_metaname(uname, m) ? 1 : 0;
}

extern "C" int is_hspname(const char* uname) {
  HspName h;
  return uname != nullptr && parse_hspname(uname, h) ? 1 : 0;
}

namespace {

// Appends one element holding rec to a list of elements with next and one
// record pointer.
template <typename List, typename Rec>
Rec* list_append(List** headp, Rec* rec, Rec* List::*field) {
  auto* e = static_cast<List*>(Zalloc(sizeof(List)));
  e->*field = rec;
  // Starting at the head pointer itself makes the empty list and the append at the tail the same
  // case.
  List** pp = headp;
  while (*pp != nullptr) pp = &(*pp)->next;
  *pp = e;
  return rec;
}

template <typename List>
void list_free(List* l) {
  while (l != nullptr) {
    // Read before the element is freed; the record it points at is left alone.
    List* next = l->next;
    Free(l);
    l = next;
  }
}

// Names each argument and appends its record; the count, or -1 after
// emptying the list.
template <typename List, typename Rec, typename Name>
int build_list(mdsetname_t** spp, List** headp, int argc, char* argv[], Rec* List::*field, Name name,
               md_error_t* ep) {
  int count = 0;
  for (int i = 0; i < argc; ++i, ++count) {
    Rec* rec = name(spp, argv[i], ep);
    if (rec == nullptr) {
      // Drops the whole list, including elements that were in it before this call.
      list_free(*headp);
      *headp = nullptr;
      return -1;
    }
    list_append(headp, rec, field);
  }
  return count;
}

}  // namespace

extern "C" mdname_t* metanamelist_append(mdnamelist_t** nlpp, mdname_t* np) {
  return list_append(nlpp, np, &mdnamelist_t::namep);
}

extern "C" mddrivename_t* metadrivenamelist_append(mddrivenamelist_t** dnlpp, mddrivename_t* dnp) {
  return list_append(dnlpp, dnp, &mddrivenamelist_t::drivenamep);
}

extern "C" mdhspname_t* metahspnamelist_append(mdhspnamelist_t** hsplpp, mdhspname_t* hspnp) {
  return list_append(hsplpp, hspnp, &mdhspnamelist_t::hspnamep);
}

extern "C" void metafreenamelist(mdnamelist_t* nlp) { list_free(nlp); }
extern "C" void metafreedrivenamelist(mddrivenamelist_t* dnlp) { list_free(dnlp); }
extern "C" void metafreehspnamelist(mdhspnamelist_t* hsplp) { list_free(hsplp); }

extern "C" int metanamelist(mdsetname_t** spp, mdnamelist_t** nlpp, int argc, char* argv[], md_error_t* ep) {
  return build_list(spp, nlpp, argc, argv, &mdnamelist_t::namep, metaname, ep);
}

extern "C" int metadrivenamelist(mdsetname_t** spp, mddrivenamelist_t** dnlpp, int argc, char* argv[],
                                 md_error_t* ep) {
  return build_list(spp, dnlpp, argc, argv, &mddrivenamelist_t::drivenamep, metadrivename, ep);
}

// *spp carries over from one argument to the next, so a set filled in by an early name is what
// later names are checked against.
extern "C" int metahspnamelist(mdsetname_t** spp, mdhspnamelist_t** hsplpp, int argc, char* argv[],
                               md_error_t* ep) {
  return build_list(spp, hsplpp, argc, argv, &mdhspnamelist_t::hspnamep, metahspname, ep);
}
