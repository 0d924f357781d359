// Running a volume-manager command on another node: decide whether to
// forward, send the command line with a filtered environment to that node's
// daemon, print its output here and hand back its exit status.
#include <getopt.h>
#include <libintl.h>
#include <sys/utsname.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mdc_errors.h"
#include "plx_internal.h"

extern "C" int _plxkx_clnt_proxy_cmd(int argc, char** argv, int envc, char** env, const char* host,
                                     mdc_err_t* record);

namespace {

// The only parts of the caller's environment that travel: a few variables,
// then the process's current locale, category by category.
std::vector<std::string> forwarded_environment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "DISPLAY", "LANG", "NLSPATH", "TERM"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  const struct {
    const char* name;
    int category;
  } locales[] = {{"LC_ALL", LC_ALL},           {"LC_COLLATE", LC_COLLATE}, {"LC_CTYPE", LC_CTYPE},
                 {"LC_MESSAGES", LC_MESSAGES}, {"LC_MONETARY", LC_MONETARY}, {"LC_NUMERIC", LC_NUMERIC},
                 {"LC_TIME", LC_TIME}};
  for (const auto& l : locales)
    if (const char* v = std::setlocale(l.category, nullptr)) env.push_back(std::string(l.name) + "=" + v);
  return env;
}

// The value of the last -s in argv. The scan works on a copy, since the
// option parser may reorder what it scans, and leaves the parser's state as
// the caller had it.
std::string set_option(int argc, char** argv) {
  std::vector<char*> copy(argv, argv + argc);
  copy.push_back(nullptr);
  int saved_ind = optind, saved_err = opterr, saved_opt = optopt;
  char* saved_arg = optarg;
  optind = 0;  // start afresh from the first argument
  opterr = 0;
  std::string set;
  int c;
  while ((c = getopt(argc, copy.data(), "s:")) != -1)
    if (c == 's' && optarg) set = optarg;
  optind = saved_ind;
  opterr = saved_err;
  optopt = saved_opt;
  optarg = saved_arg;
  return set;
}

void free_vector(std::vector<char*>& v) {
  for (char* s : v) free(s);
  v.clear();
}

}  // namespace

extern "C" PLX_EXPORT int _plxkx_cmd_proxy(int argc, char** argv, const char* target, int* exit_status) {
  plxkx_version_t version{};
  if (_plxkx_version(&version) != PLXKX_OK || version.major < 3) return PLXKX_OK;
  if (argc < 1 || !argv || !argv[0] || !target) return PLXKX_OK;

  std::string set = set_option(argc, argv);
  char primary[64];
  if (target == PLXKX_SET_PRIMARY) {
    if (set.empty()) return PLXKX_OK;
    if (_plxkx_get_primary_host(set.c_str(), primary, sizeof primary) != PLXKX_OK) return PLXKX_OK;
    target = primary;
  }
  utsname u;
  if (uname(&u) != 0 || std::strcmp(u.nodename, target) == 0) return PLXKX_OK;

  std::string program = argv[0][0] == '/' ? argv[0] : std::string("/usr/sbin/") + argv[0];
  std::vector<char*> args;
  args.push_back(strdup(program.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(strdup(argv[i] ? argv[i] : ""));
  std::vector<char*> env;
  for (const auto& e : forwarded_environment()) env.push_back(strdup(e.c_str()));
  auto missing = [](const std::vector<char*>& v) {
    for (char* p : v)
      if (!p) return true;
    return false;
  };
  if (missing(args) || missing(env)) {
    free_vector(args);
    free_vector(env);
    return PLXKX_OK;
  }
  args.push_back(nullptr);
  env.push_back(nullptr);

  std::printf(dgettext(MDC_TEXT_DOMAIN, "Proxy command to: %s\n"), target);
  std::fflush(stdout);
  mdc_err_t record{};
  // Both counts include the closing null, which travels as an empty string.
  _plxkx_clnt_proxy_cmd(static_cast<int>(args.size()), args.data(), static_cast<int>(env.size()), env.data(),
                        target, &record);
  free_vector(args);
  free_vector(env);
  if (record.text) std::printf("%s", record.text);
  std::fflush(stdout);
  *exit_status = record.exit_status;
  plx::clear_record(&record);
  return PLXKX_PROXIED;
}
