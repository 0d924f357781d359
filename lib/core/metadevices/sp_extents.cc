// Extent lists of a soft partition's component and the allocation of new
// extents on them. Offsets and lengths count 512-byte blocks; a node's
// length includes its watermark block, so an extent's data starts one
// block after the node's offset.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "meta_base.h"
#include "meta_sp.h"

namespace {

// Keeps a component's extents in a doubly linked list and carves new extents out of its free
// nodes. The allocators need the list sorted by offset and see only space that is present as a
// free node; meta_sp_list_freefill makes such nodes from the gaps. An allocation replaces a free
// node with an allocated one and whatever is left on either side. All of this happens in memory:
// the list owns its nodes, but not the names and sets they point to. Sizes given as text are
// turned into blocks here too.
sp_ext_offset_t end_of(const sp_ext_node_t* n) { return n->ext_offset + n->ext_length; }

// Compares instead of subtracting, because a 64-bit difference cut down to int could have the
// wrong sign.
int cmp_u64(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

// The environment is read on the first call only, so later changes have no effect. The variable
// just has to exist; even an empty value turns the output on.
extern "C" int meta_sp_debug(void) {
  static const int on = std::getenv("META_SP_DEBUG") != nullptr;
  return on;
}

extern "C" void meta_sp_printf(const char* fmt, ...) {
  if (!meta_sp_debug()) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

extern "C" const char* meta_sp_ext_type_name(uint32_t type) {
  switch (type) {
    case EXTTYP_ALLOC: return "ALLOC";
    case EXTTYP_FREE: return "FREE";
    case EXTTYP_END: return "END";
    case EXTTYP_RESERVED: return "RESV";
    default: return "INVLD";
  }
}

extern "C" int meta_sp_cmp_by_offset(sp_ext_node_t* n1, sp_ext_node_t* n2) {
  return cmp_u64(n1->ext_offset, n2->ext_offset);
}

// Groups the extents of one owner and puts them in sequence order, which can differ from their
// order on the disk.
extern "C" int meta_sp_cmp_by_name(sp_ext_node_t* n1, sp_ext_node_t* n2) {
  // Extents without an owner come after every owned one.
  if (n1->ext_namep == nullptr || n2->ext_namep == nullptr) {
    if (n1->ext_namep == n2->ext_namep) return 0;
    return n1->ext_namep == nullptr ? 1 : -1;
  }
  int c = std::strcmp(n1->ext_namep->cname, n2->ext_namep->cname);
  if (c != 0) return c < 0 ? -1 : 1;
  return cmp_u64(n1->ext_seq, n2->ext_seq);
}

// A length of 0 adds nothing, and callers rely on this when a split leaves no remainder. The list
// must already be sorted by the same compare function, or the walk stops at the wrong place.
extern "C" void meta_sp_list_insert(mdsetname_t* sp, mdname_t* np, sp_ext_node_t** head, sp_ext_offset_t offset,
                                    sp_ext_length_t length, uint32_t type, uint32_t seq, u_int flags,
                                    ext_cmpfunc_t compare) {
  if (length == 0) return;
  auto* n = static_cast<sp_ext_node_t*>(Zalloc(sizeof(sp_ext_node_t)));
  n->ext_type = type;
  n->ext_offset = offset;
  n->ext_length = length;
  n->ext_flags = flags;
  n->ext_seq = seq;
  n->ext_namep = np;
  n->ext_setp = sp;
  // Before the first node that does not sort before it: among equal keys
  // the newest comes first.
  sp_ext_node_t* prev = nullptr;
  sp_ext_node_t* cur = *head;
  while (cur != nullptr && compare(cur, n) < 0) {
    prev = cur;
    cur = cur->ext_next;
  }
  n->ext_prev = prev;
  n->ext_next = cur;
  if (cur != nullptr) cur->ext_prev = n;
  if (prev != nullptr) prev->ext_next = n;
  else *head = n;
}

// The node is freed as well, so a caller that still needs its offset, length or successor must
// copy them first.
extern "C" void meta_sp_list_remove(sp_ext_node_t** head, sp_ext_node_t* ext) {
  if (ext->ext_prev != nullptr) ext->ext_prev->ext_next = ext->ext_next;
  else *head = ext->ext_next;
  if (ext->ext_next != nullptr) ext->ext_next->ext_prev = ext->ext_prev;
  Free(ext);
}

extern "C" void meta_sp_list_free(sp_ext_node_t** head) {
  for (sp_ext_node_t* n = *head; n != nullptr;) {
    sp_ext_node_t* next = n->ext_next;
    Free(n);
    n = next;
  }
  *head = nullptr;
}

// The end is exclusive: a node at 100 of length 51 holds blocks 100 to 150, and 151 belongs to the
// next one.
extern "C" sp_ext_node_t* meta_sp_list_find(sp_ext_node_t* head, sp_ext_offset_t offset) {
  for (sp_ext_node_t* n = head; n != nullptr; n = n->ext_next)
    if (offset >= n->ext_offset && offset < end_of(n)) return n;
  return nullptr;
}

extern "C" sp_ext_length_t meta_sp_list_size(sp_ext_node_t* head, sp_ext_type_t type) {
  sp_ext_length_t sum = 0;
  for (sp_ext_node_t* n = head; n != nullptr; n = n->ext_next)
    if (n->ext_type == type) sum += n->ext_length;
  return sum;
}

// Needs a list sorted by offset, where comparing neighbours is enough to find an overlap. Extents
// that merely touch don't count.
extern "C" int meta_sp_list_overlaps(sp_ext_node_t* head) {
  for (sp_ext_node_t* n = head; n != nullptr && n->ext_next != nullptr; n = n->ext_next)
    if (end_of(n) > n->ext_next->ext_offset) return 1;
  return 0;
}

// With size 100 and nodes covering 0-9 and 20-29, the gaps are 10 blocks at 10 and 70 blocks at
// 30. The new nodes carry no EXTFLG_UPDATE, unlike the free pieces left by an allocation.
extern "C" void meta_sp_list_freefill(sp_ext_node_t** extlist, uint64_t size) {
  // Collect the gaps first: inserting while walking would visit the new nodes.
  sp_ext_offset_t at = 0;
  struct Gap {
    sp_ext_offset_t off;
    sp_ext_length_t len;
  };
  Gap* gaps = nullptr;
  size_t ngaps = 0, cap = 0;
  auto add = [&](sp_ext_offset_t off, sp_ext_length_t len) {
    if (ngaps == cap) {
      cap = cap == 0 ? 8 : 2 * cap;
      gaps = static_cast<Gap*>(Realloc(gaps, cap * sizeof(Gap)));
    }
    gaps[ngaps++] = Gap{off, len};
  };
  for (sp_ext_node_t* n = *extlist; n != nullptr; n = n->ext_next) {
    if (n->ext_offset > at) add(at, n->ext_offset - at);
    // at only moves forward, so a node lying inside an earlier one doesn't open a false gap.
    if (end_of(n) > at) at = end_of(n);
  }
  if (size > at) add(at, size - at);
  for (size_t i = 0; i < ngaps; ++i)
    meta_sp_list_insert(nullptr, nullptr, extlist, gaps[i].off, gaps[i].len, EXTTYP_FREE, 0, 0,
                        meta_sp_cmp_by_offset);
  Free(gaps);
  if (meta_sp_debug()) {
    meta_sp_printf("meta_sp_list_freefill: Extent list with holes freefilled:\n");
    meta_sp_list_dump(*extlist);
  }
}

extern "C" void meta_sp_list_print(FILE* fp, sp_ext_node_t* head) {
  std::fprintf(fp, "%20s %5s %7s %20s %20s\n", "Name", "Seq#", "Type", "Offset", "Length");
  for (sp_ext_node_t* n = head; n != nullptr; n = n->ext_next) {
    std::fprintf(fp, "%20s ", n->ext_namep != nullptr ? n->ext_namep->cname : "NONE");
    std::fprintf(fp, "%5u ", n->ext_seq);
    std::fprintf(fp, "%7s ", meta_sp_ext_type_name(n->ext_type));
    std::fprintf(fp, "%20" PRIu64 " %20" PRIu64 "\n", n->ext_offset, n->ext_length);
  }
}

extern "C" void meta_sp_list_dump(sp_ext_node_t* head) { meta_sp_list_print(stderr, head); }

// The wanted range must lie inside free_ext; this is left to the caller. Taking 20 blocks at 110
// from a free node at 100 of length 50 leaves 10 free at 100 and 20 free at 130.
extern "C" void meta_sp_alloc_by_ext(mdsetname_t* sp, mdname_t* np, sp_ext_node_t** extlist,
                                     sp_ext_node_t* free_ext, sp_ext_offset_t alloc_offset,
                                     sp_ext_length_t alloc_length, uint32_t seq) {
  // Copied out first, since the removal frees the node.
  sp_ext_offset_t o = free_ext->ext_offset;
  sp_ext_length_t l = free_ext->ext_length;
  meta_sp_list_remove(extlist, free_ext);
  if (alloc_offset > o)
    meta_sp_list_insert(nullptr, nullptr, extlist, o, alloc_offset - o, EXTTYP_FREE, 0, EXTFLG_UPDATE,
                        meta_sp_cmp_by_offset);
  if (alloc_offset + alloc_length < o + l)
    meta_sp_list_insert(nullptr, nullptr, extlist, alloc_offset + alloc_length, o + l - alloc_offset - alloc_length,
                        EXTTYP_FREE, 0, EXTFLG_UPDATE, meta_sp_cmp_by_offset);
  meta_sp_list_insert(sp, np, extlist, alloc_offset, alloc_length, EXTTYP_ALLOC, seq, EXTFLG_UPDATE,
                      meta_sp_cmp_by_offset);
  if (meta_sp_debug()) {
    meta_sp_printf("meta_sp_alloc_by_ext: extent list:\n");
    meta_sp_list_dump(*extlist);
  }
}

// Returns the number of new extents, which is 0 if the last one could simply be extended, or -1 if
// the space is not enough. size counts data blocks only; each new extent takes one more for its
// watermark.
extern "C" int meta_sp_alloc_by_len(mdsetname_t* sp, mdname_t* np, sp_ext_node_t** extlist, sp_ext_length_t size,
                                    sp_ext_offset_t last_off) {
  // A quick refusal that leaves the list intact. Passing it is no promise, because the sum ignores
  // watermarks: two free nodes of 50 pass for a size of 100 but hold only 98 data blocks.
  if (meta_sp_list_size(*extlist, EXTTYP_FREE) < size) return -1;
  uint32_t seq = 0;
  sp_ext_length_t left = size;
  // The unit's last extent grows into free space right behind it first.
  if (last_off != 0) {
    sp_ext_node_t* a = meta_sp_list_find(*extlist, last_off);
    if (a != nullptr && a->ext_type == EXTTYP_ALLOC) {
      // New extents continue the numbering of the unit's last one; without a last_off they start
      // at 0.
      seq = a->ext_seq + 1;
      sp_ext_node_t* b = meta_sp_list_find(*extlist, end_of(a));
      if (b != nullptr && b->ext_type == EXTTYP_FREE) {
        // No watermark is needed here, as the extent keeps its own. An extent at 100 of length 51
        // followed by 200 free blocks grows by 80 to length 131, leaving 120 free at 231.
        sp_ext_length_t t = left < b->ext_length ? left : b->ext_length;
        sp_ext_offset_t rest_off = b->ext_offset + t;
        sp_ext_length_t rest_len = b->ext_length - t;
        meta_sp_list_remove(extlist, b);
        a->ext_length += t;
        a->ext_flags |= EXTFLG_UPDATE;
        meta_sp_list_insert(nullptr, nullptr, extlist, rest_off, rest_len, EXTTYP_FREE, 0, EXTFLG_UPDATE,
                            meta_sp_cmp_by_offset);
        left -= t;
      }
    }
  }
  int added = 0;
  if (left == 0) return added;
  // One free extent that takes it all, watermark included.
  for (sp_ext_node_t* n = *extlist; n != nullptr; n = n->ext_next) {
    // First fit in offset order, not best fit. One extent is preferred to several even when
    // smaller free nodes come before it.
    if (n->ext_type == EXTTYP_FREE && n->ext_length >= left + 1) {
      meta_sp_alloc_by_ext(sp, np, extlist, n, n->ext_offset, left + 1, seq);
      if (meta_sp_debug()) {
        meta_sp_printf("meta_sp_alloc_by_len: Extent list after allocation:\n");
        meta_sp_list_dump(*extlist);
      }
      return added + 1;
    }
  }
  // Otherwise spread over the free extents in order, each with its own
  // watermark.
  for (sp_ext_node_t* n = *extlist; n != nullptr && left > 0;) {
    // Taken before the allocation, which frees n.
    sp_ext_node_t* next = n->ext_next;
    // A node of one block could hold only a watermark, so it is skipped. For 100 blocks and free
    // nodes of 61 and 50, the first gives 60 and the second 40, with 9 blocks left free.
    if (n->ext_type == EXTTYP_FREE && n->ext_length > 1) {
      sp_ext_length_t take = left < n->ext_length - 1 ? left : n->ext_length - 1;
      meta_sp_alloc_by_ext(sp, np, extlist, n, n->ext_offset, take + 1, seq++);
      left -= take;
      ++added;
    }
    n = next;
  }
  if (left > 0) {
    // The list is half allocated by now, so it is thrown away and the caller's pointer becomes
    // null; freeing it again does nothing.
    meta_sp_list_free(extlist);
    return -1;
  }
  if (meta_sp_debug()) {
    meta_sp_printf("meta_sp_alloc_by_len: Extent list after allocation:\n");
    meta_sp_list_dump(*extlist);
  }
  return added;
}

extern "C" int meta_sp_alloc_by_list(mdsetname_t* sp, mdname_t* np, sp_ext_node_t** extlist,
                                     sp_ext_node_t* oblist) {
  int count = 0;
  for (sp_ext_node_t* req = oblist; req != nullptr; req = req->ext_next) {
    sp_ext_offset_t o = req->ext_offset;
    sp_ext_length_t len = req->ext_length;
    if (o == 0 || len == 0) return -1;
    // Requests name the first data block, so the watermark goes one block before it: offset 100
    // with length 50 becomes a node at 99 of length 51. This is also why an offset of 0 is
    // refused.
    sp_ext_node_t* f = meta_sp_list_find(*extlist, o - 1);
    if (f == nullptr || f->ext_type != EXTTYP_FREE || end_of(f) < o + len) return -1;
    // The sequence number comes from the request, so the extents keep the order in which they were
    // asked for even if oblist is sorted by offset.
    meta_sp_alloc_by_ext(sp, np, extlist, f, o - 1, len + 1, req->ext_seq);
    ++count;
  }
  if (meta_sp_debug()) {
    meta_sp_printf("meta_sp_alloc_by_list: Extent list after allocation:\n");
    meta_sp_list_dump(*extlist);
  }
  return count;
}

// Returns 0 for anything malformed, which can't be confused with a size, since a number below 1 is
// refused. The unit letter is required: "100" alone fails.
extern "C" sp_ext_length_t meta_sp_parse_size(const char* s) {
  if (s == nullptr) return 0;
  unsigned long long n = 0;
  char unit[2] = {0, 0};
  int used = 0;
  // used counts the unit letter too, so s[used] must be the end of the string and the digits end
  // one character earlier.
  if (std::sscanf(s, "%llu%1[BbKkMmGgTt]%n", &n, unit, &used) != 2 || s[used] != '\0') return 0;
  // Digits only: no sign, no blanks, no overflow scanning past 2^64.
  for (const char* p = s; p < s + used - 1; ++p)
    if (*p < '0' || *p > '9') return 0;
  if (n < 1 || n > (1ULL << 55)) return 0;
  int shift = 0;
  switch (unit[0]) {
    case 'b': case 'B': return n;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: shift = 40; break;
  }
  // Whole blocks (every unit but the block is a multiple of one); a size
  // that does not fit in 64 bits is refused rather than cut short.
  if (n > (UINT64_MAX >> (shift - 9))) return 0;
  // A block is 2^9 bytes, so 9 is taken off the shift: "2g" gives 2 << 21, or 4194304 blocks.
  return n << (shift - 9);
}
