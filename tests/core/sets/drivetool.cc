// drivetool: runs the drive preparation and checks on a node of a simulated
// cluster for the cluster tests, printing what they found.
//
//   drivetool sidenames SET DRIVE      every host's names of the drive's slice 7
//   drivetool check SET DRIVE HOST     the cross-host drive check against HOST
//   drivetool stamp DRIVE              the drive's device stamp on this node
//   drivetool label DRIVE              the drive's partitions as read from its label
//   drivetool devinfo SET DRIVE HOST   device number and stamp as HOST sees the drive
//   drivetool add SET DRIVE...         checks on every host, then partitions, names
//                                      and adds the drives on every host
//   drivetool names SET                the set's drives as this node names them
//   drivetool dbinfo SET DRIVE COUNT   replica count of a drive on every host
//   drivetool take SET DRIVE           this host reserves the drive for the set
//   drivetool records SET              every host's replica counts of the set's drives
//   drivetool attach SET SLICE COUNT   COUNT replicas of the set on the slice
//   drivetool detach SET SLICE [OPTIONS]  the set's replicas on the slice go
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_own.h"
#include "meta_sets.h"

namespace {

md_error_t e = mdnullerror;

int fail(const char* what) {
  mde_perror(&e, "%s", what);
  return 1;
}

std::vector<std::string> hosts_of(mdsetname_t* sp) {
  std::vector<std::string> hosts;
  md_set_desc* sd = metaget_setdesc(sp, &e);
  if (sd == nullptr) return hosts;
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (sd->sd_nodes[i][0] != '\0') hosts.emplace_back(sd->sd_nodes[i]);
  return hosts;
}

mddrivename_t* drive(mdsetname_t* sp, const char* name) {
  mdsetname_t* tsp = sp;
  return metadrivename(&tsp, name, &e);
}

void print_sides(const mddrivename_t* dnp) {
  for (const mdsidenames_t* sn = dnp->side_names; sn != nullptr; sn = sn->next)
    std::printf("side %u %s %s %u\n", sn->sideno, sn->cname, sn->dname, sn->mnum);
}

// Locks the set on every host, runs fn for each host, unlocks every host.
template <typename Fn>
int on_every_host(mdsetname_t* sp, const std::vector<std::string>& hosts, Fn fn) {
  int rc = 0;
  for (const auto& h : hosts)
    if (clnt_lock_set(h.c_str(), sp, &e) != 0) return fail("lock");
  for (const auto& h : hosts)
    if (rc == 0 && fn(h) != 0) rc = fail(h.c_str());
  md_error_t u = mdnullerror;
  for (const auto& h : hosts) (void)clnt_unlock_set(h.c_str(), cl_get_setkey(sp->setno, sp->setname), &u);
  mdclrerror(&u);
  cl_set_setkey(nullptr);
  return rc;
}

int add(mdsetname_t* sp, int argc, char** argv) {
  std::vector<std::string> hosts = hosts_of(sp);
  if (hosts.empty()) return fail("hosts");
  std::vector<mddrivename_t*> drives;
  for (int i = 0; i < argc; ++i) {
    mddrivename_t* dnp = drive(sp, argv[i]);
    if (dnp == nullptr) return fail(argv[i]);
    for (const auto& h : hosts)
      if (h != mynode() && checkdrive_onnode(sp, dnp, h.c_str(), &e) != 0) return fail(argv[i]);
    drives.push_back(dnp);
  }
  md_drive_desc* list = nullptr;
  md_drive_desc** tail = &list;
  for (mddrivename_t* dnp : drives) {
    if (partitiondrive(sp, dnp, &e) != 0 || meta_make_sidenmlist(sp, dnp, &e) != 0) return fail(dnp->cname);
    auto* dd = static_cast<md_drive_desc*>(Zalloc(sizeof(md_drive_desc)));
    dd->dd_drive = dnp;
    dd->dd_flags = DR_STATE_OK;
    *tail = dd;
    tail = &dd->dd_next;
  }
  md_set_desc* sd = metaget_setdesc(sp, &e);
  if (sd == nullptr) return fail("set");
  int rc = on_every_host(sp, hosts, [&](const std::string& h) {
    return clnt_adddrvs(h.c_str(), sp, list, sd->sd_ctime, sd->sd_genid, &e);
  });
  while (list != nullptr) {
    md_drive_desc* next = list->dd_next;
    Free(list);
    list = next;
  }
  return rc;
}

int names(mdsetname_t* sp) {
  md_drive_desc* dd = metaget_drivedesc(sp, 0, &e);
  if (dd == nullptr && !mdisok(&e)) return fail("drives");
  for (md_drive_desc* p = dd; p != nullptr; p = p->dd_next) {
    std::printf("drive %s\n", p->dd_drive->cname);
    print_sides(p->dd_drive);
  }
  return 0;
}

int dbinfo(mdsetname_t* sp, const char* name, int count) {
  mddrivename_t* dnp = drive(sp, name);
  if (dnp == nullptr) return fail(name);
  md_drive_desc dd;
  std::memset(&dd, 0, sizeof dd);
  dd.dd_drive = dnp;
  dd.dd_dbcnt = count;
  dd.dd_dbsize = 1034;
  std::vector<std::string> hosts = hosts_of(sp);
  int rc = on_every_host(sp, hosts, [&](const std::string& h) { return clnt_upd_dr_dbinfo(h.c_str(), sp, &dd, &e); });
  if (rc != 0) return rc;
  for (const auto& h : hosts) {
    md_set_record* sr = nullptr;
    if (clnt_getset(h.c_str(), sp->setname, 0, &sr, &e) != 0) return fail(h.c_str());
    for (md_drive_record* dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next)
      std::printf("%s dbcnt %d\n", h.c_str(), dr->dr_dbcnt);
    free_sr(sr);
  }
  return 0;
}

int records(mdsetname_t* sp) {
  for (const auto& h : hosts_of(sp)) {
    md_set_record* sr = nullptr;
    if (clnt_getset(h.c_str(), sp->setname, 0, &sr, &e) != 0) return fail(h.c_str());
    for (md_drive_record* dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next)
      std::printf("%s dbcnt %d dbsize %d\n", h.c_str(), dr->dr_dbcnt, dr->dr_dbsize);
    free_sr(sr);
  }
  return 0;
}

int replicas(mdsetname_t* sp, const std::string& verb, const char* slice, int number) {
  mdsetname_t* tsp = sp;
  mdname_t* np = metaname(&tsp, slice, &e);
  if (np == nullptr) return fail(slice);
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, np);
  int rc;
  if (verb == "attach") {
    md_set_desc* sd = metaget_setdesc(sp, &e);
    rc = sd == nullptr ? -1 : meta_db_attach(sp, nlp, 0, sd, number, 1034, nullptr, &e);
  } else {
    rc = meta_db_detach(sp, nlp, number, nullptr, &e);
  }
  metafreenamelist(nlp);
  if (rc != 0) return fail(slice);
  // A set without replicas has no database to list.
  if (verb != "attach") return 0;
  md_replicalist_t* rl = nullptr;
  int count = metareplicalist(sp, MDDB_LIST_NOCHK, &rl, &e);
  if (count < 0) return fail("list");
  std::printf("replicas %d\n", count);
  metafreereplicalist(rl);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: drivetool sidenames|check|stamp|devinfo|add|names|dbinfo ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (md_init(argc, argv, 0, 0, 1, &e) != 0) return fail("init");
  if (argc < 3) return usage();
  std::string verb = argv[1];
  if (verb == "stamp") {
    mdsetname_t* lsp = metasetname("", &e);
    mddrivename_t* dnp = lsp != nullptr ? drive(lsp, argv[2]) : nullptr;
    int32_t stamp = 0;
    if (dnp == nullptr || getdevstamp(dnp, &stamp, &e) != 0) return fail(argv[2]);
    std::printf("%d\n", stamp);
    return 0;
  }
  if (verb == "label") {
    mdsetname_t* lsp = metasetname("", &e);
    mddrivename_t* dnp = lsp != nullptr ? drive(lsp, argv[2]) : nullptr;
    mdname_t* np = dnp != nullptr ? metaslicename(dnp, 0, &e) : nullptr;
    mdvtoc_t* vt = np != nullptr ? metagetvtoc(np, 1, nullptr, &e) : nullptr;
    if (vt == nullptr) return fail(argv[2]);
    for (uint32_t i = 0; i < vt->nparts; ++i)
      std::printf("slice %u start %d size %d tag %u flag %u\n", i, vt->parts[i].start, vt->parts[i].size,
                  vt->parts[i].tag, vt->parts[i].flag);
    return 0;
  }
  mdsetname_t* sp = metasetname(argv[2], &e);
  if (sp == nullptr) return fail(argv[2]);
  int rc;
  if (verb == "sidenames" && argc == 4) {
    mddrivename_t* dnp = drive(sp, argv[3]);
    if (dnp == nullptr || meta_make_sidenmlist(sp, dnp, &e) != 0) return fail(argv[3]);
    print_sides(dnp);
    rc = 0;
  } else if (verb == "check" && argc == 5) {
    mddrivename_t* dnp = drive(sp, argv[3]);
    if (dnp == nullptr || checkdrive_onnode(sp, dnp, argv[4], &e) != 0) return fail(argv[3]);
    int32_t stamp = 0;
    if (getdevstamp(dnp, &stamp, &e) != 0) return fail(argv[3]);
    std::printf("same on %s, stamp %d\n", argv[4], stamp);
    rc = 0;
  } else if (verb == "devinfo" && argc == 5) {
    mddrivename_t* dnp = drive(sp, argv[3]);
    dev_md_t dev = 0;
    int32_t stamp = 0;
    if (dnp == nullptr || metaslicename(dnp, 0, &e) == nullptr ||
        clnt_devinfo(argv[4], sp, dnp, &dev, &stamp, &e) != 0)
      return fail(argv[3]);
    std::printf("dev %u stamp %d\n", dev, stamp);
    rc = 0;
  } else if (verb == "add" && argc >= 4) {
    rc = add(sp, argc - 3, argv + 3);
  } else if (verb == "names" && argc == 3) {
    rc = names(sp);
  } else if (verb == "take" && argc == 4) {
    mddrivename_t* dnp = drive(sp, argv[3]);
    md_drive_desc dd;
    std::memset(&dd, 0, sizeof dd);
    dd.dd_drive = dnp;
    mhd_mhiargs_t mhiargs = MD_DEF_MHIARGS;
    if (dnp == nullptr || tk_own_bydd(sp, &dd, &mhiargs, 0, &e) != 0) return fail(argv[3]);
    rc = 0;
  } else if (verb == "records" && argc == 3) {
    rc = records(sp);
  } else if ((verb == "attach" && argc == 5) || (verb == "detach" && (argc == 4 || argc == 5))) {
    rc = replicas(sp, verb, argv[3], argc == 5 ? std::atoi(argv[4]) : 0);
  } else if (verb == "dbinfo" && argc == 5) {
    rc = dbinfo(sp, argv[3], std::atoi(argv[4]));
  } else {
    rc = usage();
  }
  md_exit(nullptr, rc);
}
