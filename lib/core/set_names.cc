// The set name cache: one record per set per process, in order of creation,
// living until the whole cache is flushed.
#include <cstring>
#include <string>

#include "meta_base.h"

namespace {

mdsetnamelist_t* setlistp = nullptr;

mdsetname_t* append_setname(set_t setno, const char* sname) {
  auto* sp = static_cast<mdsetname_t*>(Zalloc(sizeof(mdsetname_t)));
  sp->setname = sname != nullptr ? Strdup(sname) : nullptr;
  sp->setno = setno;
  sp->setdesc = nullptr;
  sp->lockfd = -2;
  auto* elem = static_cast<mdsetnamelist_t*>(Zalloc(sizeof(mdsetnamelist_t)));
  elem->sp = sp;
  mdsetnamelist_t** tail = &setlistp;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = elem;
  return sp;
}

mdsetname_t* find_by_name(const char* sname) {
  for (mdsetnamelist_t* p = setlistp; p != nullptr; p = p->next)
    if (p->sp->setname != nullptr && std::strcmp(p->sp->setname, sname) == 0) return p->sp;
  return nullptr;
}

mdsetname_t* find_by_number(set_t setno) {
  for (mdsetnamelist_t* p = setlistp; p != nullptr; p = p->next)
    if (p->sp->setno == setno) return p->sp;
  return nullptr;
}

int no_such_setname(const char* sname, md_error_t* ep) {
  std::string name = std::string("setname \"") + sname + "\"";
  return mderror(ep, MDE_NO_SET, name.c_str());
}

int no_such_setno(set_t setno, md_error_t* ep) {
  std::string name = "setno " + std::to_string(static_cast<unsigned long>(setno));
  return mderror(ep, MDE_NO_SET, name.c_str());
}

// The number of the set named sname. Shared sets are known only to this
// node's set daemon; without a registered set daemon program every such
// name is a set that does not exist.
int setno_of_name(const char* sname, set_t* setnop, md_error_t* ep) {
  if (*sname == '\0') {
    *setnop = 0;
    return 0;
  }
  return no_such_setname(sname, ep);
}

}  // namespace

extern "C" mdsetname_t* metasetname(const char* sname, md_error_t* ep) {
  if (sname == nullptr) {
    mderror(ep, MDE_NO_SET, nullptr);
    return nullptr;
  }
  if (mdsetname_t* sp = find_by_name(sname)) return sp;
  set_t setno = 0;
  if (setno_of_name(sname, &setno, ep) != 0) return nullptr;
  return append_setname(setno, sname);
}

extern "C" mdsetname_t* metasetnosetname(set_t setno, md_error_t* ep) {
  if (mdsetname_t* sp = find_by_number(setno)) return sp;
  if (setno == 0) return metasetname("", ep);
  // A shared set's name comes from this node's set daemon; as for names,
  // without its program registered no such set exists.
  no_such_setno(setno, ep);
  return nullptr;
}

extern "C" mdsetname_t* metafakesetname(set_t setno, const char* sname) {
  if (mdsetname_t* sp = find_by_number(setno)) {
    if (sp->setname == nullptr && sname != nullptr) sp->setname = Strdup(sname);
    return sp;
  }
  return append_setname(setno, sname);
}

extern "C" mdsetname_t* metaflushsetname(mdsetname_t* sp) {
  // The set descriptor is the only thing a record caches; no descriptor is
  // built yet (setdesc stays none), so there is nothing to drop.
  return sp;
}

extern "C" void metaflushsetnames(void) {
  while (setlistp != nullptr) {
    mdsetnamelist_t* p = setlistp;
    setlistp = p->next;
    metaflushsetname(p->sp);
    Free(p->sp->setname);
    Free(p->sp);
    Free(p);
  }
}

extern "C" int metaislocalset(mdsetname_t* sp) {
  return sp != nullptr && sp->setname != nullptr && sp->setname[0] == '\0';
}

extern "C" int metaissameset(mdsetname_t* sp1, mdsetname_t* sp2) {
  if (sp1 == nullptr || sp2 == nullptr) return sp1 == sp2;
  // A record made without a name is told apart by its number.
  if (sp1->setname == nullptr || sp2->setname == nullptr) return sp1->setno == sp2->setno;
  return std::strcmp(sp1->setname, sp2->setname) == 0;
}

extern "C" int strinlst(const char* str, int cnt, char* const* lst) {
  for (int i = 0; i < cnt; ++i)
    if (lst[i] != nullptr && std::strcmp(lst[i], str) == 0) return 1;
  return 0;
}

extern "C" set_t get_max_sets(md_error_t* ep) {
  static set_t max_sets = 0;
  if (max_sets == 0) {
    md_i_max_sets_t n = 0;
    if (metaioctl(MD_IOC_MAX_SETS, &n, ep, ADMSPECIAL) != 0) return 0;
    max_sets = n;
  }
  return max_sets;
}

extern "C" int get_max_meds(md_error_t* ep) {
  static int max_meds = 0;
  if (max_meds == 0) {
    md_i_max_meds_t n = 0;
    if (metaioctl(MD_IOC_MAX_MEDS, &n, ep, ADMSPECIAL) != 0) return 0;
    max_meds = static_cast<int>(n);
  }
  return max_meds;
}
