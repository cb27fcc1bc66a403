# Turns a board file into a C++ source holding its text, so that boardsim
# carries its default board. Run as: cmake -DINPUT=... -DOUTPUT=... -DBOARD_DIR=... -P EmbedBoard.cmake
file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
"// Generated from ${name} by EmbedBoard.cmake; do not edit.
#include \"tools/boardsim/DefaultBoard.h\"

namespace boardsim {
namespace {
const char kText[] = {
${bytes}0x00};
}  // namespace

std::string_view DefaultBoardText() { return std::string_view(kText, sizeof kText - 1); }
const char* DefaultBoardName() { return \"${name}\"; }
const char* DefaultBoardDir() { return \"${BOARD_DIR}\"; }

}  // namespace boardsim
")
