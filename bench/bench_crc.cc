// Throughput of crcfunc over 512-byte blocks with the checksum field
// skipped (as replica header blocks are summed), against a plain
// byte-at-a-time table walk and against the bare folding CRC over the same
// blocks, in the same run. Before timing, crcfunc and the table must agree
// bit for bit on random data with skipped regions; the run ends with the
// speed-up over the table and the share of the bare CRC's speed (medians).
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "meta_replicas.h"

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kBlocks = 2048;  // 1 MiB of blocks, cycled through

uint32_t table[256];

void build_table() {
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b << 24;
    for (int i = 0; i < 8; ++i) c = (c & 0x80000000U) ? (c << 1) ^ 0x04C11DB7U : c << 1;
    table[b] = c;
  }
}

// The simple form: one table step per byte, passing over the regions.
uint32_t table_crc(const unsigned char* data, size_t length, const unsigned char* skip,
                   const unsigned char* skip2, size_t skip2_length) {
  uint32_t crc = MD_CRC_INIT;
  size_t i = 0;
  while (i < length) {
    if (skip != nullptr && data + i == skip) {
      i += 4;
      continue;
    }
    if (skip2 != nullptr && skip2_length != 0 && data + i == skip2) {
      i += skip2_length;
      continue;
    }
    crc = table[(crc >> 24) ^ data[i]] ^ (crc << 8);
    ++i;
  }
  return crc;
}

std::vector<unsigned char>& blocks() {
  static std::vector<unsigned char> buf = [] {
    std::vector<unsigned char> b(kBlock * kBlocks);
    std::mt19937_64 rng(42);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    return b;
  }();
  return buf;
}

// Both forms over random lengths and regions; false on the first difference.
bool forms_agree() {
  std::mt19937 rng(1);
  std::vector<unsigned char> buf(70000);
  for (auto& x : buf) x = static_cast<unsigned char>(rng());
  for (int n = 0; n < 20000; ++n) {
    size_t len = rng() % (n < 10000 ? 1100 : buf.size() - 8);
    long s1 = static_cast<long>(rng() % (len + 2)) - 1;
    long s2 = static_cast<long>(rng() % (len + 2)) - 1;
    uint32_t l2 = rng() % 700;
    std::vector<unsigned char> copy(buf);
    unsigned char* p1 = s1 >= 0 ? copy.data() + s1 : nullptr;
    const unsigned char* p2 = s2 >= 0 ? copy.data() + s2 : nullptr;
    uint32_t want = table_crc(copy.data(), len, p1, p2, l2);
    uint32_t got = crcfunc(0, copy.data(), p1, static_cast<uint32_t>(len), p2, l2);
    if (want != got) {
      std::fprintf(stderr, "mismatch: length %zu skip %ld skip2 %ld+%u: %08x != %08x\n", len, s1, s2, l2, got, want);
      return false;
    }
  }
  return true;
}

void BM_crcfunc(benchmark::State& state) {
  auto& buf = blocks();
  size_t i = 0;
  for (auto _ : state) {
    unsigned char* blk = buf.data() + (i++ % kBlocks) * kBlock;
    benchmark::DoNotOptimize(crcfunc(0, blk, blk + 8, kBlock, nullptr, 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_crcfunc);

// The bare folding CRC over the same blocks, nothing skipped: the speed
// crcfunc is held to.
void BM_raw_isal(benchmark::State& state) {
  auto& buf = blocks();
  size_t i = 0;
  for (auto _ : state) {
    unsigned char* blk = buf.data() + (i++ % kBlocks) * kBlock;
    benchmark::DoNotOptimize(crc32_ieee(~MD_CRC_INIT, blk, kBlock));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_raw_isal);

void BM_byte_table(benchmark::State& state) {
  auto& buf = blocks();
  size_t i = 0;
  for (auto _ : state) {
    unsigned char* blk = buf.data() + (i++ % kBlocks) * kBlock;
    uint32_t c = table_crc(blk, kBlock, blk + 8, nullptr, 0);
    std::memcpy(blk + 8, &c, 4);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_byte_table);

// Keeps each benchmark's time per block for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  std::set<std::string> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median of each; otherwise the one run.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.function_name))
        ns[r.run_name.function_name] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        medians.insert(r.run_name.function_name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  build_table();
  if (!forms_agree()) return 1;
  std::printf("crcfunc and the byte table agree on 20000 random cases\n");
  // Medians of five runs unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", aggregates = "--benchmark_report_aggregates_only=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!given) {
    args.push_back(reps.data());
    args.push_back(aggregates.data());
  }
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto fast = reporter.ns.find("BM_crcfunc");
  auto slow = reporter.ns.find("BM_byte_table");
  auto raw = reporter.ns.find("BM_raw_isal");
  if (fast != reporter.ns.end() && slow != reporter.ns.end() && fast->second > 0)
    std::printf("crcfunc is %.1f times the byte table over 512-byte blocks\n", slow->second / fast->second);
  if (fast != reporter.ns.end() && raw != reporter.ns.end() && fast->second > 0)
    std::printf("crcfunc runs at %.2f of the bare folding CRC's speed\n", raw->second / fast->second);
  benchmark::Shutdown();
  return 0;
}
