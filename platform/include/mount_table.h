/* The node's table of mounted file systems, "/etc/mnttab", and the write
 * locks of mounted file systems.
 *
 * The table has one line per mounted file system, five fields separated by
 * tabs: special device, mount point, file-system type, options, mount time
 * (seconds). Readers take the first three; the in-use checks skip entries
 * of remote and virtual file systems by their type. A system that boots
 * starts with an empty table and no locks. */
#ifndef MOUNT_TABLE_H
#define MOUNT_TABLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MNTTAB_PATH "/etc/mnttab"
#define MNT_PATHLEN 1024
#define MNT_TYPELEN 64
#define MNT_OPTSLEN 256

typedef struct mnttab_entry {
  char mnt_special[MNT_PATHLEN];
  char mnt_mountp[MNT_PATHLEN];
  char mnt_fstype[MNT_TYPELEN];
  char mnt_mntopts[MNT_OPTSLEN];
  long mnt_time;
} mnttab_entry_t;

/* ---- Reading ---- */

/* One line of the table (without its newline, len bytes, not necessarily
 * NUL-terminated) into out: 0, or -1 when it is no valid entry (too few
 * fields, an empty or over-long field, a mount point not starting with
 * "/", a bad time). */
int mnttab_parse_line(const char *line, size_t len, mnttab_entry_t *out);

/* The entry whose special device is special, by path or by being the same
 * block special file: 1 with out filled, 0 when it is not mounted or there
 * is no table, -1 with errno when the table cannot be read. */
int mnttab_find_special(const char *special, mnttab_entry_t *out);
/* The same by mount point. */
int mnttab_find_mountp(const char *mountp, mnttab_entry_t *out);

/* ---- Mounting (the system's mount and unmount) ---- */

/* Adds an entry; fields must be free of tabs, newlines and blanks. 0, or -1
 * with errno: EINVAL for a bad entry, EBUSY when the mount point or the
 * special device is mounted already. Writers are serialised and the table
 * is replaced atomically. */
int mnttab_add(const mnttab_entry_t *e);
/* Removes the entry of a mount point: 0, or -1 with errno: EINVAL when
 * nothing is mounted there, EBUSY while the file system is write-locked. */
int mnttab_remove(const char *mountp);

/* ---- File-system write locks ---- */

/* Write-locks the file system mounted at mountp with a comment (a lock
 * held already takes the new comment): 0, or -1 with errno: EINVAL when
 * nothing is mounted there. */
int fslock_write_lock(const char *mountp, const char *comment);
/* Releases the lock: 0, or -1 with errno: EINVAL when nothing is mounted
 * there. Unlocking an unlocked file system is no error. */
int fslock_unlock(const char *mountp);
/* 1 when the file system at mountp is write-locked, with its comment copied
 * into comment (len bytes, NUL-terminated); 0 when not; -1 with errno. */
int fslock_query(const char *mountp, char *comment, size_t len);
/* 1 when a write-locked file system is mounted on the block special file
 * with this device number (major, minor), 0 when none is, -1 with errno. */
int fslock_device_locked(unsigned major, unsigned minor);

#ifdef __cplusplus
}
#endif

#endif
