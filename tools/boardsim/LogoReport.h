// The report's part for the logo modules: the provider's calls, the policy
// and its supplied bitmap, SetBootLogo calls and the BGRT, the badging-string
// protocol's calls, the badging-record consumer's records, the flash window.
#pragma once

#include <string>

#include "sim/Board.h"
#include "sim/Boot.h"
#include "tools/boardsim/Names.h"
#include "tools/boardsim/Steps.h"

namespace boardsim {

// The "logo_modules" section of report.json (null when the board has none of them).
Json LogoModulesJson(sim::Boot& boot, const sim::Board& board);
// Summary lines ("logo provider: 3 calls"), empty when there is nothing to say.
std::string LogoModulesSummary(const Json& section);

}  // namespace boardsim
