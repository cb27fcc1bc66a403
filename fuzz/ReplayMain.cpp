// Main of a fuzz target built without a fuzzing engine: runs the target once
// over every file named on the command line, or every file of a named folder,
// so the seed corpus and the kept regression inputs are replayed as a test.
// Each "--require CALL=STATUS" names an outcome at least one input must have
// had (see fuzz::NoteOutcome); a replay without it fails.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// The harness's count of the statuses the calls under test answered (the
// board-file target has no harness).
extern "C" __attribute__((weak)) const char* PsdFuzzOutcomes();

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  std::vector<std::string> required;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--require" && i + 1 < argc) {
      std::string want = argv[++i];
      const size_t eq = want.find('=');
      if (eq != std::string::npos) want[eq] = ' ';
      required.push_back("outcome " + want + " ");
      continue;
    }
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s FILE-OR-FOLDER...\n", argv[0]);
    return 2;
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 2;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An owned copy of the exact length, so a read past the end shows.
    std::vector<uint8_t> input(bytes);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%zu inputs ran\n", files.size());
  const std::string outcomes = PsdFuzzOutcomes != nullptr ? PsdFuzzOutcomes() : "";
  std::fputs(outcomes.c_str(), stdout);
  int missing = 0;
  for (const std::string& want : required) {
    if (outcomes.compare(0, want.size(), want) != 0 && outcomes.find("\n" + want) == std::string::npos) {
      std::fprintf(stderr, "no input had the outcome \"%s\"\n", want.substr(8, want.size() - 9).c_str());
      ++missing;
    }
  }
  return missing == 0 ? 0 : 1;
}
