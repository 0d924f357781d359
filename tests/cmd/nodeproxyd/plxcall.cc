// plxcall: calls entry points of the installed plug-in the way the
// volume-manager programs do, for tests that run it inside cluster nodes.
//
//   plxcall proxy TARGET|-p PROGRAM [ARG...]   plxkx_cmd_proxy (-p: primary of -s)
//   plxcall proxy-steps TARGET STEP...         in one process, each STEP either a
//                                              shell command proxied to TARGET
//                                              ("exit_status=S" for each), or,
//                                              after a "!", one run here
//   plxcall bind                               plxkx_binddevs
//   plxcall bindall                            plxkx_bindclusterdevs
//   plxcall bindall-steps STEP...              in one process, each STEP either
//                                              "bindall", reported after a line
//                                              "round K"; "@HOST COMMAND", the
//                                              shell command proxied to HOST
//                                              ("exit_status=S"); or, after a
//                                              "!", a shell command run here
//   plxcall clnt-bind HOST                     _plxkx_clnt_bind_devs
//   plxcall create-begin SET SETNO [HOST...]   plxkx_create_begin
//   plxcall create-many PREFIX COUNT [HOST...] create_begin of PREFIX1..PREFIXn,
//                                              reporting "PREFIXi=R" for each
//   plxcall create-end SET MODE                plxkx_create_end
//   plxcall delete-begin SET                   plxkx_delete_begin
//   plxcall delete-end SET MODE                plxkx_delete_end
//
// The entry point's own output goes to standard output unchanged; plxcall
// reports on standard error: "result=R", and for the proxy "exit_status=S",
// and one "record i: err_number=N exit_status=S host=H text=T" line per
// node-daemon record. Exit status: 0, or 3 when the plug-in is not bound or
// the command line is wrong.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plx_kx.h"
#include "plxkx_binding.h"

// The plug-in's client path calls back the program's node name.
extern "C" char* mynode(void) {
  static char name[sizeof(utsname::nodename)];
  utsname u;
  if (!name[0] && uname(&u) == 0) std::snprintf(name, sizeof name, "%s", u.nodename);
  return name;
}

extern char** environ;

namespace {

void print_record(int i, const mdc_err_t* r) {
  std::fprintf(stderr, "record %d: err_number=%d exit_status=%d host=%s text=%s\n", i, r->err_number,
               r->exit_status, r->host ? r->host : "(null)", r->text ? r->text : "(null)");
}

int result(int rc) {
  std::fflush(stdout);
  std::fprintf(stderr, "result=%d\n", rc);
  return 0;
}

int usage() {
  std::fprintf(stderr, "plxcall: bad command line\n");
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (plxkx_bind_library() != 0) {
    std::fprintf(stderr, "plxcall: the plug-in is not bound\n");
    return 3;
  }
  std::string cmd = argv[1];
  std::vector<std::string> a(argv + 2, argv + argc);
  if (cmd == "proxy" && a.size() >= 2) {
    const char* target = a[0] == "-p" ? PLXKX_SET_PRIMARY : argv[2];
    int status = -100;
    int rc = plxkx_cmd_proxy(argc - 3, argv + 3, target, &status);
    std::fflush(stdout);
    std::fprintf(stderr, "exit_status=%d\n", status);
    return result(rc);
  }
  if (cmd == "proxy-steps" && a.size() >= 2) {
    for (size_t i = 1; i < a.size(); ++i) {
      char sh[] = "/bin/sh", c[] = "-c";
      bool here = a[i][0] == '!';
      std::string line = here ? a[i].substr(1) : a[i];
      char* args[] = {sh, c, line.data(), nullptr};
      int status = -100;
      if (here) {
        std::fflush(stdout);
        pid_t pid;
        if (posix_spawn(&pid, sh, nullptr, nullptr, args, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "plxcall: step failed: %s\n", line.c_str());
          return 3;
        }
        continue;
      }
      int rc = plxkx_cmd_proxy(3, args, argv[2], &status);
      std::fflush(stdout);
      std::fprintf(stderr, "exit_status=%d\n", status);
      if (rc != PLXKX_PROXIED) return result(rc);
    }
    return result(PLXKX_PROXIED);
  }
  if (cmd == "bind" && a.empty()) return result(plxkx_binddevs());
  if (cmd == "bindall" && a.empty()) {
    mdc_err_t** list = reinterpret_cast<mdc_err_t**>(1);
    int rc = plxkx_bindclusterdevs(&list);
    for (int i = 0; list && list[i]; ++i) print_record(i, list[i]);
    plxkx_free_mdcerr_list(list);
    return result(rc);
  }
  if (cmd == "bindall-steps" && !a.empty()) {
    int round = 0;
    for (const auto& step : a) {
      if (step[0] == '!') {
        char sh[] = "/bin/sh", c[] = "-c";
        std::string line = step.substr(1);
        char* args[] = {sh, c, line.data(), nullptr};
        pid_t pid;
        int status = -1;
        if (posix_spawn(&pid, sh, nullptr, nullptr, args, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "plxcall: step failed: %s\n", line.c_str());
          return 3;
        }
        continue;
      }
      if (step[0] == '@' && step.find(' ') != std::string::npos) {
        std::string host = step.substr(1, step.find(' ') - 1), line = step.substr(step.find(' ') + 1);
        char sh[] = "/bin/sh", c[] = "-c";
        char* args[] = {sh, c, line.data(), nullptr};
        int status = -100;
        int rc = plxkx_cmd_proxy(3, args, host.c_str(), &status);
        std::fflush(stdout);
        std::fprintf(stderr, "exit_status=%d\n", status);
        if (rc != PLXKX_PROXIED) return result(rc);
        continue;
      }
      if (step != "bindall") return usage();
      std::fprintf(stderr, "round %d\n", ++round);
      mdc_err_t** list = nullptr;
      int rc = plxkx_bindclusterdevs(&list);
      for (int i = 0; list && list[i]; ++i) print_record(i, list[i]);
      plxkx_free_mdcerr_list(list);
      std::fprintf(stderr, "result=%d\n", rc);
    }
    return 0;
  }
  if (cmd == "clnt-bind" && a.size() == 1) {
    // Not in the binding table: looked up in the loaded plug-in itself.
    void* lib = dlopen(PLXKX_LIBRARY_PATH, RTLD_LAZY | RTLD_NOLOAD);
    auto fn = lib ? reinterpret_cast<int (*)(const char*, mdc_err_t*)>(dlsym(lib, "_plxkx_clnt_bind_devs")) : nullptr;
    if (!fn) return usage();
    mdc_err_t rec{};
    int rc = fn(argv[2], &rec);
    print_record(0, &rec);
    free(rec.host);
    free(rec.text);
    return result(rc);
  }
  if (cmd == "create-begin" && a.size() >= 2) {
    std::vector<char*> hosts(argv + 4, argv + argc);
    hosts.push_back(nullptr);
    return result(plxkx_create_begin(argv[2], argc - 4, hosts.data(), std::atoi(argv[3])));
  }
  if (cmd == "create-many" && a.size() >= 2) {
    std::vector<char*> hosts(argv + 4, argv + argc);
    hosts.push_back(nullptr);
    int count = std::atoi(argv[3]);
    for (int i = 1; i <= count; ++i) {
      std::string set = a[0] + std::to_string(i);
      int rc = plxkx_create_begin(set.c_str(), argc - 4, hosts.data(), 0);
      std::fflush(stdout);
      std::fprintf(stderr, "%s=%d\n", set.c_str(), rc);
    }
    return 0;
  }
  if (cmd == "create-end" && a.size() == 2) return result(plxkx_create_end(argv[2], std::atoi(argv[3])));
  if (cmd == "delete-begin" && a.size() == 1) return result(plxkx_delete_begin(argv[2]));
  if (cmd == "delete-end" && a.size() == 2) return result(plxkx_delete_end(argv[2], std::atoi(argv[3])));
  return usage();
}
