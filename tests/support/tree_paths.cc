#include "tree_paths.h"

#include <deque>
#include <mutex>
#include <string>

namespace {

// The only place that holds where this checkout and its build are.
const char kBuildDir[] = MD_TREE_BUILD_DIR;
const char kSourceDir[] = MD_TREE_SOURCE_DIR;

const char* joined(const char* root, const char* rel) {
  static std::mutex lock;
  // Never moves what it holds, and never freed: callers may keep a path
  // until the process ends.
  static auto* kept = new std::deque<std::string>;
  std::string path = root;
  if (rel[0] != '\0') {
    path += '/';
    path += rel;
  }
  std::lock_guard<std::mutex> hold(lock);
  for (const std::string& k : *kept) {
    if (k == path) return k.c_str();
  }
  kept->push_back(std::move(path));
  return kept->back().c_str();
}

}  // namespace

const char* md_build_path(const char* rel) { return joined(kBuildDir, rel); }
const char* md_source_path(const char* rel) { return joined(kSourceDir, rel); }
