// Replays the fuzz targets over their seeds and kept failures in the ordinary test build, where
// they run under the same sanitizers as the rest of the suite without the libFuzzer driver.
//   fuzz_replay <target> <file or folder>...
// Each file is one input; a folder stands for its files. A failing input aborts (the target's
// own checks) or is reported by the sanitizers, naming the file first.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define VORAMO_FUZZ_TARGET(name) extern "C" int fuzz_target_##name(const uint8_t*, size_t);
#define VORAMO_FUZZ_INIT(name) extern "C" int fuzz_init_##name(int*, char***);
#include "fuzz_targets.inc"
#undef VORAMO_FUZZ_TARGET
#undef VORAMO_FUZZ_INIT

namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
  int (*init)(int*, char***);
};

const std::vector<Target>& targets() {
  static const std::vector<Target> all = [] {
    std::vector<Target> t;
#define VORAMO_FUZZ_TARGET(name) t.push_back({#name, &fuzz_target_##name, nullptr});
#define VORAMO_FUZZ_INIT(target) \
  for (auto& x : t)              \
    if (std::strcmp(x.name, #target) == 0) x.init = &fuzz_init_##target;
#include "fuzz_targets.inc"
#undef VORAMO_FUZZ_TARGET
#undef VORAMO_FUZZ_INIT
    return t;
  }();
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <file or folder>...\n");
    return 2;
  }
  const Target* target = nullptr;
  for (const auto& t : targets())
    if (std::strcmp(t.name, argv[1]) == 0) target = &t;
  if (!target) {
    std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
    return 2;
  }
  if (target->init) target->init(&argc, &argv);
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (std::filesystem::exists(p, ec)) {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", f.c_str());
    target->run(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::printf("fuzz_replay %s: %zu inputs\n", target->name, files.size());
  return 0;
}
