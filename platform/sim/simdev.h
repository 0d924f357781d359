// Device numbers and fixed paths of the simulated platform devices.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Major number of the metadisk driver stand-in ("/dev/md/admin" and the
// metadevice special files). No Linux driver owns it, so the kernel refuses
// opens with ENXIO after its permission checks; the stand-in takes over there.
#define MDSIM_MD_MAJOR 85

// Major numbers of the simulated disk driver (character and block forms).
#define MDSIM_DISK_MAJOR 32

// Where a node keeps the private backing store of its root view.
#define MDSIM_NODE_RUN_DIR "/run/mdsim"
// Where the node's system-log receiver writes what arrives on /dev/log,
// one message per line.
#define MDSIM_SYSLOG_FILE "/run/mdsim/syslog.log"
// Directory shared by every node of one simulated cluster.
#define MDSIM_CLUSTER_DIR "/var/lib/mdsim/cluster"

#ifdef __cplusplus
}
#endif
