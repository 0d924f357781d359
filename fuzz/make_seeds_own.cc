// Writes the seed corpora of the ownership and mediator targets: the
// records of the wire tests, made by the protocols' own XDR routines, the
// mediator daemon's file writer, the driver's mediator client and its state
// writer (a set with mediator hosts), into
// <dir>/<target>/seed-<what>.
//   make_seeds_own DIR
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "med_prot.h"
#include "mddb_model.h"
#include "mddrv_ctl.h"
#include "medd_store.h"
#include "medwire.h"
#include "mhd_prot.h"
#include "ownerd_held.h"

namespace {

// The absolute corpus path. main resolves it before it enters the private root, and seed() reads
// it from then on.
std::string out_dir;

// Writes one seed file and makes the target's directory on the way. An existing directory is no
// error, and one that cannot be made is noticed when fopen fails.
void seed(const std::string& target, const std::string& what, const std::string& bytes) {
  std::string dir = out_dir + "/" + target;
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/seed-" + what).c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    mdfuzz::fail("cannot write a seed");
}

std::string sel(int n) { return std::string(1, static_cast<char>(n)); }

// Encodes a record behind its selector byte. The compiler checks that routine and record belong
// together, but the number in which is up to the caller.
template <typename T>
void rec(const char* target, const std::string& what, int which, mdfuzz::XdrRoutine<T> routine, T& r) {
  seed(target, what, sel(which) + mdfuzz::xdr_encode(routine, r));
}

// One set of two drives is used for the request records; the copies of s share its drive array, so
// it must outlive them. Selectors run from 0 to 6 in the order written.
void ownership_seeds() {
  char set[] = "blue", d1[] = "/dev/rdsk/c1t0d0", d2[] = "/dev/did/rdsk/d4", none[] = "";
  char* drives[] = {d1, d2};
  mhd_set_t s{set, {2, drives}};
  mhd_tkown_args_t tk{s, {1000, {6000, 6000, 30000}}, MHD_FF_PANIC, MHD_PARTIAL_SET};
  rec("mhd_prot", "tkown", 0, xdr_mhd_tkown_args_t, tk);
  mhd_relown_args_t rel{s, MHD_PARTIAL_SET | MHD_SERIAL};
  rec("mhd_prot", "relown", 1, xdr_mhd_relown_args_t, rel);
  mhd_status_args_t st{s, 0};
  rec("mhd_prot", "status", 2, xdr_mhd_status_args_t, st);
  char root[] = "/dev/rdsk";
  mhd_list_args_t la{root, MHD_DID_SERIAL};
  rec("mhd_prot", "list", 3, xdr_mhd_list_args_t, la);
  mhd_error_t err{MHD_E_OTHER_RESERVED, d1};
  rec("mhd_prot", "error", 4, xdr_mhd_error_t, err);
  // One drive without an error and one reserved by another host, so the list holds both outcomes
  // while the overall status is 0.
  mhd_drive_status_t ds[] = {{d1, 0}, {d2, MHD_E_OTHER_RESERVED}};
  mhd_status_res_t sr{{0, none}, {2, ds}};
  rec("mhd_prot", "status-res", 5, xdr_mhd_status_res_t, sr);
  mhd_drive_info_t di[2];
  // Must precede the field assignments. It leaves the second drive with zeros apart from its name
  // and flags.
  std::memset(di, 0, sizeof di);
  di[0].dif_name = d1;
  // The flags announce which parts of the id are filled, here the serial number and the controller
  // data set below.
  di[0].dif_id.did_flags = MHD_DID_SERIAL | MHD_DID_CINFO;
  std::strcpy(di[0].dif_id.did_serial, "SIMDISK-1");
  di[0].dif_id.did_cinfo.mhc_controller = 1;
  di[1].dif_name = d2;
  di[1].dif_id.did_flags = MHD_DID_DUPLICATE;
  mhd_list_res_t lr{{0, none}, {2, di}};
  rec("mhd_prot", "list-res", 6, xdr_mhd_list_res_t, lr);
}

med_rec_t sample_record() {
  med_rec_t r;
  // Clears unused node and host slots and padding, so the checksum covers known bytes.
  std::memset(&r, 0, sizeof r);
  r.med_rec_mag = MED_REC_MAGIC;
  r.med_rec_rev = MED_REC_REV;
  r.med_rec_sn = 3;
  std::strcpy(r.med_rec_snm, "blue");
  std::strcpy(r.med_rec_nodes[0], "node1");
  std::strcpy(r.med_rec_nodes[1], "node2");
  r.med_rec_meds.n_cnt = 1;
  // The count has to equal the number of names filled in below, here "m1" and its alternate.
  r.med_rec_meds.n_lst[0].a_cnt = 2;
  std::strcpy(r.med_rec_meds.n_lst[0].a_nm[0], "m1");
  std::strcpy(r.med_rec_meds.n_lst[0].a_nm[1], "m1-alt");
  // Last step, after the fields it covers; a later change would leave a stale checksum.
  meta_med_rec_checksum(&r);
  return r;
}

void mediator_seeds() {
  char set[] = "blue", me[] = "node1", node[] = "m1", misc[] = "get data", none[] = "";
  med_med_t m{3, set, me};
  med_args_t a{m};
  rec("med_prot", "args", 0, xdr_med_args_t, a);
  // The values 42 and 3 return as cc and sn in the driver client's own structs below, so both
  // sides' seeds describe similar data.
  med_data_t d{1, 2, 3, 4, 42, 3, {1766400000, 5}, 0};
  med_upd_data_args_t ud{m, d};
  rec("med_prot", "upd-data", 1, xdr_med_upd_data_args_t, ud);
  med_upd_rec_args_t ur{0, m, sample_record()};
  rec("med_prot", "upd-rec", 2, xdr_med_upd_rec_args_t, ur);
  med_err_t e{MDE_MED_NO_DATA, node, misc};
  rec("med_prot", "error", 3, xdr_med_err_t, e);
  med_get_data_res_t gd{{0, none, none}, d};
  rec("med_prot", "get-data-res", 4, xdr_med_get_data_res_t, gd);
  med_get_rec_res_t gr{{0, none, none}, m, sample_record()};
  rec("med_prot", "get-rec-res", 5, xdr_med_get_rec_res_t, gr);
  med_hnm_res_t h{{0, none, none}, node};
  rec("med_prot", "hostname-res", 6, xdr_med_hnm_res_t, h);

  medd::Entry full;
  // The two flags say which halves of an entry are present. The second entry sets just have_data
  // and leaves its record at the default.
  full.have_rec = full.have_data = true;
  full.rec = sample_record();
  full.data = d;
  seed("medd_store", "full", medd::encode(full));
  medd::Entry data_only;
  data_only.have_data = true;
  data_only.data = d;
  seed("medd_store", "data-only", medd::encode(data_only));

  namespace med = mddrv::med;
  med::GetRes res;
  res.node = none;
  res.misc = none;
  res.data.cc = 42;
  res.data.sn = 3;
  seed("medwire", "get-res", sel(0) + mdfuzz::xdr_encode(med::xdr_get_res, res));
  // res is reused, so this change has to come after the get-res seed is written; otherwise that
  // seed would carry the error as well.
  res.errnum = MDE_MED_NO_DATA;
  res.node = node;
  seed("medwire", "status", sel(1) + mdfuzz::xdr_encode(med::xdr_status, res));
  med::UpdArgs ua;
  ua.who = med::Who{3, set, me};
  ua.data.cc = 42;
  ua.data.sn = 3;
  seed("medwire", "upd-args", sel(2) + mdfuzz::xdr_encode(med::xdr_upd_args, ua));
  seed("medwire", "who", sel(3) + mdfuzz::xdr_encode(med::xdr_who, ua.who));
}

void held_seeds() {
  ownerd::HeldSets held;
  // Indexing creates the entry. Each set leaves one setting at its default: "blue" has no
  // check_millis, "red" no mode.
  held["blue"].drives = {"/dev/rdsk/c1t0d0", "/dev/did/rdsk/d4"};
  held["blue"].mode = MHD_FF_PANIC;
  held["red"].drives = {"/dev/rdsk/c2t0d0"};
  held["red"].check_millis = 250;
  seed("ownerd_held", "two-sets", ownerd::encode_held(held));
  seed("ownerd_held", "empty", ownerd::encode_held({}));
}

// The driver's in-core state with a shared set's mediator hosts.
void driver_state_seeds() {
  mddrv::mddb::SetDb db;
  db.setno = 1;
  db.setname = "blue";
  db.loaded = true;
  db.gen = 7;
  // Two mediator hosts, the second with a blank in its name, which the text form of the state has
  // to preserve.
  db.meds = {{0x0200d50aU, "node2"}, {0x0300d50aU, "m 3"}};
  mddrv::mddb::Sets sets{{1, db}};
  if (mddrv::mddb::save_sets(sets) != 0) mdfuzz::fail("cannot save the sample sets");
  // Same target and selector as the plain "sets" seed of make_seeds, under another name, so both
  // programs can fill one corpus directory.
  seed("mddrv_state", "sets-mediators", sel(0) + mdfuzz::get_file(std::string(MDDRV_STATE_DIR) + "/mddb"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds_own DIR\n");
    return 2;
  }
  // Resolved while the host's file tree is still in view. The directory must exist already; a null
  // result is caught before it could reach the std::string.
  char* dir = realpath(argv[1], nullptr);
  if (dir == nullptr) mdfuzz::fail("no such corpus directory");
  out_dir = dir;
  free(dir);
  // The driver's state file is written in a private node root, off the host.
  mdfuzz::enter_private_node();
  ownership_seeds();
  mediator_seeds();
  held_seeds();
  driver_state_seeds();
  return 0;
}
