// A node with simulated disks c1t0d0 to c1t<n>d0 and the driver stand-in:
// configuration lines sent through meta_init_name, reports captured as
// text, and the driver's units counted.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_units.h"
#include "namespace.h"
#include "sim_disks.h"

namespace unittest {

inline std::string str(const char* s) { return s != nullptr ? s : "(none)"; }

// The words of a line (no quoting: the configuration lines have none).
inline std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class Units : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("/etc/lvm", 0755);
    for (int i = 0; i < ndisks(); ++i) simtest::make_disk("c1t" + std::to_string(i) + "d0");
    sp_ = metasetname("", &e_);
    ASSERT_NE(sp_, nullptr) << mde_sperror(&e_, "local set");
  }
  void TearDown() override {
    mdclrerror(&e_);
    metaflushnames(0);
  }
  virtual int ndisks() const { return 4; }

  // One configuration line; 0 or -1 with e_ filled.
  int init(const std::string& line, mdcmdopts_t options = CMD_DOIT) {
    std::vector<std::string> w = words(line);
    std::vector<char*> argv;
    for (auto& s : w) argv.push_back(s.data());
    argv.push_back(nullptr);
    mdclrerror(&e_);
    mdsetname_t* sp = sp_;
    return meta_init_name(&sp, static_cast<int>(w.size()), argv.data(), options, &e_);
  }
  mdname_t* name(const std::string& uname) {
    mdsetname_t* sp = sp_;
    return metaname(&sp, uname.c_str(), &e_);
  }
  mdhspname_t* pool(const std::string& uname) {
    mdsetname_t* sp = sp_;
    return metahspname(&sp, uname.c_str(), &e_);
  }
  // The report of one unit (or of everything when uname is empty).
  std::string print(const std::string& uname, mdprtopts_t options, int* rcp = nullptr) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    int rc = 0;
    if (uname.empty())
      rc = meta_print_all(sp_, "report", fp, options, &e_);
    else if (uname.rfind("hsp", 0) == 0)
      rc = meta_hsp_print(sp_, pool(uname), "report", fp, options, &e_);
    else
      rc = meta_print_name(sp_, name(uname), "report", fp, options, nullptr, &e_);
    std::fclose(fp);
    std::string out(buf, len);
    std::free(buf);
    if (rcp != nullptr) *rcp = rc;
    else EXPECT_EQ(rc, 0) << mde_sperror(&e_, "print %s", uname.c_str());
    return out;
  }
  int stripe_count() {
    mdnamelist_t* nlp = nullptr;
    md_error_t e = mdnullerror;
    int n = meta_get_stripe_names(sp_, &nlp, 0, &e);
    EXPECT_GE(n, 0) << mde_sperror(&e, "stripe names");
    metafreenamelist(nlp);
    return n;
  }
  std::string err() { return mde_sperror(&e_, "error"); }

  md_error_t e_ = mdnullerror;
  mdsetname_t* sp_ = nullptr;
};

}  // namespace unittest
