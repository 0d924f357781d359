// Reading the location file line by line, for both of its readers.
#pragma once

#include <cstdio>
#include <string>

namespace mdreplicas {

// The next line with its newline, at most a little over MDDB_LOC_LINEMAX
// bytes kept (a longer line is consumed whole and classifies as
// malformed). False at the end of the file or on a read error (ferror).
bool read_loc_line(FILE* fp, std::string& line);

}  // namespace mdreplicas
