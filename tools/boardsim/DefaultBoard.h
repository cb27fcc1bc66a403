// The default board, built into boardsim: it runs when no board file is given.
#pragma once

#include <string_view>

#include "sim/Board.h"

namespace boardsim {

std::string_view DefaultBoardText();
const char* DefaultBoardName();  // file name of the board it was made from
const char* DefaultBoardDir();   // folder its asset paths are relative to

// The default board, loaded (its assets are read from DefaultBoardDir()).
sim::Board LoadDefaultBoard();

}  // namespace boardsim
