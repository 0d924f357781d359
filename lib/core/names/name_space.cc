// The driver's device-name space: entries of one side, and one name entered
// on every side of a set under one key.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "name_records.h"

using namespace mdnames;

namespace {

// The driver fills these with the device name of a lookup; the caller gets
// a copy.
char key_namebuf[MD_NM_NAMEBUF];
char dev_namebuf[MD_NM_NAMEBUF];

char* get_name(mdnm_params_t& nm, char* buf, char** drvnm, minor_t* mnum, md_error_t* ep) {
  buf[0] = '\0';
  nm.devname = reinterpret_cast<uintptr_t>(buf);
  nm.devname_len = MD_NM_NAMEBUF;
  if (metaioctl(MD_IOC_GET_NAME, &nm, &nm.mde, nullptr) != 0) {
    mdstealerror(ep, &nm.mde);
    return nullptr;
  }
  buf[MD_NM_NAMEBUF - 1] = '\0';
  if (drvnm != nullptr) *drvnm = Strdup(std::string(nm.drvnm, strnlen(nm.drvnm, sizeof nm.drvnm)).c_str());
  if (mnum != nullptr) *mnum = nm.mnum;
  return Strdup(buf);
}

}  // namespace

extern "C" char* meta_getnmentbykey(set_t setno, side_t side, mdkey_t key, char** drvnm, minor_t* mnum,
                                    dev_md_t* dev, md_error_t* ep) {
  mdclrerror(ep);
  mdnm_params_t nm;
  std::memset(&nm, 0, sizeof nm);
  nm.setno = setno;
  nm.side = side;
  nm.key = key;
  char* name = get_name(nm, key_namebuf, drvnm, mnum, ep);
  if (name != nullptr && dev != nullptr) *dev = MD_MAKEDEV(nm.major, nm.mnum);
  return name;
}

extern "C" char* meta_getnmbykey(set_t setno, side_t side, mdkey_t key, md_error_t* ep) {
  return meta_getnmentbykey(setno, side, key, nullptr, nullptr, nullptr, ep);
}

extern "C" char* meta_getnmentbydev(set_t setno, side_t side, dev_md_t dev, char** drvnm, minor_t* mnum,
                                    mdkey_t* key, md_error_t* ep) {
  mdclrerror(ep);
  mdnm_params_t nm;
  std::memset(&nm, 0, sizeof nm);
  nm.setno = setno;
  nm.side = side;
  nm.major = MD_DEV_MAJOR(dev);
  nm.mnum = MD_DEV_MINOR(dev);
  nm.key = 0;
  char* name = get_name(nm, dev_namebuf, drvnm, mnum, ep);
  if (name != nullptr && key != nullptr) *key = nm.retkey;
  return name;
}

extern "C" mdkey_t add_name(mdsetname_t* sp, side_t side, mdkey_t key, const char* drvnm, minor_t mnum,
                            const char* devname, md_error_t* ep) {
  mdclrerror(ep);
  mdnm_params_t nm;
  std::memset(&nm, 0, sizeof nm);
  // The driver name field holds 15 characters and a NUL; the driver takes
  // names of at most MD_NM_NAMEBUF bytes.
  size_t dlen = drvnm != nullptr ? std::strlen(drvnm) : 0;
  size_t nlen = devname != nullptr ? std::strlen(devname) : 0;
  if (dlen == 0 || dlen >= sizeof nm.drvnm) {
    mdsyserror(ep, EINVAL, drvnm);
    return MD_NOKEY;
  }
  if (nlen == 0 || nlen >= MD_NM_NAMEBUF) {
    mdsyserror(ep, ENAMETOOLONG, devname);
    return MD_NOKEY;
  }
  std::memcpy(nm.drvnm, drvnm, dlen);
  nm.mnum = mnum;
  nm.devname_len = static_cast<uint32_t>(nlen + 1);
  nm.devname = reinterpret_cast<uintptr_t>(devname);
  nm.setno = sp->setno;
  nm.side = side;
  nm.key = key;
  if (metaioctl(MD_IOC_ADD_NAME, &nm, &nm.mde, devname) != 0) {
    mdstealerror(ep, &nm.mde);
    return MD_NOKEY;
  }
  return nm.key;
}

extern "C" int del_name(mdsetname_t* sp, side_t side, mdkey_t key, md_error_t* ep) {
  mdclrerror(ep);
  mdnm_params_t nm;
  std::memset(&nm, 0, sizeof nm);
  nm.setno = sp->setno;
  nm.side = side;
  nm.key = key;
  if (metaioctl(MD_IOC_REMOVE_NAME, &nm, &nm.mde, nullptr) != 0) return mdstealerror(ep, &nm.mde);
  return 0;
}

// Every side's entry under one new key, in one change of the set: a set
// with many replicas writes each of them at every change.
extern "C" int add_key_name(mdsetname_t* sp, mdname_t* np, mdnamelist_t** nlpp, md_error_t* ep) {
  mdclrerror(ep);
  struct Side {
    std::string devname, drvnm;
    minor_t mnum;
    side_t side;
  };
  std::vector<Side> sides;
  side_t side = MD_ANY_SIDE;
  char *devname = nullptr, *drvnm = nullptr;
  minor_t mnum = 0;
  int rc;
  while ((rc = meta_getnextside_devinfo(sp, np->bname, &side, &devname, &drvnm, &mnum, ep)) == 1) {
    sides.push_back({devname != nullptr ? devname : "", drvnm != nullptr ? drvnm : "", mnum, side});
    Free(devname);
    Free(drvnm);
  }
  if (rc != 0) return -1;
  if (sides.size() > MD_MAX_SIDES) return mdsyserror(ep, E2BIG, np->cname);
  std::vector<mdnm_params_t> blocks(sides.size());
  for (size_t i = 0; i < sides.size(); ++i) {
    mdnm_params_t& nm = blocks[i];
    std::memset(&nm, 0, sizeof nm);
    const Side& s = sides[i];
    // The driver name field holds 15 characters and a NUL; the driver takes
    // names of at most MD_NM_NAMEBUF bytes.
    if (s.drvnm.empty() || s.drvnm.size() >= sizeof nm.drvnm) return mdsyserror(ep, EINVAL, s.drvnm.c_str());
    if (s.devname.empty() || s.devname.size() >= MD_NM_NAMEBUF)
      return mdsyserror(ep, ENAMETOOLONG, s.devname.c_str());
    std::memcpy(nm.drvnm, s.drvnm.data(), s.drvnm.size());
    nm.mnum = s.mnum;
    nm.devname_len = static_cast<uint32_t>(s.devname.size() + 1);
    nm.devname = reinterpret_cast<uintptr_t>(s.devname.c_str());
    nm.setno = sp->setno;
    nm.side = s.side;
  }
  mdkey_t key = 0;
  if (!blocks.empty()) {
    mdnm_sides_params_t req;
    std::memset(&req, 0, sizeof req);
    req.setno = sp->setno;
    req.count = static_cast<uint32_t>(blocks.size());
    req.entries = reinterpret_cast<uintptr_t>(blocks.data());
    if (metaioctl(MD_IOC_ADD_NAMES, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde);
    key = req.key;
  }
  np->key = key;
  if (nlpp != nullptr) metanamelist_append(nlpp, np);
  return 0;
}

extern "C" int del_key_name(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  mdclrerror(ep);
  md_error_t first = mdnullerror;
  side_t side = MD_ANY_SIDE;
  char *devname = nullptr, *drvnm = nullptr;
  minor_t mnum = 0;
  int rc;
  while ((rc = meta_getnextside_devinfo(sp, np->bname, &side, &devname, &drvnm, &mnum, ep)) == 1) {
    Free(devname);
    Free(drvnm);
    md_error_t e = mdnullerror;
    if (del_name(sp, side, np->key, &e) != 0 && mdisok(&first)) mdstealerror(&first, &e);
    mdclrerror(&e);
  }
  if (rc != 0) {
    mdclrerror(&first);
    return -1;
  }
  np->key = MD_NOKEY;
  if (mdisok(&first)) return 0;
  return mdstealerror(ep, &first);
}

extern "C" int del_key_names(mdsetname_t* sp, mdnamelist_t* nlp, md_error_t* ep) {
  md_error_t first = mdnullerror;
  int rc = 0;
  for (mdnamelist_t* p = nlp; p != nullptr; p = p->next) {
    md_error_t e = mdnullerror;
    if (del_key_name(sp, p->namep, &e) != 0) {
      rc = -1;
      if (mdisok(&first)) mdstealerror(&first, &e);
    }
    mdclrerror(&e);
  }
  if (ep != nullptr && rc != 0) mdstealerror(ep, &first);
  else mdclrerror(&first);
  return rc;
}
