// The daemon's node name, its result records and its log lines.
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mdc_errors.h"
#include "nodeproxyd.h"

namespace {

bool g_node_cached = false;
char g_node[sizeof(utsname::nodename)];

}  // namespace

// Fetched once; a failing uname leaves the name empty for good.
extern "C" char* mynode(void) {
  if (!g_node_cached) {
    g_node_cached = true;
    utsname u;
    if (uname(&u) == 0) {
      std::snprintf(g_node, sizeof g_node, "%s", u.nodename);
    } else {
      nodeproxyd::log_error(nullptr, errno, "uname");
    }
  }
  return g_node;
}

namespace nodeproxyd {

void clear_record(mdc_err_t* rec) {
  std::free(rec->host);
  std::free(rec->text);
  std::memset(rec, 0, sizeof *rec);
}

void set_record(mdc_err_t* rec, int number, const char* message, int status) {
  clear_record(rec);
  rec->err_number = number;
  rec->exit_status = status;
  rec->host = strdup(mynode());
  rec->text = strdup(message ? message : "No Error");
}

std::string error_text(int err_number) {
  char buf[64];
  if (err_number < 0) {
    if (const char* msg = mdc_errmsg_text(err_number)) return msg;
    std::snprintf(buf, sizeof buf, "unknown metadisk cluster errno %d\n", err_number);
    return buf;
  }
  char sys[256];
  const char* text = strerror_r(err_number, sys, sizeof sys);
  if (text && std::strncmp(text, "Unknown error", 13) != 0) return text;
  std::snprintf(buf, sizeof buf, "errno %d out of range", err_number);
  return buf;
}

void log_error(const char* text, int err_number, const char* fmt, ...) {
  std::string line;
  auto add = [&line](const std::string& part) {
    if (!part.empty()) line += part + ": ";
  };
  // The node name is only asked for once it is cached, so that a failing
  // uname can be logged without asking again.
  if (g_node_cached) add(g_node);
  if (text) add(text);
  char words[1024] = "";
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(words, sizeof words, fmt, ap);
  va_end(ap);
  add(words);
  if (err_number != 0) add(error_text(err_number));
  if (line.size() >= 2) line.resize(line.size() - 2);
  syslog(LOG_ERR, "%s", line.c_str());
  if (isatty(STDERR_FILENO)) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    fsync(STDERR_FILENO);
  }
}

}  // namespace nodeproxyd
