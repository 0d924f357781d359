/* The node's swap areas, as the system lists them for swapctl: one line per
 * area in "/run/mdsim/swaptab", its path. Swap areas are added after every
 * boot, so the list lives on /run and starts empty. */
#ifndef SWAP_TABLE_H
#define SWAP_TABLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SWAPTAB_PATH "/run/mdsim/swaptab"
#define SWAP_PATHLEN 1024

typedef struct swap_area {
  char sw_path[SWAP_PATHLEN];
} swap_area_t;

/* One line of the list (len bytes without its newline, not necessarily
 * NUL-terminated) into out: 0, or -1 when it is no path from the root, is
 * too long, or holds a NUL, tab, blank or carriage return. */
int swap_parse_line(const char *line, size_t len, swap_area_t *out);

/* The number of swap areas (0 without a list), or -1 with errno. */
int swap_count(void);
/* Fills up to max areas in the order they were added: how many were filled,
 * or -1 with errno. An area added since swap_count is left out when it does
 * not fit. */
int swap_list(swap_area_t *areas, int max);

/* Adds the area at path, which must exist: 0, or -1 with errno: EINVAL for
 * a bad path, EBUSY when it is a swap area already. Writers are serialised
 * and the list is replaced atomically. */
int swap_add(const char *path);
/* Removes the area at path: 0, or -1 with errno: EINVAL when it is none. */
int swap_remove(const char *path);

#ifdef __cplusplus
}
#endif

#endif
