// Runs a fuzz target over files and folders of inputs (seeds, past crashes) as an ordinary
// program, so CTest replays them without libFuzzer. With no argument it runs the empty input.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {
void RunFile(const std::filesystem::path& P) {
  std::ifstream f(P, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
  LLVMFuzzerTestOneInput(data.data(), data.size());
}
}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) {
          RunFile(e.path());
          ++count;
        }
    } else {
      RunFile(p);
      ++count;
    }
  }
  if (argc == 1) {
    LLVMFuzzerTestOneInput(nullptr, 0);
    ++count;
  }
  std::printf("%zu passed, 0 failed\n", count);
  return 0;
}
