// Soft partitions in reports: the configuration-line form, which reads back
// as input, the long report with its extent table, and the debugging dump
// of a driver record.
#include <libintl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "meta_base.h"
#include "meta_sp.h"
#include "units_internal.h"

namespace {

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

using Out = mdunits::ReportOut;

using ull = unsigned long long;

// The short form is one line per unit: an extent at 101 of 1000 blocks and one at 2001 of 500 add
// " -o 101 -b 1000  -o 2001 -b 500 " after the component. The long form prints the same poff and
// len as a table, numbered from 0. Nothing is returned; a failed write shows in out.ok, which the
// caller reads.
void print_one(md_sp_t* msp, mdprtopts_t options, Out& out) {
  if ((options & PRT_SHORT) != 0) {
    out("%s -p", msp->common.name->cname);
    out(" %s", msp->comp_name->cname);
    for (u_int i = 0; i < msp->extents.extents_len; ++i)
      out(" -o %llu -b %llu ", static_cast<ull>(msp->extents.extents_val[i].poff),
          static_cast<ull>(msp->extents.extents_val[i].len));
    out("\n");
    return;
  }
  if ((options & PRT_HEADER) != 0) out(T("%s: Soft Partition\n"), msp->common.name->cname);
  out(T("    Component: %s\n"), msp->comp_name->cname);
  out(T("    State: %s\n"), meta_sp_status_to_name(msp->status));
  // Going through uint32_t first keeps a size of 2^31 blocks or more from being sign-extended into
  // a huge 64-bit number.
  out(T("    Size: %lu blocks\n"), static_cast<unsigned long>(static_cast<uint32_t>(msp->common.size)));
  out("\t%6.6s %24.24s %24.24s\n", T("Extent"), T("Start Block"), T("Block count"));
  for (u_int i = 0; i < msp->extents.extents_len; ++i)
    out("\t%6u %24llu %24llu\n", i, static_cast<ull>(msp->extents.extents_val[i].poff),
        static_cast<ull>(msp->extents.extents_val[i].len));
  out("\n");
}

}  // namespace

extern "C" int meta_sp_print(mdsetname_t* sp, mdname_t* np, const char* fname, FILE* fp, mdprtopts_t options,
                             md_error_t* ep) {
  // Without a name the function calls itself for each soft partition of the set, and the first
  // failure ends the walk.
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    if (meta_get_sp_names(sp, &nlp, options & PRT_FAST, ep) < 0) return -1;
    int rc = 0;
    for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next)
      rc = meta_sp_print(sp, p->namep, fname, fp, options, ep);
    metafreenamelist(nlp);
    return rc;
  }
  md_sp_t* msp = meta_get_sp_common(sp, np, (options & PRT_FAST) != 0, ep);
  if (msp == nullptr) {
    // A unit of another type is not printed here, and is no error.
    return mdisok(ep) ? 0 : -1;
  }
  // A unit with a parent is left out of a plain listing and still counts as success. PRT_SUBDEVS
  // lets it through when the report descends from the unit above.
  if (msp->common.parent != MD_NO_PARENT && (options & PRT_SUBDEVS) == 0) return 0;
  Out out{fp, fname, ep};
  print_one(msp, options, out);
  if (!out.ok) return -1;
  // A metadevice below whose parent is this unit follows.
  mdname_t* compnp = msp->comp_name;
  if (!metaismeta(compnp)) return 0;
  md_common_t* cp = meta_get_unit(sp, compnp, ep);
  if (cp == nullptr) return -1;
  minor_t mnum = 0;
  if (mdunits::unit_number(np, &mnum, ep) != 0) return -1;
  // The component is printed below this unit only if its own record names this unit as parent.
  // PRT_SUBDEVS has to be added for that call, because a component that is itself a soft partition
  // would otherwise be dropped by the parent test above.
  if (cp->parent != mnum) return 0;
  return meta_print_name(sp, compnp, fname, fp, options | PRT_SUBDEVS | PRT_HEADER, nullptr, ep);
}

// Reads the big-endian record directly, so it can show a record that was never turned into an
// md_sp_t.
extern "C" void meta_sp_dump_record(const void* rec) {
  if (!meta_sp_debug() || rec == nullptr) return;
  meta_sp_printf("\tmp->c.un_type: %d\n", static_cast<int>(md_be32_get(rec, MD_UN_TYPE_OFF)));
  meta_sp_printf("\tmp->c.un_size: %u\n", md_be32_get(rec, MD_UN_SIZE_OFF));
  meta_sp_printf("\tmp->c.un_self_id: %u\n", md_be32_get(rec, MD_UN_SELF_ID_OFF));
  meta_sp_printf("\tmp->un_status: %u\n", md_be32_get(rec, MD_SP_STATUS_OFF));
  uint32_t n = md_be32_get(rec, MD_SP_NUMEXTS_OFF);
  meta_sp_printf("\tmp->un_numexts: %u\n", n);
  meta_sp_printf("\tmp->un_length: %llu\n", static_cast<ull>(md_be64_get(rec, MD_SP_LENGTH_OFF)));
  meta_sp_printf("\tmp->un_dev: %lu\n", static_cast<unsigned long>(md_be32_get(rec, MD_SP_DEV_OFF)));
  meta_sp_printf("\tmp->un_key: %d\n", static_cast<int>(md_be32_get(rec, MD_SP_KEY_OFF)));
  meta_sp_printf("\tExt#\tvoff\t\tpoff\t\tLen\n");
  uint32_t size = md_be32_get(rec, MD_UN_SIZE_OFF);
  // The extent count comes from the record itself, so the loop also stops at the first extent that
  // would end beyond the record's own size field.
  for (uint32_t i = 0; i < n && MD_SP_REC_SIZE(i + 1) <= size; ++i) {
    size_t at = MD_SP_EXTS_OFF + size_t{i} * MD_SP_EXT_SIZE;
    meta_sp_printf("\t%d\t%llu\t\t%llu\t\t%llu\n", static_cast<int>(i),
                   static_cast<ull>(md_be64_get(rec, at + MD_SP_EXT_VOFF_OFF)),
                   static_cast<ull>(md_be64_get(rec, at + MD_SP_EXT_POFF_OFF)),
                   static_cast<ull>(md_be64_get(rec, at + MD_SP_EXT_LEN_OFF)));
  }
}
