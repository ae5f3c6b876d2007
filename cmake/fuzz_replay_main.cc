// Replays a fuzz target's committed corpus once, without a fuzzing engine: every file of the
// folder named on the command line goes through the target's LLVMFuzzerTestOneInput, so an
// input that once crashed the target keeps being run by the ordinary test suite.
//
//   <target>_replay CORPUS_DIR
//
// A missing or empty folder is a failure: a target whose corpus went astray replays nothing
// and would pass silently. A crash or abort of the target ends the run as it would under the
// engine; the name of the file being run is printed first, so the failing input is known.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::fprintf(stderr, "corpus folder missing: %s\n", dir.c_str());
    return 1;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (ec) {
    std::fprintf(stderr, "cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  if (files.empty()) {
    std::fprintf(stderr, "corpus folder is empty: %s\n", dir.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::fprintf(stderr, "replay %s (%zu bytes)\n", file.filename().c_str(), bytes.size());
    // A copy of exactly the file's size, so a read past the end is caught by the sanitizers
    // (one byte for an empty input: the engine never passes a null pointer either).
    std::vector<uint8_t> data(std::max<size_t>(bytes.size(), 1));
    std::copy(bytes.begin(), bytes.end(), data.begin());
    LLVMFuzzerTestOneInput(data.data(), bytes.size());
  }
  std::fprintf(stderr, "replayed %zu inputs from %s\n", files.size(), dir.c_str());
  return 0;
}
