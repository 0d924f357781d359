// Time per get-unit of the driver stand-in (both calls of MD_IOC_GET_UNIT,
// through mddrv_ioctl) while it holds N = 100 and N = 1,000 stripes in the
// local set. A request reads the unit it names, not the set's other units,
// so the time should not grow with N; the run ends with the ratio.
//
// Runs as root: it enters a simulated node root of its own, where it makes
// one disk per unit and the units on their first slices.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disksim_admin.h"
#include "mddrv_ctl.h"
#include <metadisk.h>
#include "noderoot.h"

namespace {

constexpr int kMaxUnits = 1000;
int admin_fd = -1;
int units_made = 0;

template <typename Block>
bool send(unsigned long cmd, Block& b) {
  return mddrv_ioctl(admin_fd, cmd, &b) == 0 && b.mde.errclass == MDEC_VOID && b.mde.info.void_error.errnum == 0;
}

// A one-component concatenation on slice 0 of a new disk.
bool make_unit(int u) {
  int id = 0;
  std::string drive = "c";
  drive.append(std::to_string(u / 100)).append("t").append(std::to_string(u % 100)).append("d0");
  disksim::DiskSpec spec;
  spec.bytes = 16 << 20;
  if (disksim::create_disk(spec, id) != 0 || disksim::attach(id, disksim::this_node(), drive) != 0) return false;
  std::string path = disksim::block_path(drive, 0);
  mdnm_params_t n;
  std::memset(&n, 0, sizeof n);
  std::strcpy(n.drvnm, DISKSIM_DRIVER);
  n.mnum = static_cast<uint32_t>(id) * DSK_NPARTS;
  n.devname = reinterpret_cast<uintptr_t>(path.c_str());
  n.devname_len = static_cast<uint32_t>(path.size() + 1);
  if (mddrv_ioctl(admin_fd, MD_IOC_ADD_NAME, &n) != 0 || n.mde.errclass != MDEC_VOID) return false;
  std::vector<uint8_t> rec(MD_STRIPE_REC_SIZE(1, 1), 0);
  uint8_t* p = rec.data();
  md_be32_put(p, MD_UN_TYPE_OFF, MD_TYPE_STRIPE);
  md_be32_put(p, MD_UN_SELF_ID_OFF, static_cast<uint32_t>(u));
  md_be32_put(p, MD_UN_SIZE_OFF, static_cast<uint32_t>(rec.size()));
  md_be32_put(p, MD_UN_TOTAL_BLOCKS_OFF, 1000);
  md_be32_put(p, MD_UN_ACTUAL_BLOCKS_OFF, 1000);
  md_be32_put(p, MD_STRIPE_HSP_ID_OFF, static_cast<uint32_t>(-1));
  md_be32_put(p, MD_STRIPE_NROWS_OFF, 1);
  md_be32_put(p, MD_STRIPE_COMP_OFFSET_OFF, MD_STRIPE_COMP_OFFSET(1));
  md_be32_put(p, MD_STRIPE_ROWS_OFF + MD_ROW_NCOMP_OFF, 1);
  md_be32_put(p, MD_STRIPE_ROWS_OFF + MD_ROW_BLOCKS_OFF, 1000);
  md_be32_put(p, MD_STRIPE_ROWS_OFF + MD_ROW_END_BLOCK_OFF, 1000);
  md_be32_put(p, MD_STRIPE_ROWS_OFF + MD_ROW_INTERLACE_OFF, 32);
  size_t c = MD_STRIPE_COMP_OFFSET(1);
  md_be32_put(p, c + MD_COMP_KEY_OFF, n.key);
  md_be32_put(p, c + MD_COMP_DEV_OFF, MD_MAKEDEV(MDSIM_DISK_MAJOR, n.mnum));
  md_be32_put(p, c + MD_COMP_STATE_OFF, CS_OKAY);
  md_i_create_unit_t cr;
  std::memset(&cr, 0, sizeof cr);
  std::strcpy(cr.md_driver.md_driver, MD_STRIPE);
  cr.mnum = static_cast<minor_t>(u);
  cr.mdp = reinterpret_cast<uintptr_t>(p);
  cr.size = static_cast<uint32_t>(rec.size());
  return send(MD_IOC_CREATE_UNIT, cr);
}

void BM_GetUnit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (; units_made < n; ++units_made)
    if (!make_unit(units_made)) {
      state.SkipWithError("cannot make the units");
      return;
    }
  std::vector<uint8_t> buf(4096);
  int i = 0;
  for (auto _ : state) {
    md_i_get_unit_t g;
    std::memset(&g, 0, sizeof g);
    std::strcpy(g.md_driver.md_driver, MD_STRIPE);
    g.mnum = static_cast<minor_t>(i++ % n);
    bool ok = send(MD_IOC_GET_UNIT, g);
    g.mdp = reinterpret_cast<uintptr_t>(buf.data());
    if (!ok || !send(MD_IOC_GET_UNIT, g)) {
      state.SkipWithError("get-unit refused");
      return;
    }
  }
  state.counters["per_get"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_GetUnit)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// Prints how much longer a get-unit takes among 1,000 units than among 100.
class GrowthReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("per_get");
      if (it != r.counters.end()) per_get_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double small = per_get_["BM_GetUnit/100/iterations:20000"], large = per_get_["BM_GetUnit/1000/iterations:20000"];
    if (small > 0 && large > 0)
      std::printf("get-unit: %.2f us at 100 units, %.2f us at 1,000 (x%.2f, goal at most x2)\n", small * 1e6,
                  large * 1e6, large / small);
  }

 private:
  std::map<std::string, double> per_get_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mdsim::NodeOptions opts;
  opts.syslog = false;
  if (mdsim::enter_node(opts) != 0) {
    std::fprintf(stderr, "bench_units_driver: cannot enter a node root (run as root)\n");
    return 1;
  }
  mddrv::Limits l;
  l.units = 1024;
  if (mddrv::write_limits(l) != 0 || (admin_fd = mddrv_open(ADMSPECIAL, O_RDWR)) < 0) {
    std::fprintf(stderr, "bench_units_driver: cannot set up the driver\n");
    return 1;
  }
  GrowthReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
