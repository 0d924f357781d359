// Writes the seed corpora of the fuzz targets: real encodings made by the
// code that writes them (the protocols' XDR routines, the state files'
// writers, the library's location file format), one file per seed, into
// <dir>/<target>/seed-<what>. Runs in a private node root like the targets.
// The node-daemon protocol's seeds come from make_seeds_mdc: its XDR
// routines share names with the set daemon's and cannot be linked together.
//   make_seeds DIR
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dgd_prot.h"
#include "disksim.h"
#include "fuzz_support.h"
#include <cluster_framework.h>
#include "mddb_model.h"
#include <metadisk.h>
#include "mddrv_ctl.h"
#include "meta_base.h"
#include "meta_replicas.h"
#include "../platform/kxsim/state.h"
#include "store.h"

namespace {

// Root of the corpora, an existing directory. main stores its absolute path here before the first
// seed function runs, and seed() puts it in front of the paths it writes.
std::string out_dir;

// Writes one seed as raw bytes and replaces an older file of that name. The result of mkdir is
// ignored because the directory usually exists after a target's first seed; if it could not be
// made, fopen fails instead. mkdir makes a single level, so out_dir itself must exist.
void seed(const std::string& target, const std::string& what, const std::string& bytes) {
  std::string dir = out_dir + "/" + target;
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/seed-" + what).c_str(), "wb");
  // The order matters: nothing is written to a null stream, and fclose counts as part of the write
  // because buffered bytes may reach the disk only there, so a full disk can show up as late as
  // that.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    mdfuzz::fail("cannot write a seed");
}

// The one-byte selector in front of a payload. The count-and-character constructor keeps a
// selector of 0 as a real byte, where a C string would end before it.
std::string sel(int n) { return std::string(1, static_cast<char>(n)); }

// ---- error records ----

std::vector<md_error_t> every_class() {
  // The position in this vector is part of the contract: error_seeds numbers its files by it, and
  // set_daemon_seeds takes entry 10, the one with the extra text, as its sample failure. The
  // records own their strings, so the caller has to run mdclrerror over them.
  std::vector<md_error_t> v(11, mdnullerror);
  mderror(&v[0], MDE_TEST_ERROR, "void name");
  mdsyserror(&v[1], ENOENT, "/etc/lvm/mddb.cf");
  // The RPC class is made from a client handle; this one is made by hand.
  v[2].errclass = MDEC_RPC;
  // The two strings below are heap copies like those of a library-made record, because mdclrerror
  // is later run on this entry too and must not be handed literals.
  v[2].info.rpc_error.errnum = RPC_TIMEDOUT;
  v[2].host = Strdup("n2");
  v[2].name = Strdup("rpc failed");
  mddeverror(&v[3], MDE_DEV_NOT_DISK, 0x01020304u, "c1t0d0s0");
  mduseerror(&v[4], MDE_USE_MOUNTED, 0x0203, "/export", "c1t0d0s0");
  mdmderror(&v[5], MDE_MD_NOT_SETUP, 10, "d10");
  mdcomperror(&v[6], MDE_COMP_NOT_FOUND, 10, 0x0405, "c1t0d0s1");
  mdhsperror(&v[7], MDE_HSP_IN_USE, 1, "hsp001");
  mdhserror(&v[8], MDE_HS_IN_USE, 1, 0x0506, "c1t0d0s3");
  mdmddberror(&v[9], MDE_DB_STALE, 0x0607, 0, 1034, "c1t0d0s7");
  mddserror(&v[10], MDE_DS_DUP_HOST, 1, "n2", "c1t0d0", "blue");
  mderrorextra(&v[10], "extra text");
  return v;
}

// Encodes the sample errors into class0 to class10 and clears each right after its use. There is
// no selector byte, as one record type is encoded here.
void error_seeds() {
  int i = 0;
  for (md_error_t& e : every_class()) {
    std::string bytes = mdfuzz::xdr_encode(xdr_md_error_t, e);
    seed("error_record", "class" + std::to_string(i++), bytes);
    mdclrerror(&e);
  }
}

// ---- set-daemon protocol ----

// Selectors of the set-daemon target's records, in its order.
enum DgdRecord {
  // The values are the first byte of the seeds, counted from 0: kNullArgs is 0, kError 14,
  // kDevnameRes 23. An enumerator added in the middle shifts those after it, and their seeds would
  // then start with another record's number.
  kNullArgs, kSpArgs, kHostArgs, kCreatesetArgs, kGetsetArgs, kSetnoArgs, kDrivesArgs, kDevinfoArgs,
  kDrvusedArgs, kDrvSidenmArgs, kStimeoutArgs, kUpdDrFlagsArgs, kUpdSrFlagsArgs, kUpdmedsArgs, kError,
  kGenericRes, kBoolRes, kHostnameRes, kGetsetRes, kDevinfoRes, kGtimeoutRes, kSetlockRes, kDevnameArgs,
  kDevnameRes
};

// T ties the routine to the record type at compile time, but nothing ties the selector to them: a
// wrong DgdRecord still compiles and labels the bytes as another type. The caller has to pair
// them.
template <typename T>
void dgd(const std::string& what, DgdRecord which, mdfuzz::XdrRoutine<T> routine, T& rec) {
  seed("dgd_prot", what, sel(which) + mdfuzz::xdr_encode(routine, rec));
}

// Builds one set of sample objects on the stack and points the argument and result records at
// them, so a change to key, set or drive shows in many seeds. Names are char arrays because the
// protocol structs hold pointers to non-const char.
void set_daemon_seeds() {
  char host[] = "n1", setname[] = "blue", h2[] = "n2", h3[] = "n3";
  md_setkey_t key{host, 1, setname, {1766400000, 250000}};
  mdsetname_t set{setname, 1, nullptr, -2};

  char cname0[] = "c1t0d0s0", bname0[] = "/dev/dsk/c1t0d0s0", rname0[] = "/dev/rdsk/c1t0d0s0";
  char cname7[] = "c1t0d0s7", bname7[] = "/dev/dsk/c1t0d0s7", rname7[] = "/dev/rdsk/c1t0d0s7";
  char dcname[] = "c1t0d0", drname[] = "/dev/rdsk/c1t0d0", tname[] = "SIMDISK", dname[] = "simdisk";
  // The first member of parts stays null here because drive is declared further down; the loop
  // after the drive is filled sets the back pointers.
  mdname_t parts[2] = {{nullptr, cname0, bname0, rname0, nullptr, 0x800, 0, 0, 0},
                       {nullptr, cname7, bname7, rname7, nullptr, 0x807, 0, 1034, 2048}};
  mdsidenames_t side1{nullptr, 1, 0x807, dname, cname7};
  // Linked samples are declared tail first, since the head needs the address of its successor:
  // side0 leads to side1, and below dd1 leads to dd2 and dr1 to dr2.
  mdsidenames_t side0{&side1, 0, 0x807, dname, cname7};
  mddrivename_t drive{};
  drive.cname = dcname;
  drive.rname = drname;
  drive.type = MDNM_DISK;
  drive.geom = {1024, 16, 64, 7200, 1, 1};
  std::strcpy(drive.cinfo.cname, "simhba");
  std::strcpy(drive.cinfo.dname, "simdisk");
  drive.cinfo.unit = 1;
  drive.cinfo.maxtransfer = 256;
  drive.vtoc.type_name = tname;
  drive.vtoc.nparts = 8;
  // Start comes before size here. Slice 0 covers 1048576 - 4096 = 1044480 blocks, and slice 7
  // starts at 1044480 with the last 4096, so together they fill the 1024 * 16 * 64 = 1048576
  // blocks of the geometry. The slices between stay zero from the initializer.
  drive.vtoc.parts[0] = {0, 1024 * 1024 - 4096, 2, 0, 1};
  drive.vtoc.parts[7] = {1024 * 1024 - 4096, 4096, 0, 0x200, 0};
  drive.parts = {2, parts};
  drive.side_names = &side0;
  drive.side_names_key = 3;
  // Closes the loop between the drive and its two slice names, now that both exist.
  for (auto& p : parts) p.drivenamep = &drive;

  md_drive_desc dd2{{1766400000, 2}, 2, DR_STATE_OK, nullptr, &drive, 1, 1034};
  md_drive_desc dd1{{1766400000, 1}, 1, DR_STATE_OK, &dd2, &drive, 2, 1034};

  md_set_desc sd{};
  sd.sd_ctime = {1766400000, 0};
  sd.sd_genid = 7;
  sd.sd_setno = 1;
  std::strcpy(sd.sd_nodes[0], "n1");
  std::strcpy(sd.sd_nodes[1], "n2");
  sd.sd_med.n_cnt = 1;
  sd.sd_med.n_lst[0].a_cnt = 1;
  std::strcpy(sd.sd_med.n_lst[0].a_nm[0], "n3");
  sd.sd_drives = &dd1;

  mdrpc_null_args null_args{&key};
  dgd("null-args", kNullArgs, xdr_mdrpc_null_args, null_args);
  // The same record type with a null key, so the corpus also has the encoding of an absent
  // optional pointer.
  mdrpc_null_args no_key{nullptr};
  dgd("null-args-nokey", kNullArgs, xdr_mdrpc_null_args, no_key);
  mdrpc_sp_args sp_args{&key, &set};
  dgd("sp-args", kSpArgs, xdr_mdrpc_sp_args, sp_args);
  char* hosts[] = {h2, h3};
  mdrpc_host_args host_args{&key, &set, {2, hosts}};
  dgd("host-args", kHostArgs, xdr_mdrpc_host_args, host_args);
  mdrpc_createset_args create{&key, &set, {}, {1766400000, 0}, 1};
  std::strcpy(create.nodes[0], "n1");
  std::strcpy(create.nodes[1], "n2");
  dgd("createset-args", kCreatesetArgs, xdr_mdrpc_createset_args, create);
  mdrpc_getset_args getset{setname, 1};
  dgd("getset-args", kGetsetArgs, xdr_mdrpc_getset_args, getset);
  mdrpc_setno_args setno{&key, 1};
  dgd("setno-args", kSetnoArgs, xdr_mdrpc_setno_args, setno);
  mdrpc_drives_args drives{&key, &set, &dd1, {1766400000, 0}, 3};
  dgd("drives-args", kDrivesArgs, xdr_mdrpc_drives_args, drives);
  mdrpc_devinfo_args devinfo{&key, &set, &drive};
  dgd("devinfo-args", kDevinfoArgs, xdr_mdrpc_devinfo_args, devinfo);
  mdrpc_drvused_args drvused{&key, &set, &drive};
  dgd("drvused-args", kDrvusedArgs, xdr_mdrpc_drvused_args, drvused);
  char* nodes[] = {host, h2};
  // The largest nesting of the arguments: sd carries the mediator list and, through sd_drives, the
  // chain of dd1 and dd2 with their drive.
  mdrpc_drv_sidenm_args sidenm{&key, h2, &set, &sd, {2, nodes}};
  dgd("drv-sidenm-args", kDrvSidenmArgs, xdr_mdrpc_drv_sidenm_args, sidenm);
  mhd_mhiargs_t mhi{1000, {6000, 6000, 30000}};
  mdrpc_stimeout_args stimeout{&key, &set, &mhi};
  dgd("stimeout-args", kStimeoutArgs, xdr_mdrpc_stimeout_args, stimeout);
  mdrpc_upd_dr_flags_args drflags{&key, &set, &dd1, DR_STATE_OK};
  dgd("upd-dr-flags-args", kUpdDrFlagsArgs, xdr_mdrpc_upd_dr_flags_args, drflags);
  mdrpc_upd_sr_flags_args srflags{&key, &set, SR_STATE_OK};
  dgd("upd-sr-flags-args", kUpdSrFlagsArgs, xdr_mdrpc_upd_sr_flags_args, srflags);
  mdrpc_updmeds_args meds{&key, &set, sd.sd_med};
  dgd("updmeds-args", kUpdmedsArgs, xdr_mdrpc_updmeds_args, meds);

  std::vector<md_error_t> errors = every_class();
  md_error_t ok = mdnullerror;
  dgd("error-none", kError, xdr_md_error_t, ok);
  // This and the result records below copy entry 10 member by member, so they share its strings.
  // The vector remains the owner and is cleared after the last seed.
  dgd("error-ds", kError, xdr_md_error_t, errors[10]);
  mdrpc_generic_res generic{errors[10]};
  dgd("generic-res", kGenericRes, xdr_mdrpc_generic_res, generic);
  mdrpc_bool_res boolean{1, mdnullerror};
  dgd("bool-res", kBoolRes, xdr_mdrpc_bool_res, boolean);
  mdrpc_hostname_res hostname{host, mdnullerror};
  dgd("hostname-res", kHostnameRes, xdr_mdrpc_hostname_res, hostname);

  // The records are chained twice, by pointer and by record number, and the two must agree:
  // sr_driverec is 11, the number of dr1; dr1 names 12 and points to dr2; dr2 ends the chain with
  // 0 and null.
  md_drive_record dr2{1, DR_STATE_OK, 12, {1766400000, 0}, 2, nullptr, 0, 1, 1034, 4};
  md_drive_record dr1{1, DR_STATE_OK, 11, {1766400000, 0}, 1, &dr2, 12, 2, 1034, 3};
  md_set_record sr{};
  sr.sr_revision = 2;
  sr.sr_flags = SR_STATE_OK;
  sr.sr_selfid = 10;
  sr.sr_setno = 1;
  std::strcpy(sr.sr_setname, "blue");
  sr.sr_ctime = {1766400000, 0};
  sr.sr_genid = 7;
  std::strcpy(sr.sr_nodes[0], "1");
  std::strcpy(sr.sr_nodes[1], "2");
  sr.sr_drivechain = &dr1;
  sr.sr_driverec = 11;
  sr.sr_mhiargs = mhi;
  sr.sr_med = sd.sd_med;
  mdrpc_getset_res getset_res{&sr, mdnullerror};
  dgd("getset-res", kGetsetRes, xdr_mdrpc_getset_res, getset_res);
  // A failed reply: no set record, but a filled error. The devname result further down pairs null
  // strings with an error in the same way.
  mdrpc_getset_res getset_none{nullptr, errors[10]};
  dgd("getset-res-error", kGetsetRes, xdr_mdrpc_getset_res, getset_none);
  mdrpc_devinfo_res devinfo_res{0x807, 1766400000, mdnullerror};
  dgd("devinfo-res", kDevinfoRes, xdr_mdrpc_devinfo_res, devinfo_res);
  mdrpc_gtimeout_res gtimeout{mdnullerror, &mhi};
  dgd("gtimeout-res", kGtimeoutRes, xdr_mdrpc_gtimeout_res, gtimeout);
  mdrpc_setlock_res setlock{&key, mdnullerror};
  dgd("setlock-res", kSetlockRes, xdr_mdrpc_setlock_res, setlock);
  mdrpc_devname_args devname{&key, &set, 0x807, bname7};
  dgd("devname-args", kDevnameArgs, xdr_mdrpc_devname_args, devname);
  char other7[] = "/dev/dsk/c4t2d0s7";
  mdrpc_devname_res devname_res{other7, dname, 0x807, mdnullerror};
  dgd("devname-res", kDevnameRes, xdr_mdrpc_devname_res, devname_res);
  mdrpc_devname_res devname_none{nullptr, nullptr, 0, errors[10]};
  dgd("devname-res-error", kDevnameRes, xdr_mdrpc_devname_res, devname_none);
  // Has to stay behind the last encoding, as several records above still point into entry 10.
  for (md_error_t& e : errors) mdclrerror(&e);
}

// ---- the library's files ----

std::string loc_line(const char* drv, unsigned long mnum, long blk) {
  // One replica per line, with tabs between the fields. The checksum is computed from the same
  // three values that are printed, so the line agrees with itself; changing a field in the text
  // alone would break that.
  return std::string(drv) + "\t" + std::to_string(mnum) + "\t" + std::to_string(blk) + "\t" +
         std::to_string(meta_db_loc_cksum(drv, mnum, blk)) + "\n";
}

void library_file_seeds() {
  const std::string header =
      "#metadevice database location file do not hand edit\n#driver\tminor_t\tdaddr_t\tchecksum\n";
  // Two replicas share minor 15: the one at 16 is followed directly by the one at 1050, which fits
  // a length of 1034 blocks (16 + 1034 = 1050), the length sample_set uses.
  std::string three = header + loc_line(DISKSIM_DRIVER, 15, 16) + loc_line(DISKSIM_DRIVER, 15, 1050) +
                      loc_line(DISKSIM_DRIVER, 23, 16);
  seed("loc_file", "three-replicas", sel(0) + three);
  seed("loc_file", "header-only", sel(0) + header);
  // The checksums are left at 0, the form that seal_location_lines fills in. Block 4294967312 is
  // 2^32 + 16, so cut to 32 bits it would look like 16, and the second line has a negative block.
  // One line uses blanks, the other tabs. Sealing leaves the header as it is, since its second and
  // third words are not numbers.
  seed("loc_file", "sealed", sel(1) + header + "simdisk 15 4294967312 0\nsimdisk\t23\t-1\t0\n");
  seed("system_file", "locations", sel(4) + three);
  seed("system_file", "locations-sealed", sel(12) + header + "simdisk 15 4294967312 0\nsimdisk\t23\t-1\t0\n");
  std::string many = header;
  // Forty lines, for minors 8 to 47, with one replica each at block 16.
  for (unsigned long m = 8; m < 8 + 40; ++m) many += loc_line(DISKSIM_DRIVER, m, 16);
  seed("system_file", "locations-many", sel(4) + many);
  // Both marked sections sit between ordinary settings, so there is text before, between the
  // markers and after. The boot list names the same three replicas as the location lines above:
  // 15:16, 15:1050 and 23:16. The leading std::string makes the first + a string concatenation.
  std::string system = std::string("* kernel settings\nset x=1\n") + MD_ROOT_BEGIN + "forceload: misc/md_stripe\n" +
                       "rootdev:/pseudo/md@0:0,10,blk\n" + MD_ROOT_END + MD_DB_BEGIN +
                       "set md:mddb_bootlist1=\"simdisk:15:16 simdisk:15:1050 simdisk:23:16\"\n" + MD_DB_END +
                       "set y=2\n";
  // The same text under selectors 0 to 3; the location seeds above use 4 and 12 for this target.
  for (int skip = 0; skip < 4; ++skip) seed("system_file", "system" + std::to_string(skip), sel(skip) + system);
}

// ---- the framework stand-in's state ----

void cluster_state_seeds() {
  // A state with its lists filled: three nodes, of which the third gets false where the others get
  // true, a service on nodes 1 and 2 with 1 as its primary, and a device id whose path differs
  // between nodes.
  kxsim::State st;
  st.exists = true;
  st.cluster = "demo cluster";
  for (int id = 1; id <= 3; ++id)
    st.nodes.push_back({id, "n" + std::to_string(id), id != 3, "clusternode" + std::to_string(id) + "-priv",
                        "172.16.4." + std::to_string(id)});
  kxsim::Service s;
  s.cls = "plx";
  s.name = "blue";
  s.nodes = {1, 2};
  s.ordered = true;
  // The range runs from 1024 to 2047 with both ends included, hence the - 1.
  s.devs = {{240, 1 << 10, (2 << 10) - 1}};
  // The percent sign and the blank in the values, like the blank in the cluster name, are
  // characters a text encoding has to carry through unchanged.
  s.props = {{"diskgroup", "blue"}, {"note", "100% shared"}};
  s.online = true;
  s.primary = 1;
  s.changes = 2;
  st.services.push_back(s);
  st.dids.push_back({"d1", {{1, "/dev/rdsk/c1t0d0"}, {2, "/dev/rdsk/c2t0d0"}}});
  seed("kx_state", "three-nodes", kxsim::encode_state(st));
  seed("kx_state", "empty", kxsim::encode_state(kxsim::State{}));
}

// ---- the driver stand-in's state and replica images ----

mddrv::mddb::SetDb sample_set() {
  // The set that the state seeds and the replica images share. Its strings contain blanks, a
  // percent sign and a tab on purpose, in a side's path and in the section entries.
  mddrv::mddb::SetDb db;
  db.setno = 0;
  db.setname = "";
  db.ctime[0] = 1766400000;
  db.loaded = true;
  db.gen = 3;
  mddrv::mddb::Replica r;
  r.drvnm = DISKSIM_DRIVER;
  r.mnum = 15;
  // The low bits hold 0x0f, which is the minor 15 given in mnum; change the two together.
  r.devt = 0x3c000f;
  r.blk = 16;
  r.nblks = 1034;
  r.flags = 0x1;
  r.path = "/dev/dsk/c1t1d0s7";
  r.slot = 1;
  r.sides = {{0, 15, DISKSIM_DRIVER, "/dev/dsk/c1t1d0s7"}, {1, 15, DISKSIM_DRIVER, "/dev/dsk/c2t1d0 s7"}};
  db.replicas = {r};
  db.sections["names"] = {"1 simdisk 15 c1t1d0s7", "key with % and\ttab"};
  db.memory["owner"] = {"n1"};
  return db;
}

void driver_seeds() {
  // Set 1 starts as a copy of set 0 and is turned into one in the middle of a commit: not loaded,
  // committing, and with its replicas also listed as pending. The map keys must match setno.
  mddrv::mddb::SetDb db = sample_set();
  mddrv::mddb::SetDb pending = db;
  pending.setno = 1;
  pending.setname = "blue";
  pending.loaded = false;
  pending.committing = true;
  pending.pending = pending.replicas;
  mddrv::mddb::Sets sets{{0, db}, {1, pending}};
  if (mddrv::mddb::save_sets(sets) != 0) mdfuzz::fail("cannot save the sample sets");
  // Read back before the next save_sets, so that this seed holds the state of the first save.
  seed("mddrv_state", "sets", sel(0) + mdfuzz::get_file(std::string(MDDRV_STATE_DIR) + "/mddb"));
  // Changes after the snapshot go to its journal: a set gone, one changed.
  sets.erase(1);
  // Inserting after the first entry needs a non-empty list. sample_set gives two, so the new one
  // lands between them and the change is neither an append nor a replacement.
  sets[0].sections["names"].insert(sets[0].sections["names"].begin() + 1, "2 simdisk 16 c1t2d0s7");
  sets[0].memory.clear();
  sets[0].gen = 4;
  if (mddrv::mddb::save_sets(sets) != 0) mdfuzz::fail("cannot save the changed sample sets");
  // Snapshot and journal travel in one seed with a zero byte between them. It is built by count
  // because "\0" as a C string would add nothing.
  seed("mddrv_state", "sets-journal",
       sel(3) + mdfuzz::get_file(std::string(MDDRV_STATE_DIR) + "/mddb") + std::string(1, '\0') +
           mdfuzz::get_file(std::string(MDDRV_STATE_DIR) + "/mddb.journal"));
  mddrv::Limits limits;
  limits.units = 256;
  if (mddrv::write_limits(limits) != 0) mdfuzz::fail("cannot write the sample limits");
  seed("mddrv_state", "limits", sel(1) + mdfuzz::get_file(std::string(MDDRV_STATE_DIR) + "/limits"));
  // This text is typed out here, not read back from a file that a writer made.
  seed("mddrv_state", "faults",
       sel(2) + "mddrv inject 1\n0x4d01 errno 5\n0x4d02 mde 6 7 15 0 1034\n0x4d00 version 2\n");

  // A replica area: one header block at 16 listing data blocks 17..24, and
  // an image in each of the two slots (the second the newer).
  const int32_t first = 16, ndata = 8;
  // 1 + 8 = 9 blocks: the header at index 0, then the data blocks. The zeros also fill what the
  // header does not cover.
  std::string area(static_cast<size_t>(1 + ndata) * DEV_BSIZE, '\0');
  mddb_mb_t mb;
  // Clears padding and unused extents as well, since the checksum runs over the whole struct and
  // stray stack bytes would make it differ from run to run.
  std::memset(&mb, 0, sizeof mb);
  mb.mb_magic = MDDB_MAGIC_MB;
  mb.mb_revision = MDDB_REV_MB;
  mb.mb_blkno = first;
  mb.mb_setno = 0;
  mb.mb_blkcnt = ndata;
  mb.mb_ext[0].first = first + 1;
  mb.mb_ext[0].count = ndata;
  // Comes after the other fields are set: a field changed later would no longer match the stored
  // checksum.
  crcfunc(0, &mb, &mb.mb_checksum, sizeof mb, nullptr, 0);
  std::memcpy(area.data(), &mb, sizeof mb);
  const char path[] = "/tmp/seed-area";
  // Sixteen zero blocks go in front so that block numbers are plain offsets into the file, with
  // block 16 at byte 16 * DEV_BSIZE. The seed drops them again and begins at the header.
  std::string slice(static_cast<size_t>(first) * DEV_BSIZE, '\0');
  mdfuzz::put_file(path, slice + area);
  mddrv::mddb::Replica r;
  r.path = path;
  std::vector<int32_t> blocks;
  // Yields 17 to 24, the same blocks that the header's single extent describes; the two have to
  // stay in step.
  for (int32_t b = 0; b < ndata; ++b) blocks.push_back(first + 1 + b);
  mddrv::mddb::SetDb older = db;
  older.sections.erase("names");
  // The older image lacks the "names" section, so the contents tell which slot was read. Slot 0
  // gets number 2 and slot 1 number 3.
  if (mddrv::mddb::write_image(r, 0, blocks, 0, 2, mddrv::mddb::encode_image(older)) != 0 ||
      mddrv::mddb::write_image(r, 0, blocks, 1, 3, mddrv::mddb::encode_image(db)) != 0)
    mdfuzz::fail("cannot write the sample images");
  seed("mddb_image", "area", sel(1) + mdfuzz::get_file(path).substr(slice.size()));
  seed("mddb_image", "image-text", sel(0) + mddrv::mddb::encode_image(db));
}

// ---- the disk stand-in's files ----

void disk_seeds() {
  dsk_vtoc vt{};
  std::snprintf(vt.v_text, sizeof vt.v_text, "SIMDISK cyl 1024 alt 2 hd 16 sec 64");
  vt.v_nparts = DSK_NPARTS;
  // Here the order is tag, flag, start, size, unlike the protocol's table above. Slices 0 and 7
  // split the 1048576 blocks at 1044480, while slice 2 spans them all and overlaps both.
  vt.v_part[0] = {2, 0, 0, 1024 * 1024 - 4096};
  vt.v_part[2] = {5, 1, 0, 1024 * 1024};
  vt.v_part[7] = {0, 0x200, 1024 * 1024 - 4096, 4096};
  for (int& ts : vt.v_timestamp) ts = 1766400000;
  dsk_geom g{1024, 16, 64, 7200, 1, 1};
  // An anonymous file lets the real label writer run without leaving a file behind; it is gone
  // once the descriptor closes.
  int fd = memfd_create("seed-label", MFD_CLOEXEC);
  if (fd < 0 || disksim::write_label_block(fd, vt, g) != 0) mdfuzz::fail("cannot write the sample label");
  char block[512];
  // pread takes its offset explicitly, so it does not matter where the writer left the file
  // position. A short read fails as well as an error.
  if (pread(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) mdfuzz::fail("cannot read the label");
  close(fd);
  seed("disks", "label", sel(0) + std::string(block, sizeof block));
  // The raw bytes of both structs, one after the other, so the seed fits only a reader built with
  // the same struct layout.
  seed("disks", "label-record",
       sel(3) + std::string(reinterpret_cast<const char*>(&vt), sizeof vt) + std::string(reinterpret_cast<const char*>(&g), sizeof g));
  // The selector packs slice and form: twice the slice for the raw record, one more for the label
  // block. Slice 2 gives 4 and 5, slice 7 gives 14 and 15.
  for (int slice : {0, 2, 7}) {
    seed("drive_label", "label-s" + std::to_string(slice), sel(2 * slice + 1) + std::string(block, sizeof block));
    seed("drive_label", "record-s" + std::to_string(slice),
         sel(2 * slice) + std::string(reinterpret_cast<const char*>(&vt), sizeof vt) +
             std::string(reinterpret_cast<const char*>(&g), sizeof g));
  }

  disksim::Disk d;
  d.id = 1;
  d.blocks = 1024 * 1024;
  d.geom = g;
  d.devid = "id1,sd@SIMDISK00000001";
  d.reserved_by = "n2";
  if (disksim::write_disk(d) != 0) mdfuzz::fail("cannot write the sample description");
  // The directory number has to be the d.id that write_disk was given.
  seed("disks", "description", sel(1) + mdfuzz::get_file(disksim::disk_dir(1) + "/info"));
  if (disksim::write_attachments("n1", {{1, "c1t0d0"}, {2, "c1t1d0"}, {3, "mc0t0d0"}}) != 0)
    mdfuzz::fail("cannot write the sample names");
  seed("disks", "names", sel(2) + mdfuzz::get_file(std::string(DISKSIM_DIR) + "/nodes/n1"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  // With a null buffer realpath allocates the result, which is freed once copied. It returns null
  // for a path that does not exist, and that must be caught before the assignment to a
  // std::string.
  char* dir = realpath(argv[1], nullptr);
  if (dir == nullptr) mdfuzz::fail("no such corpus directory");
  out_dir = dir;
  free(dir);
  // The node root keeps the writers' state files off the host; the corpus
  // directory is opened by its path, which the node's overlays leave alone
  // only outside /etc, /usr, /var and /tmp.
  mdfuzz::enter_private_node();
  // The seed functions do not depend on each other's results, but those that call the state
  // writers have to run after the private root is entered.
  error_seeds();
  set_daemon_seeds();
  library_file_seeds();
  cluster_state_seeds();
  driver_seeds();
  disk_seeds();
  return 0;
}
