// Boards written inline in a test: loaded as if from "t.toml" in `base`
// (where relative asset paths resolve), or the one error line they raise.
#pragma once

#include <filesystem>
#include <string>

#include "sim/BoardFile.h"

namespace board_text {

inline sim::Board Load(const std::string& text, const std::filesystem::path& base = ".") {
  return sim::LoadBoardText(text, "t.toml", base);
}

// The error a text raises, or "" if it loads.
inline std::string ErrorOf(const std::string& text, const std::filesystem::path& base = ".") {
  try {
    Load(text, base);
  } catch (const sim::BoardError& e) {
    return e.what();
  }
  return "";
}

}  // namespace board_text
