// Binding the plug-in: the table is either wholly the plug-in's or wholly
// the fallback stubs, and the stubs leave callers' data alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plxkx_binding.h"

namespace {

void* slot_value(const plxkx_bind_row_t& row) {
  void* v;
  std::memcpy(&v, row.slot, sizeof v);
  return v;
}

std::vector<void*> snapshot() {
  std::vector<void*> v;
  for (const plxkx_bind_row_t* r = plxkx_bind_table; r->slot; ++r) v.push_back(slot_value(*r));
  return v;
}

void install(const char* file) {
  mkdir("/usr/lib/lvm", 0755);
  std::ifstream in(file, std::ios::binary);
  std::ofstream out(PLXKX_LIBRARY_PATH, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// What a program sees through the stubs.
void expect_stubs() {
  plxkx_version_t v{-1, -2, -3};
  EXPECT_EQ(plxkx_version(&v), PLXKX_UNBOUND);
  EXPECT_EQ(v.major, -1);
  EXPECT_EQ(v.minor, -2);
  EXPECT_EQ(v.library_level, -3);

  int sentinel[] = {42, -1};
  int* ids = sentinel;
  EXPECT_EQ(plxkx_getnodelist(&ids), PLXKX_UNBOUND);
  EXPECT_EQ(ids, sentinel);

  char* value = reinterpret_cast<char*>(&sentinel);
  EXPECT_EQ(plxkx_property_get("blue", "index", &value), PLXKX_UNBOUND);
  EXPECT_EQ(value, reinterpret_cast<char*>(&sentinel));

  char buf[64] = "keep";
  EXPECT_EQ(plxkx_get_primary_host("blue", buf, sizeof buf), PLXKX_UNBOUND);
  EXPECT_STREQ(buf, "keep");

  char name[64] = "node2";
  EXPECT_EQ(plxkx_cm_nm2nid(name), name);
  EXPECT_STREQ(name, "node2");
  EXPECT_EQ(plxkx_cm_nid2nm(name), name);
  EXPECT_EQ(plxkx_binddevs(), PLXKX_UNBOUND);
  plxkx_freenodelist(sentinel);  // must not free what it was not given

  // Path conversion without the plug-in: a separate copy of the same text.
  const char path[] = "/dev/did/rdsk/d4s2";
  char* out = nullptr;
  EXPECT_EQ(plxkx_convert_cluster_path(path, &out), PLXKX_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, path);
  EXPECT_STREQ(out, path);
  out[0] = 'X';  // writable, and not the input
  EXPECT_STREQ(path, "/dev/did/rdsk/d4s2");
  plxkx_convert_path_free(out);
}

// A file at the plug-in path that is no shared object.
const char kGarbage[] = "garbage";

struct Case {
  const char* label;
  const char* plugin;  // installed at the plug-in path; null: no file there
  int result;
  bool bound;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class Binding : public ::testing::TestWithParam<Case> {};

TEST_P(Binding, BindsWhollyOrFallsBackWholly) {
  const Case& c = GetParam();
  if (!c.plugin) {
    unlink(PLXKX_LIBRARY_PATH);
  } else if (c.plugin == kGarbage) {
    mkdir("/usr/lib/lvm", 0755);
    std::ofstream(PLXKX_LIBRARY_PATH) << "this is not a shared object\n";
  } else {
    install(c.plugin);
  }
  ASSERT_EQ(plxkx_version, nullptr);
  EXPECT_EQ(plxkx_bind_library(), c.result);

  int rows = 0;
  for (const plxkx_bind_row_t* r = plxkx_bind_table; r->slot; ++r, ++rows)
    EXPECT_NE(slot_value(*r), nullptr) << r->name;
  EXPECT_EQ(rows, 30);

  // Loaded plug-ins stay loaded, so their symbols can be compared.
  void* lib = dlopen(PLXKX_LIBRARY_PATH, RTLD_LAZY | RTLD_NOLOAD);
  for (const plxkx_bind_row_t* r = plxkx_bind_table; lib && r->slot; ++r) {
    void* sym = dlsym(lib, r->name);
    if (c.bound)
      EXPECT_EQ(slot_value(*r), sym) << r->name;
    else
      EXPECT_TRUE(sym == nullptr || slot_value(*r) != sym) << r->name << " kept the plug-in's function";
  }

  if (c.bound) {
    plxkx_version_t v{};
    EXPECT_EQ(plxkx_version(&v), 0);
    EXPECT_EQ(v.major, 77);
    int* ids = nullptr;
    ASSERT_EQ(plxkx_getnodelist(&ids), 0);
    EXPECT_EQ(ids[0], 5);
  } else {
    expect_stubs();
  }

  // Binding is done once per process.
  std::vector<void*> before = snapshot();
  EXPECT_EQ(plxkx_bind_library(), PLXKX_OK);
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, Binding,
    ::testing::Values(Case{"Absent", nullptr, PLXKX_UNBOUND, false},
                      Case{"NotALibrary", kGarbage, PLXKX_UNBOUND, false},
                      Case{"Full", PLXTEST_FULL, PLXKX_OK, true},
                      Case{"NoHandshake", PLXTEST_NOHANDSHAKE, PLXKX_OK, true},
                      Case{"HandshakeRefuses", PLXTEST_REFUSE, PLXKX_UNBOUND, false},
                      Case{"Lacks17thName", PLXTEST_MISSING17, PLXKX_ERROR, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
