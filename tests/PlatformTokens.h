// The configuration values every platform that carries the driver defines,
// for test boards that are about something else.
#pragma once

#include <deque>

#include "platform/Protocols.h"
#include "sim/Board.h"
#include "tools/boardsim/Report.h"

namespace testing_support {

// The configuration values every platform that carries the driver defines,
// at the values of a board without those features: no flash map, board 0, no
// panel rotation. Added where the board gives
// none, so that a test board need only state what it is about; a test of the
// database's answer for an undefined token boots sim::Boot directly.
inline sim::Board WithPlatformTokens(sim::Board board) {
  auto define = [&](const EFI_GUID& space, uint64_t token, sim::PcdType type, size_t width) {
    for (const auto& p : board.pcds)
      if (GuidsEqual(&p.space, &space) && p.token == token) return;
    board.pcds.push_back({space, token, type, sim::Bytes(width, 0), width});
  };
  if (!board.flash_map.present) define(gPlatformTokenSpaceGuid, PcdTokenFlashDeviceMap, sim::PcdType::U64, 8);
  define(gPlatformTokenSpaceGuid, PcdTokenBoardId, sim::PcdType::U8, 1);
  define(gPlatformTokenSpaceGuid, PcdTokenPanelRotation, sim::PcdType::Bool, 1);
  // A board that describes no flash parts leaves the part search to the
  // driver's own fallback, the generic description it then reads; such a
  // board gets the lenient answers (and its reads are still listed).
  if (board.flash_parts.empty()) board.undefined_pcd = sim::UndefinedPcd::Lenient;
  return board;
}

// boardsim::RunBoard of a test board with the platform's tokens added.
inline boardsim::RunResult RunTestBoard(const sim::Board& board, const boardsim::RunOptions& options = {}) {
  static std::deque<sim::Board> boards;
  return boardsim::RunBoard(boards.emplace_back(WithPlatformTokens(board)), options);
}

}  // namespace testing_support
