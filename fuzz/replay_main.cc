// Runs a fuzz target over every file of the folders (or files) given, as
// libFuzzer does with a corpus, without libFuzzer: a seed that crashes or
// trips a sanitizer fails the run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 0, failed = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (!std::filesystem::is_directory(arg)) {
      failed += run_file(arg);
      ++files;
      continue;
    }
    for (const auto& e : std::filesystem::directory_iterator(arg)) {
      if (!e.is_regular_file()) continue;
      failed += run_file(e.path());
      ++files;
    }
  }
  std::printf("replay: %d inputs\n", files);
  return files == 0 || failed != 0 ? 1 : 0;
}
