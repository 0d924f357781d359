# Empties the fuzz tests' work root and makes each target's directory in it.
#   cmake -DROOT=dir -DDIRS=dir1,dir2,... -P reset_work_dirs.cmake
file(REMOVE_RECURSE ${ROOT})
string(REPLACE "," ";" _dirs "${DIRS}")
file(MAKE_DIRECTORY ${_dirs})
