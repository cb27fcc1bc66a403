// The board-file parser: the input is a board file's text. A file the parser
// refuses throws BoardError; anything else escaping it, or a crash, is a fault.
#include <string_view>

#include "sim/BoardFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    sim::Board board = sim::LoadBoardText(text, "fuzz.toml", "/nonexistent-board-folder");
    (void)board;
  } catch (const sim::BoardError&) {
  }
  return 0;
}
