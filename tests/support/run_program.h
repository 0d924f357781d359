// Runs a program of the build from a test: by argument vector, standard
// input from /dev/null or a pipe holding the given input, its outputs
// captured.
#pragma once

#include <string>
#include <vector>

namespace mdtest {

struct ProgramResult {
  int status = -1;  // exit status; -1 when it could not run or was killed
  std::string out;  // standard output, and standard error too when merged
  std::string err;
};

// argv[0] is the program's path. With merge_stderr the program's standard
// error goes where its standard output goes. With input (a few kilobytes at
// most: it is written before the outputs are read) standard input reads it
// and then its end.
ProgramResult run_program(const std::vector<std::string>& argv, bool merge_stderr = false,
                          const std::string* input = nullptr);

}  // namespace mdtest
