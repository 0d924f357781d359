// Change notifications for the files every status call reads: this node's
// id and back-end files and the shared state file. While no notification
// has come since the last full read, that read's answer still holds, and a
// status call costs one system call instead of a stat or open per file.
#pragma once

namespace kxsim {

// Starts watching, before a full read of the files, so that a change made
// during or after the read is reported. False when the files cannot be
// watched (a directory missing, no notification instance left): then every
// call must read them in full.
bool watch_arm();

// True when the watch armed last is still in place and nothing it covers
// has changed since; false when a change (or a lost notification, a mount
// or a fork since) means the files must be read again.
bool watch_quiet();

}  // namespace kxsim
