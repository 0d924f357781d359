// globalize: converts disk sets made outside the cluster framework for use
// under it. Shared pieces of the command's files.
#pragma once

#include <string>
#include <vector>

#include "globalize_hosts.h"
#include "meta_base.h"
#include "meta_names.h"

namespace globalize {

extern bool verbose;

// The catalogue text of s.
const char *tr(const char *s);
// Prints (only with -v) a catalogue format with its arguments.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints an error record after a caller text (which may be empty).
void print_error(md_error_t *ep, const char *text);

// The result of running a sibling command: whether it was started, and its
// exit status (-1 when it ended by a signal).
struct RunResult {
  bool started = false;
  int status = -1;
};
// Runs argv[0] with argv directly (no shell, no path search) and waits.
RunResult run_command(const std::vector<std::string> &argv);
// The command line as a format printed it, for the messages.
std::string command_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Asks this node's set daemon to drop its cached records; failures ignored.
void refresh_set_daemon();

// One set: 0 converted (or reported and gone on), 1 the run must stop.
int convert_set(mdsetname_t *sp);
void convert_units(mdsetname_t *sp);
void rename_component(mdsetname_t *sp, const char *owner, mdname_t *comp);
void convert_drives(mdsetname_t *sp);
void update_mediators(mdsetname_t *sp);
// Moves a drive's replicas from its ctd slice 7 to its did slice 7, or
// ends such a move a run before left half done (the drive's record may
// name either).
void move_replica(mdsetname_t *sp, mddrivename_t *dnp);

// Whether a name record's raw path is a did path: such a name has no ctd
// form to convert (the plug-in would find none), so it is converted already.
bool names_did_path(const char *rname);
// The did path of a drive named by its ctd name (short or full), as the
// plug-in converts it; false when it cannot. Each name is asked once a run.
bool convert_drive_path(const std::string &drive, std::string &did);

// The drive's did name, or empty when it has none (already converted, said
// so with -v).
std::string did_name(mddrivename_t *dnp);
// Commits the set's record as this process has it; a failure is reported.
void commit_set(mdsetname_t *sp);

}  // namespace globalize
