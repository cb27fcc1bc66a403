// A test suite over one board run once: the board, its run result and the
// report, shared by the suite's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/PlatformTokens.h"
#include "sim/Board.h"
#include "tools/boardsim/Report.h"

// Suite is the deriving fixture, so each suite keeps its own run.
template <typename Suite>
class RanBoard : public ::testing::Test {
 protected:
  static void Run(const sim::Board& board, const boardsim::RunOptions& options = {}) {
    board_ = std::make_unique<sim::Board>(board);
    result_ = std::make_unique<boardsim::RunResult>(testing_support::RunTestBoard(*board_, options));
  }
  static void TearDownTestSuite() {
    result_.reset();
    board_.reset();
  }
  static const sim::Board& board() { return *board_; }
  static const boardsim::RunResult& result() { return *result_; }
  static const boardsim::Json& report() { return result_->report; }

 private:
  inline static std::unique_ptr<sim::Board> board_;
  inline static std::unique_ptr<boardsim::RunResult> result_;
};
