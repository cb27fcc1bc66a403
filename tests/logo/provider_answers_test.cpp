// Logo-provider answers that lead the boot logo's picture loop astray: a
// provider that sends the loop back into class 0 after class 0 has run out
// must end the call instead of keeping it going.
#include "BootLogoRun.h"

using namespace boot_logo;
using logo_boards::TaggedBmp;

TEST(BootLogoProviderAnswers, BackIntoClassZeroAfterItRanOutEndsTheCall) {
  // The only picture is of class 1 and the provider reports class 0 with it:
  // without a stop the loop would ask for class 0 again, fail, move to class
  // 1 and be handed the same picture for ever.
  Board b = ScreenBoard({Pic(1, 0, TaggedBmp(1, 20, 10))});
  b.logo_provider.bad_class = 0;
  LogoRun r(b);
  EXPECT_EQ(r.Show(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r.ProviderLog(), (std::vector<std::string>{"GetImage", "GetImage"}));
  EXPECT_TRUE(r.Leaked().empty()) << r.LeakReport();
  EXPECT_TRUE(r.fatal.empty());
}
