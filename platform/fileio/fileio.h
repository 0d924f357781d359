// Whole-file reads with a size bound, and atomic replacement of a file, for
// the platform stand-ins' state files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace mdsim {

// Reads all of path into text. 0, or an errno value: EFBIG when the file is
// larger than max bytes.
int read_file_bounded(const std::string& path, size_t max, std::string& text);

// Replaces path with text: written to path + ".tmp", synced, given mode,
// renamed over path, and the directory synced, so that a reader or a crash
// sees the old file or the new one, never a part. Writers of one path are
// serialised by their callers (the temporary name is fixed, so a writer that
// died leaves nothing that accumulates). 0, or an errno value (the temporary
// file is gone then).
int replace_file(const std::string& path, const std::string& text, mode_t mode = 0644);

}  // namespace mdsim
