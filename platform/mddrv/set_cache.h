// What a process made of a set's sections for requests that only read them
// (its units, its name space), kept while the driver's state file is the one
// it was made from: every change of the state replaces that file, so a
// repeated read costs a look at the file instead of parsing every unit or
// name of the set again.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>

#include <metadisk.h>
#include "boot.h"
#include "mddb_model.h"
#include "setdata.h"
#include "state.h"

namespace mddrv {

template <typename T>
class SetCache {
 public:
  // The value for the set: from the copy when the state file is unchanged,
  // else made by make(SetData&, setno, T&), false meaning damaged sections.
  // Null with rc set when it cannot be read: 0 with the replica error that
  // answers a read in ep, or -1 with errno. The pointer stays valid until
  // the next call.
  template <typename Make>
  const T* get(uint32_t setno, md_error_t* ep, int& rc, Make&& make) {
    rc = 0;
    T* hit = nullptr;
    if (lookup(setno, hit)) {
      int code = refusals_[setno];
      return code != 0 ? refused(ep, setno, code) : hit;
    }
    SetData data;
    if (data.error()) return fail(rc, data.error());
    auto value = std::make_unique<T>();
    int code = data.refusal(setno, false);
    bool ok = code != 0 || make(data, setno, *value);
    bool settled = data.settled(setno);
    if (int src = data.save()) return fail(rc, src);
    if (!ok) return fail(rc, EIO);
    // Kept only when the state file says all there is about the set.
    if (!settled || !version_.current()) {
      values_.clear();
      refusals_.clear();
      if (!settled || !version_.take()) version_.drop();
    }
    refusals_[setno] = code;
    T* out = value.get();
    values_[setno] = std::move(value);
    return code != 0 ? refused(ep, setno, code) : out;
  }

  // The set's value when the copy is good and the set answers reads; null
  // says nothing.
  const T* peek(uint32_t setno) {
    T* hit = nullptr;
    if (!lookup(setno, hit)) return nullptr;
    auto r = refusals_.find(setno);
    return r != refusals_.end() && r->second != 0 ? nullptr : hit;
  }

 private:
  // True when the copy of the set is good; its value in out. No lock is
  // needed to know: a writer's first visible step renames a new snapshot
  // over the old one or grows the journal, so files that still look as
  // they did when the copy was made are the state before any change under
  // way, and the read happens before it. The boot check stays first.
  bool lookup(uint32_t setno, T*& out) {
    int booted = ensure_booted();
    if ((booted != 0 && booted != EACCES && booted != EPERM) || !version_.current()) return false;
    auto it = values_.find(setno);
    if (it == values_.end()) return false;
    out = it->second.get();
    return true;
  }
  T* refused(md_error_t* ep, uint32_t setno, int code) {
    ep->errclass = MDEC_MDDB;
    ep->info.mddb_error.errnum = static_cast<md_mddb_errno_t>(code);
    ep->info.mddb_error.mnum = static_cast<minor_t>(-1);
    ep->info.mddb_error.setno = setno;
    ep->info.mddb_error.size = 0;
    return nullptr;
  }
  T* fail(int& rc, int err) {
    errno = err;
    rc = -1;
    return nullptr;
  }

  mddb::StoreVersion version_;
  std::map<uint32_t, std::unique_ptr<T>> values_;
  std::map<uint32_t, int> refusals_;
};

}  // namespace mddrv
