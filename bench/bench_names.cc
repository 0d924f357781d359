// Time per name of metaname over N distinct slices and over N metadevices,
// for N = 1,000 and 10,000, starting each round from empty name caches. The
// caches keep creation order but are indexed, so the time per name should
// not grow with N; the run ends with the ratio of the two sizes.
//
// Runs as root: it enters a simulated node root of its own, where it makes
// the disks and the metadevice special files it names.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "disksim_admin.h"
#include "mddrv_ctl.h"
#include "meta_base.h"
#include "namespace.h"
#include "noderoot.h"

namespace {

constexpr int kMaxNames = 10000;
constexpr unsigned long kUnitsPerSet = 5000;

std::vector<std::string> slice_names;  // c<n>t<m>d0s<k>, 8 per disk
std::vector<std::string> meta_names;   // d<n> and blue/d<n> in turn

bool prepare() {
  mddrv::Limits l;
  l.units = kUnitsPerSet;
  l.sets = 2;
  if (mddrv::write_limits(l) != 0 || mddrv::make_md_device_files() != 0 ||
      mddrv::link_set_device_files("blue", 1) != 0)
    return false;
  metafakesetname(1, "blue");
  disksim::DiskSpec spec;
  spec.bytes = 16 << 20;
  for (int d = 0; d < kMaxNames / 8; ++d) {
    int id = 0;
    std::string drive = "c";
    drive.append(std::to_string(d / 100)).append("t").append(std::to_string(d % 100)).append("d0");
    if (disksim::create_disk(spec, id) != 0 || disksim::attach(id, disksim::this_node(), drive) != 0) return false;
    for (int s = 0; s < 8; ++s) slice_names.push_back(drive + "s" + std::to_string(s));
  }
  // Both sizes name the same mix of local and shared-set metadevices.
  for (int i = 0; i < kMaxNames; ++i) meta_names.push_back((i % 2 ? "blue/d" : "d") + std::to_string(i / 2));
  return true;
}

double user_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
}

void name_all(benchmark::State& state, const std::vector<std::string>& names) {
  const int n = static_cast<int>(state.range(0));
  md_error_t e = mdnullerror;
  double user = 0;
  for (auto _ : state) {
    state.PauseTiming();
    metaflushnames(0);
    metafakesetname(1, "blue");
    double user_start = user_seconds();
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      mdsetname_t* sp = nullptr;
      if (metaname(&sp, names[static_cast<size_t>(i)].c_str(), &e) == nullptr) {
        state.SkipWithError(mde_sperror(&e, "%s", names[static_cast<size_t>(i)].c_str()));
        return;
      }
    }
    state.PauseTiming();
    user += user_seconds() - user_start;
    state.ResumeTiming();
  }
  // The library's own share of the time, without the system calls.
  state.counters["user_per_name"] = benchmark::Counter(user / static_cast<double>(n) / static_cast<double>(state.iterations()));
  state.counters["per_name"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_NameSlices(benchmark::State& state) { name_all(state, slice_names); }
void BM_NameMetadevices(benchmark::State& state) { name_all(state, meta_names); }

BENCHMARK(BM_NameSlices)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_NameMetadevices)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Prints how much longer a name takes among 10,000 than among 1,000.
class GrowthReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("per_name");
      if (it != r.counters.end()) per_name_[r.benchmark_name()] = it->second.value;
      auto u = r.counters.find("user_per_name");
      if (u != r.counters.end()) user_per_name_[r.benchmark_name()] = u->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* b : {"BM_NameSlices", "BM_NameMetadevices"}) {
      double small = per_name_[std::string(b) + "/1000/iterations:10"];
      double large = per_name_[std::string(b) + "/10000/iterations:10"];
      double usmall = user_per_name_[std::string(b) + "/1000/iterations:10"];
      double ularge = user_per_name_[std::string(b) + "/10000/iterations:10"];
      if (small > 0 && large > 0)
        std::printf("%s: %.2f us per name at 1,000, %.2f us at 10,000 (x%.2f); in the library itself %.2f us and "
                    "%.2f us\n",
                    b, small * 1e6, large * 1e6, large / small, usmall * 1e6, ularge * 1e6);
    }
  }

 private:
  std::map<std::string, double> per_name_;
  std::map<std::string, double> user_per_name_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mdsim::NodeOptions opts;
  opts.syslog = false;
  if (mdsim::enter_node(opts) != 0) {
    std::fprintf(stderr, "bench_names: cannot enter a node root (run as root)\n");
    return 1;
  }
  if (!prepare()) {
    std::fprintf(stderr, "bench_names: cannot make the disks and metadevice files\n");
    return 1;
  }
  GrowthReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
