// Files of the build and of the sources by their path below the top of
// each: the tests' compile lines name them so (tests/relocate_paths.cmake),
// which keeps the objects free of this checkout's location.
#ifndef MD_TESTS_TREE_PATHS_H
#define MD_TESTS_TREE_PATHS_H

#ifdef __cplusplus
// The absolute path; valid for the life of the process.
const char* md_build_path(const char* rel);
const char* md_source_path(const char* rel);
#endif

#endif
