// Boards of the boot-logo modules end to end: the example board, and a board
// inside SMM whose SMM variable protocol is installed by a step, so that the
// certificate check reads dbDefault only from then on.
#include <gtest/gtest.h>

#include "tests/PlatformTokens.h"
#include "sim/BoardFile.h"
#include "tools/boardsim/Report.h"

namespace {

const std::filesystem::path kSource(PSD_SOURCE_DIR);

const char* kSmmBoard = R"(
[firmware]
smm = "inside"

[smm_variable]
present = "later"

[hash]

[[variable]]
name = "dbDefault"
guid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
[[variable.signature_list]]
owner = "77FA9ABD-0359-4D32-BD60-28F4E78F784B"
signatures = ["default-certificate.der"]

[[steps]]
call = "HasDefaultCertificate"
label = "before"

[[steps]]
call = "InstallSmmVariable"

[[steps]]
call = "HasDefaultCertificate"
label = "after"

[[steps]]
call = "InstallSmmVariable"
label = "again"
)";

}  // namespace

TEST(LogoBoardRun, TheExampleBoardFindsTheCertificate) {
  const sim::Board board = sim::LoadBoardFile(kSource / "boards" / "certificate-check.toml");
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  EXPECT_EQ(r.driver_image, "diagnostics");
  const auto& steps = r.report.at("steps");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].at("result").at("answer"), true);
  EXPECT_TRUE(r.report.at("violations").empty());
}

TEST(LogoBoardRun, TheSmmVariableProtocolArrivesByAStep) {
  const sim::Board board = sim::LoadBoardText(kSmmBoard, "smm.toml", kSource / "tests" / "data");
  const boardsim::RunResult r = testing_support::RunTestBoard(board);
  const auto& steps = r.report.at("steps");
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].at("result").at("answer"), false) << "inside SMM nothing can be read before the protocol";
  EXPECT_EQ(steps[1].at("status"), "EFI_SUCCESS");
  EXPECT_EQ(steps[2].at("result").at("answer"), true) << "the driver's notification found it";
  EXPECT_EQ(steps[3].at("status"), "EFI_ALREADY_STARTED");
}
