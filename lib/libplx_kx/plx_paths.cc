// Conversion between this node's disk names and device-identity names.
#include <cstdlib>
#include <cstring>
#include <string>

#include "plx_internal.h"

namespace {

const char kRawDiskClass[] = "rawdisk";

// The text after the last "/", or all of it.
std::string last_component(const std::string& s) {
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Whether the instance lists exactly this path for this node.
bool lists_path(const kxconf_didpath_t* cfg, int self, const std::string& path) {
  for (const kxconf_didpath_t* p = cfg; p; p = p->dp_next)
    if (p->dp_nodeid == self && p->dp_path && path == p->dp_path) return true;
  return false;
}

}  // namespace

extern "C" {

PLX_EXPORT int _plxkx_convert_ctd_path(const char* path, char** out) {
  *out = nullptr;
  if (!path) return PLXKX_ERROR;
  std::string full = path[0] == '/' ? std::string(path) : std::string("/dev/rdsk/") + path;
  kxconf_ds_t* disks = nullptr;
  int self;
  if (kxconf_get_ds_config(kRawDiskClass, KXCONF_DS_BY_CLASS, &disks) != 0 ||
      kxconf_get_nodeid(nullptr, &self) != 0) {
    kxconf_free_ds_config(disks);
    return PLXKX_ERROR;
  }
  int rc = PLXKX_ERROR;
  for (kxconf_ds_t* ds = disks; ds && ds->ds_name; ds = ds->ds_next) {
    kxconf_didpath_t* cfg = nullptr;
    if (kxconf_get_did_config(last_component(ds->ds_name).c_str(), &cfg) != 0) {
      kxconf_free_did_config(cfg);
      break;
    }
    bool match = lists_path(cfg, self, full);
    kxconf_free_did_config(cfg);
    if (match) {
      std::string did = std::string("/dev/did/") + ds->ds_name;
      if ((*out = strdup(did.c_str()))) rc = PLXKX_OK;
      break;
    }
  }
  kxconf_free_ds_config(disks);
  return rc;
}

PLX_EXPORT int _plxkx_convert_cluster_path(const char* path, char** out) {
  *out = nullptr;
  if (!path) return PLXKX_ERROR;
  if (!std::strstr(path, "/did/")) {
    *out = strdup(path);
    return *out ? PLXKX_OK : PLXKX_ERROR;
  }
  // The instance is the last component without its slice suffix ("d4s2": "d4").
  std::string instance = last_component(path);
  auto s = instance.rfind('s');
  if (s != std::string::npos) instance.resize(s);
  // Whatever happens, the caller gets a text back: the input by default.
  *out = strdup(path);
  if (!*out) return PLXKX_ERROR;
  kxconf_didpath_t* cfg = nullptr;
  int self;
  if (kxconf_get_did_config(instance.c_str(), &cfg) != 0 || kxconf_get_nodeid(nullptr, &self) != 0) {
    kxconf_free_did_config(cfg);
    return PLXKX_ERROR;
  }
  bool found = false;
  for (const kxconf_didpath_t* p = cfg; p; p = p->dp_next) {
    if (p->dp_nodeid != self || !p->dp_path) continue;
    if (char* copy = strdup(p->dp_path)) {
      free(*out);
      *out = copy;
      found = true;
    }
  }
  kxconf_free_did_config(cfg);
  return found ? PLXKX_OK : PLXKX_ERROR;
}

PLX_EXPORT void _plxkx_convert_path_free(char* path) { free(path); }

}  // extern "C"
