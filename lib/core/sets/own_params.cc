// The runtime parameter file, and whether reservation requests are sent.
//
// Trouble with the file never stops an operation: the caller is told and
// the reservation requests go out as usual.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "meta_base.h"
#include "meta_own.h"
#include "plxkx_binding.h"

namespace {

constexpr size_t kLineBytes = 325;  // 324 characters and the NUL
constexpr const char *kSeparators = " =";

void rt_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void rt_message(const char *fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  std::vfprintf(stderr, fmt, ap);
  std::fflush(stderr);
  vsyslog(LOG_ERR, fmt, ap2);
  va_end(ap2);
  va_end(ap);
}

}  // namespace

extern "C" {

char *meta_get_rt_param(const char *key) {
  static const char kFunc[] = "meta_get_rt_param()";
  const char *path = META_RUNTIME_CF;
  char *line = static_cast<char *>(std::malloc(kLineBytes));
  if (line == nullptr) {
    rt_message("%s: malloc failed\n", kFunc);
    return nullptr;
  }
  FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) {
    rt_message("%s: can't open %s\n", kFunc, path);
    std::free(line);
    return nullptr;
  }
  char *value = nullptr;
  bool failed = false;
  while (value == nullptr && !failed && std::fgets(line, static_cast<int>(kLineBytes), fp) != nullptr) {
    bool whole = std::strchr(line, '\n') != nullptr;
    line[std::strcspn(line, "\n")] = '\0';
    // The rest of an overlong line is not a line of its own.
    if (!whole)
      for (int c; (c = std::fgetc(fp)) != EOF && c != '\n';) {
      }
    char *save = nullptr;
    char *k = strtok_r(line, kSeparators, &save);
    if (k == nullptr || std::strcmp(k, key) != 0) continue;
    char *v = strtok_r(nullptr, kSeparators, &save);
    if (v == nullptr) continue;
    value = strdup(v);
    if (value == nullptr) {
      rt_message("%s: strdup failed\n", kFunc);
      failed = true;
    }
  }
  std::fclose(fp);
  std::free(line);
  if (value == nullptr && !failed) rt_message("%s: value of %s not set or error in %s\n", kFunc, key, path);
  return value;
}

int do_owner_ioctls(void) {
  static const char kKey[] = "ownerioctls";
  // Under a cluster framework that takes the reservations itself.
  plxkx_version_t v = {0, 0, 0};
  if (plxkx_version != nullptr && plxkx_version(&v) == 0 && v.major > 2) return 0;
  char *value = meta_get_rt_param(kKey);
  if (value == nullptr) return 1;
  int answer = 1;
  if (std::strcmp(value, "off") == 0)
    answer = 0;
  else if (std::strcmp(value, "on") != 0)
    rt_message("%s: illegal value for %s: %s.\n", "do_owner_ioctls()", kKey, value);
  std::free(value);
  return answer;
}

}  // extern "C"
