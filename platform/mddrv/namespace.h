// The stand-in driver's device-name space (MD_IOC_ADD_NAME, MD_IOC_GET_NAME,
// MD_IOC_REMOVE_NAME, MD_IOC_NEXT_KEY), the module look-up of a unit
// (MD_IOC_GET_MODULE), and the node's metadevice special files.
//
// Each entry of the name space says, for one set and one side (a host of
// the set), how that host names a device: driver name, major and minor
// number, device path. The driver assigns a key when the first side's entry
// is added; the other sides' entries reuse it. Each set's entries are a
// section of the set's database (setdata.h): on its replicas once it has
// some, node-local state before. A change while the set's database is stale
// is answered with MDE_DB_STALE, one that would not fit its replicas with
// MDE_DB_FULL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mddb_model.h"
#include "requests.h"

namespace mddrv {

// Handlers of the name-space requests and of MD_IOC_GET_MODULE; same
// contract as dispatch_request.
int name_request(const Request& r, void* data);
int get_module(void* data);

// One name-space entry, for tests and listings.
struct NameEntry {
  uint32_t setno = 0;
  uint32_t side = 0;
  uint32_t key = 0;
  std::string drvnm;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string devname;
};
// Every entry, ordered by set, key and side. 0 or errno.
int read_names(std::vector<NameEntry>& out);

// Most entries one set's name space holds; one more is refused as full.
constexpr size_t kMaxNamesPerSet = 8192;

// The module that answers MD_IOC_GET_MODULE for a unit ("md_mirror"); an
// empty module forgets the unit. Stands in for the units the driver holds
// until units are created through the driver: like them, a set's units are
// a section of the set's database (on its replicas once it has some), and
// the unit's special files come and go with it. 0 or errno.
int set_unit_module(uint32_t mnum, const std::string& module);
// Whether a set's names section (setdata.h) holds an entry with this key.
bool names_have_key(const std::vector<std::string>& names_section, uint32_t key);
// The device number of the first entry with this key. False when none.
bool key_device(const std::vector<std::string>& names_section, uint32_t key, uint32_t& dev);
extern const char kNamesSection[];
// The unit numbers of a set's units section, among the set's sections.
std::vector<uint32_t> unit_numbers(const mddb::Sections& sections);

// The directories that hold a set's metadevice special files on this node
// ("<dir>/dsk/d<n>" block, "<dir>/rdsk/d<n>" character): the local set's is
// "/dev/md". A shared set's are "<part>/<setno>" in this node's part of the
// cluster's global device namespace,
// "/global/.devices/node@<id>/dev/md/shared", which device binding links
// "/dev/md/shared" to, when the node is a cluster node; elsewhere
// "/dev/md/shared/<setno>". None for a set number beyond every limit.
std::vector<std::string> set_device_dirs(uint32_t setno);
// Makes the set's device tree with the files of these units, as the set
// comes to this node (created, taken, read in from its replicas). 0 or errno.
int make_set_device_files(uint32_t setno, const std::vector<uint32_t>& units);
// The files of one unit, made or removed as the unit comes or goes. 0 or errno.
int make_unit_device_files(uint32_t setno, uint32_t unit);
int remove_unit_device_files(uint32_t setno, uint32_t unit);

// Makes this node's metadevice special files for every unit the driver can
// hold: "/dev/md/dsk/d<n>" and "/dev/md/rdsk/d<n>" for the local set, and
// "/dev/md/shared/<setno>/dsk/d<n>" and ".../rdsk/d<n>" for the other sets.
// 0 or errno.
int make_md_device_files();
// Names a set's device tree: "/dev/md/<setname>" links to "shared/<setno>".
int link_set_device_files(const std::string& setname, uint32_t setno);

}  // namespace mddrv
