// Disk sets as cluster device services: creation and deletion in two steps
// each, with the service's "state" property telling a half-done step apart,
// and the allocation of the service index.
#include <libintl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mdc_errors.h"
#include "plx_internal.h"

namespace {

constexpr const char* kAdminDevice = "/dev/md/admin";
constexpr unsigned kMinorsPerSet = 8192;
constexpr long kStaleSeconds = 3600;
constexpr int kCollisionRetries = 2;

// The current time as an incarnation text; the buffer is reused by the
// next call.
const char* incarnation_now() {
  static char buf[24];
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(std::time(nullptr)));
  return buf;
}

bool stale(const char* a, const char* b) {
  long d = std::strtol(a, nullptr, 10) - std::strtol(b, nullptr, 10);
  return d >= kStaleSeconds || d <= -kStaleSeconds;
}

// All services of the class, or null with the framework's status in *rc.
kxconf_ds_t* all_services(int* rc) {
  kxconf_ds_t* list = nullptr;
  *rc = kxconf_get_ds_config(kSetClass, KXCONF_DS_BY_CLASS, &list);
  if (*rc != 0) {
    kxconf_free_ds_config(list);
    return nullptr;
  }
  return list;
}

// The indices in use as bits; bit 0 (the local set) is always taken. Fails
// when the services cannot be read, one has no index, or two share a bit.
bool index_set(uint32_t* mask) {
  int rc;
  kxconf_ds_t* list = all_services(&rc);
  if (rc != 0) return false;
  uint32_t m = 1;
  bool ok = true;
  for (kxconf_ds_t* ds = list; ok && ds; ds = ds->ds_next) {
    const char* index = plx::find_prop(ds, "index");
    if (!index) {
      ok = false;
      break;
    }
    long bit = std::strtol(index, nullptr, 0) % 32;
    if (bit < 0) bit += 32;
    if (m & (1u << bit)) ok = false;
    m |= 1u << bit;
  }
  kxconf_free_ds_config(list);
  if (ok) *mask = m;
  return ok;
}

// Whether a full index set has stale, unfinished services in it that a
// cleaner could remove. Counts them, removes nothing; 0 when there are any.
int garbage_pass() {
  int rc;
  kxconf_ds_t* list = all_services(&rc);
  if (rc != 0) return 1;
  const char* now = incarnation_now();
  int count = 0;
  for (kxconf_ds_t* ds = list; ds; ds = ds->ds_next) {
    const char* state = plx::find_prop(ds, "state");
    const char* inc = plx::find_prop(ds, "incarnation");
    if (!state || !plx::find_prop(ds, "node") || !inc) break;
    if (std::strcmp(state, "commit") != 0 && stale(inc, now)) ++count;
  }
  kxconf_free_ds_config(list);
  return count ? 0 : 1;
}

int remove_service(const char* set) { return kxconf_rm_ds(set, nullptr, nullptr, nullptr, nullptr); }

// A linked property list built from name/value pairs.
struct PropList {
  std::vector<std::string> values;
  std::vector<kxconf_prop_t> props;
  PropList(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    for (const auto& p : pairs) values.push_back(p.second);
    props.resize(values.size());
    size_t i = 0;
    for (const auto& p : pairs) {
      props[i] = {const_cast<char*>(p.first), values[i].data(), i + 1 < values.size() ? &props[i + 1] : nullptr};
      ++i;
    }
  }
  kxconf_prop_t* head() { return props.empty() ? nullptr : props.data(); }
};

// Reads one property of the set's service into value; false when the
// service or the property is missing.
bool read_prop(const char* set, const char* name, std::string& value) {
  kxconf_ds_t* ds = plx::service_config(set);
  const char* v = plx::find_prop(ds, name);
  if (v) value = v;
  kxconf_free_ds_config(ds);
  return v != nullptr;
}

int set_state(const char* set, const char* state) {
  PropList p{{"state", state}};
  return kxconf_change_ds(set, nullptr, 0, nullptr, 0, p.head(), nullptr);
}

}  // namespace

namespace plx {

void bind_all_and_report() {
  mdc_err_t** list = nullptr;
  if (_plxkx_bindclusterdevs(&list) != PLXKX_OK) {
    for (mdc_err_t** p = list; p && *p; ++p) {
      if ((*p)->err_number == 0) continue;
      const char* fmt = dgettext(MDC_TEXT_DOMAIN, "ERROR: %s: %s %d\n");
      const char* host = (*p)->host ? (*p)->host : "";
      const char* text = (*p)->text ? (*p)->text : "";
      syslog(LOG_ERR, fmt, host, text, (*p)->err_number);
      std::printf(fmt, host, text, (*p)->err_number);
    }
    std::fflush(stdout);
  }
  _plxkx_free_mdcerr_list(list);
}

}  // namespace plx

extern "C" {

PLX_EXPORT int _plxkx_create_begin(const char* set, int nhosts, char** hosts, int setno) {
  // The set's minors must fit the driver's minor numbers.
  constexpr int kMaxIndex = static_cast<int>((UINT32_MAX - (kMinorsPerSet - 1)) / kMinorsPerSet);
  if (!set || nhosts < 0 || (nhosts > 0 && !hosts) || setno < 0 || setno > kMaxIndex) return PLXKX_ERROR;
  int rc;
  kxconf_ds_t* list = all_services(&rc);
  if (rc != 0) {
    std::printf(dgettext(MDC_TEXT_DOMAIN, "DCS service class %s not available. (%d)\n"), kSetClass, rc);
    std::fflush(stdout);
    return PLXKX_ERROR;
  }
  kxconf_free_ds_config(list);

  int retries = kCollisionRetries;
  bool garbage_used = false;
  for (;;) {
    uint32_t mask;
    if (!index_set(&mask)) return PLXKX_ERROR;
    if (mask == UINT32_MAX) {
      if (garbage_used || garbage_pass() == 1) return PLXKX_ERROR;
      garbage_used = true;
      continue;
    }
    int index = setno;
    if (index == 0) {
      while (mask & (1u << index)) ++index;
    } else if (mask & (1u << (index % 32))) {
      return PLXKX_ERROR;
    }

    int self;
    if (kxconf_get_nodeid(nullptr, &self) != 0) return PLXKX_ERROR;
    PropList props{{"index", std::to_string(index)},
                   {"node", std::to_string(self)},
                   {"incarnation", incarnation_now()},
                   {"state", "create"}};
    struct stat st;
    if (stat(kAdminDevice, &st) != 0) return PLXKX_ERROR;
    kxconf_devrange_t range{major(st.st_rdev), static_cast<unsigned>(index) * kMinorsPerSet,
                            static_cast<unsigned>(index) * kMinorsPerSet + kMinorsPerSet - 1, nullptr};
    std::vector<char*> hostv(hosts, hosts + nhosts);
    hostv.push_back(nullptr);
    rc = kxconf_add_ds(kSetClass, set, hostv.data(), 1, &range, 0, props.head(), nullptr);
    if (rc != 0) {
      std::printf("kx_rval = %d\n", rc);
      std::fflush(stdout);
      return PLXKX_ERROR;
    }
    // Another node may have taken the same index meanwhile: then both see
    // the duplicate, and each withdraws its own service and tries again.
    if (index_set(&mask)) return PLXKX_OK;
    remove_service(set);
    if (retries-- == 0) return PLXKX_ERROR;
  }
}

PLX_EXPORT int _plxkx_create_end(const char* set, int mode) {
  if (!set) return PLXKX_ERROR;
  if (mode == PLXKX_CREATE_COMMIT) {
    if (set_state(set, "commit") != 0) return PLXKX_ERROR;
    // Binding problems are reported but do not undo the commit.
    plx::bind_all_and_report();
    return PLXKX_OK;
  }
  if (mode == PLXKX_CREATE_ABORT) return remove_service(set) == 0 ? PLXKX_OK : PLXKX_ERROR;
  return PLXKX_ERROR;
}

PLX_EXPORT int _plxkx_delete_begin(const char* set) {
  kxconf_ds_t* ds = plx::service_config(set);
  const char* state = plx::find_prop(ds, "state");
  int rc = PLXKX_ERROR;
  int self;
  if (!state) {
    rc = PLXKX_ERROR;
  } else if (std::strcmp(state, "commit") == 0) {
    if (kxconf_get_nodeid(nullptr, &self) == 0) {
      PropList p{{"state", "delete"}, {"incarnation", incarnation_now()}};
      rc = kxconf_change_ds(set, nullptr, 0, nullptr, 0, p.head(), nullptr) == 0 ? PLXKX_OK : PLXKX_ERROR;
    }
  } else if (std::strcmp(state, "delete") == 0) {
    const char* inc = plx::find_prop(ds, "incarnation");
    if (kxconf_get_nodeid(nullptr, &self) == 0 && inc) {
      // A deletion that has been pending for an hour is finished off here.
      rc = stale(inc, incarnation_now()) && remove_service(set) != 0 ? PLXKX_ERROR : PLXKX_OK;
    }
  }
  kxconf_free_ds_config(ds);
  return rc;
}

PLX_EXPORT int _plxkx_delete_end(const char* set, int mode) {
  std::string state;
  if (!read_prop(set, "state", state) || state != "delete") return PLXKX_ERROR;
  if (mode == PLXKX_DELETE_FINISH) {
    if (_plxkx_suspend(set) != PLXKX_OK || remove_service(set) != 0) return PLXKX_ERROR;
    plx::bind_all_and_report();
    return PLXKX_OK;
  }
  if (mode == PLXKX_DELETE_ABORT) set_state(set, "commit");
  return PLXKX_ERROR;
}

PLX_EXPORT int _plxkx_get_index(const char* set, int* index) {
  std::string value;
  if (!index || !read_prop(set, "index", value)) return PLXKX_ERROR;
  *index = static_cast<int>(std::strtol(value.c_str(), nullptr, 0));
  return PLXKX_OK;
}

}  // extern "C"
