/* Names and devices: set name records, device name records and their caches. */
#ifndef META_NAMES_H
#define META_NAMES_H

#include "meta_error.h"
#include "meta_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct md_set_desc;

/* Set name record: one per set per process, owned by the set name cache. */
typedef struct mdsetname_s {
  char *setname;               /* "" for the local set */
  set_t setno;                 /* 0 for the local set */
  struct md_set_desc *setdesc; /* cached descriptor, or none */
  int lockfd;                  /* configuration lock file; -2 when none is open */
} mdsetname_t;

typedef struct mdsetnamelist_s {
  struct mdsetnamelist_s *next;
  mdsetname_t *sp;
} mdsetnamelist_t;

/* Set names (set name cache). */
mdsetname_t *metasetname(const char *sname, md_error_t *ep);
mdsetname_t *metasetnosetname(set_t setno, md_error_t *ep);
mdsetname_t *metafakesetname(set_t setno, const char *sname);
mdsetname_t *metaflushsetname(mdsetname_t *sp);
int metaislocalset(mdsetname_t *sp);
int metaissameset(mdsetname_t *sp1, mdsetname_t *sp2);
/* Empties the set name cache (part of metaflushnames). */
void metaflushsetnames(void);

/* 1 if str equals one of the first cnt strings of lst, else 0. */
int strinlst(const char *str, int cnt, char *const *lst);

/* The driver's limits on sets (the local set included) and on mediator
 * hosts per set, asked once; 0 with ep filled when the request failed. */
set_t get_max_sets(md_error_t *ep);
int get_max_meds(md_error_t *ep);

/* Device names: names known to the name records, for error texts; each a
 * new string or none, never leaving an error behind. */
char *get_mdname(minor_t mnum);
char *get_devname(set_t setno, dev_md_t dev);
char *get_hspname(hsp_t hsp);

/* Empties every name cache; with flush_sr also the set record cache. */
void metaflushnames(int flush_sr);

#ifdef __cplusplus
}
#endif

#endif
