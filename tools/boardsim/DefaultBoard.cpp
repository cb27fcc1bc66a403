/*
 * Hands the built-in board text to the board loader, with a "(built in)" label and the folder for
 * its assets.
 */
#include "tools/boardsim/DefaultBoard.h"

#include <string>

#include "sim/BoardFile.h"

namespace boardsim {

sim::Board LoadDefaultBoard() {
  return sim::LoadBoardText(DefaultBoardText(), std::string("boards/") + DefaultBoardName() + " (built in)",
                            DefaultBoardDir());
}

}  // namespace boardsim
