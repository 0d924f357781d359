// The set daemon protocol's XDR routines that are written by hand: the
// chained records and the fixed name vectors.
//
// A chained record carries the rest of its chain at the position of its
// next-pointer, so the stream of a chain is every element's members before
// the pointer (its head) and a presence flag, element after element, then
// the members after the pointer (its tail) of every element in reverse
// order. Coded the way rpcgen codes it, one nested call per element, a peer
// sets the depth of this process's stack: a list whose pointer comes first
// costs four bytes per element. Here one loop walks the heads and a second
// one the tails, with the elements kept in a vector; the bytes on the wire
// are the same.
//
// A fixed name vector is decoded whole and refused when the name does not
// end inside its field, so that no name taken from the wire runs on into
// the memory after it.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dgd_prot.h"

extern "C" {
// What rpcgen generates for the name vectors, under the names dgd_prot.x gives them.
bool_t md_xdr_node_nm_vector(XDR *xdrs, char *objp);
bool_t md_xdr_set_nm_vector(XDR *xdrs, char *objp);
bool_t md_xdr_ctlr_nm_vector(XDR *xdrs, char *objp);
}

namespace {

thread_local const char *last_refusal = nullptr;

template <typename T>
using member_fn = bool_t (*)(XDR *, T *);

// One kind of chain: its next-pointer and the members before and after it.
template <typename T>
struct Chain {
  T *T::*next;
  member_fn<T> head;  // null when the pointer comes first
  member_fn<T> tail;
};

template <typename T>
void free_members(const Chain<T> &c, T *node) {
  XDR x{};
  x.x_op = XDR_FREE;
  if (c.head != nullptr) (void)c.head(&x, node);
  (void)c.tail(&x, node);
}

// Frees the members of first and every element after it; first itself
// belongs to whoever holds it (as with any XDR-freed record).
template <typename T>
void free_chain(const Chain<T> &c, T *first) {
  T *rest = first->*c.next;
  first->*c.next = nullptr;
  free_members(c, first);
  while (rest != nullptr) {
    T *after = rest->*c.next;
    free_members(c, rest);
    std::free(rest);
    rest = after;
  }
}

// Encodes or decodes the chain that starts at first. On a failed decode
// every element read so far stays linked, so that the usual XDR free of the
// enclosing record releases it.
template <typename T>
bool_t code_chain(XDR *xdrs, T *first, const Chain<T> &c) {
  if (xdrs->x_op == XDR_FREE) {
    free_chain(c, first);
    return TRUE;
  }
  try {
    std::vector<T *> nodes;
    for (T *cur = first;;) {
      if (c.head != nullptr && !c.head(xdrs, cur)) return FALSE;
      nodes.push_back(cur);
      bool_t more = cur->*c.next != nullptr;
      if (!xdr_bool(xdrs, &more)) return FALSE;
      if (!more) {
        cur->*c.next = nullptr;
        break;
      }
      if (xdrs->x_op == XDR_DECODE && cur->*c.next == nullptr) {
        cur->*c.next = static_cast<T *>(std::calloc(1, sizeof(T)));
        if (cur->*c.next == nullptr) return FALSE;
      }
      cur = cur->*c.next;
    }
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
      if (!c.tail(xdrs, *it)) return FALSE;
  } catch (const std::bad_alloc &) {
    return FALSE;
  }
  return TRUE;
}

template <typename T>
bool_t code_opt(XDR *xdrs, T **pp, bool_t (*proc)(XDR *, T *)) {
  return xdr_pointer(xdrs, reinterpret_cast<char **>(pp), sizeof(T), reinterpret_cast<xdrproc_t>(proc));
}

bool_t code_string(XDR *xdrs, char **sp) { return md_xdr_string(xdrs, sp, MDRPC_MAX_STRLEN); }

bool_t drive_record_head(XDR *xdrs, md_drive_record *p) {
  return xdr_u_int(xdrs, &p->dr_revision) && xdr_u_int(xdrs, &p->dr_flags) && xdr_mddb_recid_t(xdrs, &p->dr_selfid) &&
         xdr_md_timeval32_t(xdrs, &p->dr_ctime) && xdr_u_long(xdrs, &p->dr_genid);
}

bool_t drive_record_tail(XDR *xdrs, md_drive_record *p) {
  return xdr_mddb_recid_t(xdrs, &p->dr_nextrec) && xdr_int(xdrs, &p->dr_dbcnt) && xdr_int(xdrs, &p->dr_dbsize) &&
         xdr_mdkey_t(xdrs, &p->dr_key);
}

bool_t drive_desc_head(XDR *xdrs, md_drive_desc *p) {
  return xdr_md_timeval32_t(xdrs, &p->dd_ctime) && xdr_u_long(xdrs, &p->dd_genid) && xdr_u_int(xdrs, &p->dd_flags);
}

bool_t drive_desc_tail(XDR *xdrs, md_drive_desc *p) {
  return code_opt(xdrs, &p->dd_drive, xdr_mddrivename_t) && xdr_int(xdrs, &p->dd_dbcnt) &&
         xdr_int(xdrs, &p->dd_dbsize);
}

bool_t sidenames_tail(XDR *xdrs, mdsidenames_t *p) {
  return xdr_side_t(xdrs, &p->sideno) && xdr_minor_t(xdrs, &p->mnum) && code_string(xdrs, &p->dname) &&
         code_string(xdrs, &p->cname);
}

bool_t namelist_tail(XDR *xdrs, mdnamelist_t *p) { return code_opt(xdrs, &p->namep, xdr_mdname_t); }

bool_t drivenamelist_tail(XDR *xdrs, mddrivenamelist_t *p) {
  return code_opt(xdrs, &p->drivenamep, xdr_mddrivename_t);
}

bool_t hspnamelist_tail(XDR *xdrs, mdhspnamelist_t *p) { return code_opt(xdrs, &p->hspnamep, xdr_mdhspname_t); }

bool_t setnamelist_tail(XDR *xdrs, mdsetnamelist_t *p) { return code_opt(xdrs, &p->sp, xdr_mdsetname_t); }

// A fixed name vector of n characters, with the check on decode.
bool_t code_name(XDR *xdrs, char *objp, size_t n, bool_t (*vector)(XDR *, char *), const char *what) {
  if (!vector(xdrs, objp)) return FALSE;
  if (xdrs->x_op == XDR_DECODE && std::memchr(objp, '\0', n) == nullptr) {
    last_refusal = what;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" {

void md_xdr_refuse(const char *why) { last_refusal = why; }

const char *md_xdr_take_refusal(void) {
  const char *why = last_refusal;
  last_refusal = nullptr;
  return why;
}

bool_t xdr_md_drive_record(XDR *xdrs, md_drive_record *objp) {
  return code_chain(xdrs, objp, Chain<md_drive_record>{&md_drive_record::dr_next, drive_record_head, drive_record_tail});
}

bool_t xdr_md_drive_desc(XDR *xdrs, md_drive_desc *objp) {
  return code_chain(xdrs, objp, Chain<md_drive_desc>{&md_drive_desc::dd_next, drive_desc_head, drive_desc_tail});
}

bool_t xdr_mdsidenames_t(XDR *xdrs, mdsidenames_t *objp) {
  return code_chain(xdrs, objp, Chain<mdsidenames_t>{&mdsidenames_t::next, nullptr, sidenames_tail});
}

bool_t xdr_mdnamelist_t(XDR *xdrs, mdnamelist_t *objp) {
  return code_chain(xdrs, objp, Chain<mdnamelist_t>{&mdnamelist_t::next, nullptr, namelist_tail});
}

bool_t xdr_mddrivenamelist_t(XDR *xdrs, mddrivenamelist_t *objp) {
  return code_chain(xdrs, objp, Chain<mddrivenamelist_t>{&mddrivenamelist_t::next, nullptr, drivenamelist_tail});
}

bool_t xdr_mdhspnamelist_t(XDR *xdrs, mdhspnamelist_t *objp) {
  return code_chain(xdrs, objp, Chain<mdhspnamelist_t>{&mdhspnamelist_t::next, nullptr, hspnamelist_tail});
}

bool_t xdr_mdsetnamelist_t(XDR *xdrs, mdsetnamelist_t *objp) {
  return code_chain(xdrs, objp, Chain<mdsetnamelist_t>{&mdsetnamelist_t::next, nullptr, setnamelist_tail});
}

bool_t xdr_md_node_nm_t(XDR *xdrs, char *objp) {
  return code_name(xdrs, objp, sizeof(md_node_nm_t), md_xdr_node_nm_vector, "host name not terminated in its field");
}

bool_t xdr_md_set_nm_t(XDR *xdrs, char *objp) {
  return code_name(xdrs, objp, sizeof(md_set_nm_t), md_xdr_set_nm_vector, "set name not terminated in its field");
}

bool_t xdr_md_ctlr_nm_t(XDR *xdrs, char *objp) {
  return code_name(xdrs, objp, sizeof(md_ctlr_nm_t), md_xdr_ctlr_nm_vector,
                   "controller name not terminated in its field");
}

}  // extern "C"
