// SetConsoleModeForDisplay through slot 2 of the installed services
// protocol, as another module calls it: the console-mode notification on
// every path, the text mode chosen for the preferred resolution, its
// fallbacks, and the console calls around it.
#include <string>
#include <vector>

#include "tests/display/ConsoleModeBoards.h"

using namespace sim;
using testing_support::Policy;
using testing_support::PolicyBoard;

// ------------------------------------------------------------------ the notification
TEST(SetConsoleModeForDisplay, WithoutGraphicsOrUgaItIsUnsupportedAndStillSignals) {
  PolicyBoard pb;
  pb.modes.clear();
  Policy p(pb);
  ASSERT_NE(p.services, nullptr);
  const size_t live = p.fw().pool().Live().size();
  for (uint64_t call = 1; call <= 2; ++call) {
    EXPECT_EQ(p.SetConsoleMode(), EFI_UNSUPPORTED);
    EXPECT_EQ(p.listener().fired(), call);
    EXPECT_EQ(p.listener().HandlesNow(), 1u);
  }
  EXPECT_EQ(p.SetupReads(), 0u) << "the preferred resolutions are not asked for";
  EXPECT_FALSE(p.State().PolicyDone);
  EXPECT_EQ(p.fw().pool().Live().size(), live);
}

// Each call takes every earlier installation away, other modules' included,
// and installs one anew: each registration hears each call once.
TEST(SetConsoleModeForDisplay, EveryCallLeavesExactlyOneNotifyHandle) {
  Policy p;
  HandleDb& db = p.fw().handles();
  for (int i = 0; i < 2; ++i) {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(db.Install(&h, &gConsoleModeNotifyProtocolGuid, nullptr), EFI_SUCCESS);
  }
  ASSERT_EQ(p.listener().HandlesNow(), 2u);
  const uint64_t heard = p.listener().fired();
  const size_t live = p.fw().pool().Live().size();
  for (uint64_t call = 1; call <= 3; ++call) {
    p.SetConsoleMode();
    EXPECT_EQ(p.listener().HandlesNow(), 1u) << "call " << call;
    EXPECT_EQ(p.listener().fired(), heard + call) << "call " << call;
    EXPECT_EQ(p.listener().installations_seen(), 2 + call) << "call " << call;
  }
  EXPECT_EQ(p.fw().pool().Live().size(), live) << "the handle buffers are freed";
}
