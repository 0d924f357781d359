// The driver's own small client of the mediator daemons: the three records
// of the mediator protocol it sends and reads, coded with the RPC library's
// primitives (the driver links no part of the volume manager's library),
// and the two calls it makes: read a set's data record, write it.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <string>

namespace mddrv::med {

inline constexpr rpcprog_t kProg = 100242;
inline constexpr rpcvers_t kVers = 1;
inline constexpr rpcproc_t kUpdData = 1;
inline constexpr rpcproc_t kGetData = 2;
// Longest string decoded from a mediator's answer.
inline constexpr u_int kMaxString = 1024;

struct Who {
  uint32_t setno = 0;
  char* setname = nullptr;  // borrowed when encoding
  char* caller = nullptr;
};

struct Data {
  uint32_t mag = 0, rev = 0, cks = 0, fl = 0;
  int32_t cc = 0;  // the generation of the replicas' image it vouches for
  uint32_t sn = 0;
  int32_t id[2] = {0, 0};
  int32_t spare = 0;
};

struct UpdArgs {
  Who who;
  Data data;
};

struct GetRes {
  int32_t errnum = 0;
  char* node = nullptr;
  char* misc = nullptr;
  Data data;
};

bool_t xdr_who(XDR* xdrs, Who* w);
bool_t xdr_data(XDR* xdrs, Data* d);
bool_t xdr_upd_args(XDR* xdrs, UpdArgs* a);
bool_t xdr_get_res(XDR* xdrs, GetRes* r);
// A status answer: error number and two strings.
bool_t xdr_status(XDR* xdrs, GetRes* r);

// The commit count the mediator at addr (IPv4, network order) keeps for the
// set; false when it cannot be reached, refuses, or keeps none.
bool get_count(uint32_t addr, uint32_t setno, const std::string& setname, int32_t& count);
// Tells the mediator at addr the set's new commit count; failures are the
// mediator's to miss.
void put_count(uint32_t addr, uint32_t setno, const std::string& setname, int32_t count);

}  // namespace mddrv::med
