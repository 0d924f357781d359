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
// Serves lookups by device, as key_namebuf serves those by key. Its content lasts only until the
// next such lookup.
char dev_namebuf[MD_NM_NAMEBUF];

// Completes a request whose set, side and key or device the caller has filled in, and sends it to
// the driver. On success it returns a heap copy of the name and, if asked, one of the driver name;
// on failure the error moves to ep and the out parameters stay unset.
char* get_name(mdnm_params_t& nm, char* buf, char** drvnm, minor_t* mnum, md_error_t* ep) {
  // Keeps the text of an earlier lookup from showing through if the driver writes nothing.
  buf[0] = '\0';
  nm.devname = reinterpret_cast<uintptr_t>(buf);
  nm.devname_len = MD_NM_NAMEBUF;
  if (metaioctl(MD_IOC_GET_NAME, &nm, &nm.mde, nullptr) != 0) {
    mdstealerror(ep, &nm.mde);
    return nullptr;
  }
  buf[MD_NM_NAMEBUF - 1] = '\0';
  // The driver name is a fixed field that may lack a NUL, so strnlen bounds the read and the
  // string supplies the terminator.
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
  // The device number is put together from the fields of the answered request, so it is set only
  // after a successful lookup.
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
  // With key 0, only the major and minor numbers identify the entry; its key comes back in retkey.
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
  // Using >= leaves room for the NUL, which the memset above has already put in place: 15
  // characters pass and 16 are refused.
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
  // The length counts the NUL, so the longest name accepted above fills MD_NM_NAMEBUF bytes
  // exactly.
  nm.devname_len = static_cast<uint32_t>(nlen + 1);
  nm.devname = reinterpret_cast<uintptr_t>(devname);
  nm.setno = sp->setno;
  nm.side = side;
  nm.key = key;
  if (metaioctl(MD_IOC_ADD_NAME, &nm, &nm.mde, devname) != 0) {
    mdstealerror(ep, &nm.mde);
    return MD_NOKEY;
  }
  // The request carries the key both ways: the caller's key goes in and the driver's answer is
  // read out.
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

// A set with many replicas writes each of them at every change: the sides
// of one name go in one request.
extern "C" mdkey_t add_names(mdsetname_t* sp, mdkey_t key, const md_side_name_t* names, int count,
                             md_error_t* ep) {
  mdclrerror(ep);
  if (count <= 0 || count > MD_MAX_SIDES || names == nullptr) {
    mdsyserror(ep, EINVAL, nullptr);
    return MD_NOKEY;
  }
  // The request holds only the address of this array, so it must stay alive and unmoved until the
  // ioctl returns. Each entry is checked while it is filled, so one bad name returns before
  // anything is sent.
  std::vector<mdnm_params_t> blocks(static_cast<size_t>(count));
  for (size_t i = 0; i < blocks.size(); ++i) {
    mdnm_params_t& nm = blocks[i];
    std::memset(&nm, 0, sizeof nm);
    const md_side_name_t& n = names[i];
    // The driver name field holds 15 characters and a NUL; the driver takes
    // names of at most MD_NM_NAMEBUF bytes.
    size_t dlen = n.drvnm != nullptr ? std::strlen(n.drvnm) : 0;
    size_t nlen = n.devname != nullptr ? std::strlen(n.devname) : 0;
    if (dlen == 0 || dlen >= sizeof nm.drvnm) {
      mdsyserror(ep, EINVAL, n.drvnm);
      return MD_NOKEY;
    }
    if (nlen == 0 || nlen >= MD_NM_NAMEBUF) {
      mdsyserror(ep, ENAMETOOLONG, n.devname);
      return MD_NOKEY;
    }
    std::memcpy(nm.drvnm, n.drvnm, dlen);
    nm.mnum = n.mnum;
    nm.devname_len = static_cast<uint32_t>(nlen + 1);
    nm.devname = reinterpret_cast<uintptr_t>(n.devname);
    nm.setno = sp->setno;
    nm.side = n.side;
  }
  mdnm_sides_params_t req;
  std::memset(&req, 0, sizeof req);
  req.setno = sp->setno;
  req.key = key;
  req.count = static_cast<uint32_t>(blocks.size());
  req.entries = reinterpret_cast<uintptr_t>(blocks.data());
  if (metaioctl(MD_IOC_ADD_NAMES, &req, &req.mde, names[0].devname) != 0) {
    mdstealerror(ep, &req.mde);
    return MD_NOKEY;
  }
  return req.key;
}

// Collects the name of each side first and then enters them all with one add_names call, so they
// share one key. np and the list change only after that has succeeded.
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
    // Copied into strings because the buffers from the iterator are freed right away.
    sides.push_back({devname != nullptr ? devname : "", drvnm != nullptr ? drvnm : "", mnum, side});
    Free(devname);
    Free(drvnm);
  }
  if (rc != 0) return -1;
  if (sides.size() > MD_MAX_SIDES) return mdsyserror(ep, E2BIG, np->cname);
  std::vector<md_side_name_t> names;
  // A second pass is needed because these are pointers into the strings of sides. Taken during the
  // loop above, they could dangle when push_back moves the elements.
  for (const Side& s : sides) names.push_back({s.side, s.drvnm.c_str(), s.mnum, s.devname.c_str()});
  mdkey_t key = 0;
  // Passes key 0 and takes the key from the answer. With no sides the request is skipped and
  // np->key becomes 0.
  if (!names.empty() && (key = add_names(sp, 0, names.data(), static_cast<int>(names.size()), ep)) == MD_NOKEY)
    return -1;
  np->key = key;
  if (nlpp != nullptr) metanamelist_append(nlpp, np);
  return 0;
}

// Removes the key on each side and keeps going when one removal fails, so a single bad side does
// not leave the others behind. The first failure is the one reported.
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
    // Removal errors get their own variable because ep belongs to the side iterator.
    md_error_t e = mdnullerror;
    if (del_name(sp, side, np->key, &e) != 0 && mdisok(&first)) mdstealerror(&first, &e);
    mdclrerror(&e);
  }
  // The iterator itself failed and ep already says why, so the saved removal error is dropped and
  // np keeps its key.
  if (rc != 0) {
    mdclrerror(&first);
    return -1;
  }
  // Reached once all sides were visited, so the key is forgotten even if some removals failed.
  np->key = MD_NOKEY;
  if (mdisok(&first)) return 0;
  return mdstealerror(ep, &first);
}

// Tries each element even after a failure and returns -1 with the first error. Here ep may be
// null, and it is not touched when all removals succeed.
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
