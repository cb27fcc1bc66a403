// Board files: every mistake is named by its key in one line, good files fill
// the Board as written, and GUIDs and status names read back as they print.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "BoardText.h"
#include "platform/Guids.h"
#include "core/PlatformServices.h"
#include "platform/FlashMap.h"
#include "platform/HookRegistry.h"
#include "platform/Protocols.h"
#include "sim/BoardFile.h"

namespace {

// Feeds small TOML texts to the board loader and checks either the Board that comes out or the
// single error line it raises. Mistakes are rows of kBadCases, run one by one through BadBoard;
// good texts are loaded and compared field by field. BoardOnDisk covers what depends on real
// files, and the Guid and Status suites call the parsers and formatters directly. The tests keep
// no state between them, so their order does not matter. kSpace is the text of
// gPlatformTokenSpaceGuid, which PcdValueKinds checks.
constexpr const char* kSpace = "C51F1883-DF00-4F6A-08A0-369F6098FDAF";

using board_text::ErrorOf;
using board_text::Load;

// Builds one whole [[pcd]] table around the given value lines. An empty value leaves an entry
// without a value, and several lines may be passed, as in "bytes = [1]\nmax_size = 16". The token
// is fixed, so two results joined together define the same token twice, which one bad case relies
// on. PcdValueKinds expects this token to equal PcdTokenBoardTable, so the two must change
// together.
std::string Pcd(const std::string& value) {
  return std::string("[[pcd]]\nspace = \"") + kSpace + "\"\ntoken = 0x20000021\n" + value + "\n";
}

// ------------------------------------------------------------------ bad boards
struct BadCase {
  // Doubles as the test's name once its punctuation and spaces are replaced, so it must stay
  // distinct from the other rows after that.
  const char* what;
  std::string text;
  // Written as the loader prints it, with indexes from 0: a mistake in the third [[pcd]] is under
  // "pcd[2]". A fault of the entry as a whole, such as a missing value, is named by "pcd[0]"
  // alone.
  std::string key;     // the key the message must name
  std::string detail;  // a piece of the reason
  // Rows that leave this out accept further text around detail, such as a list of the expected
  // names. Set it where extra words would themselves be a mistake, for instance where a typo must
  // not also be reported as a missing key.
  bool whole = false;  // the reason is the whole rest of the line
};

// GoogleTest finds this by argument-dependent lookup, so it has to share BadCase's namespace.
// Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

// Empty on purpose: TEST_P needs a fixture type, and the row is the whole input.
class BadBoard : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadBoard, NamesTheKeyInOneLine) {
  const BadCase& c = GetParam();
  // ErrorOf catches BoardError alone. Another exception type escapes from here and fails the row,
  // which is wanted, since the loader promises BoardError for bad boards.
  std::string e = ErrorOf(c.text);
  // An empty string means the text loaded, and the comparisons below would then only add noise, so
  // the test stops here.
  ASSERT_FALSE(e.empty()) << "loaded without error";
  // rfind with position 0 tests for a prefix. The ": " after the key matters: an expected "pcd[0]"
  // does not match a message about "pcd[0].token". The name t.toml is the one board_text::Load
  // passes in.
  EXPECT_EQ(e.rfind("t.toml: " + c.key + ": ", 0), 0u) << e;
  EXPECT_NE(e.find(c.detail), std::string::npos) << e;
  // Compares the full line, so text added before or after the reason fails the row.
  if (c.whole) EXPECT_EQ(e, "t.toml: " + c.key + ": " + c.detail);
  // Must hold even when the board's own text has a line break: the key "a\nb" is expected as
  // a\x0Ab.
  EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  // What the board holds is echoed only as a short excerpt.
  EXPECT_LT(e.size(), 1000u) << e.substr(0, 1000);
}

// Ends in a newline so that steps can be joined, as the case with a mistake in its second step
// does.
std::string Step(const std::string& body) { return "[[steps]]\n" + body + "\n"; }

// ByteList(3) gives "0, 1, 2". The numbers count up from 0, so they stay valid byte values up to n
// = 256; the cases use lengths of 129 and 15 to miss a limit of 128 and a required 16 by one.
std::string ByteList(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i);
  return s;
}

// Supplies offset and size, so the body need hold just what the case is about. The body must not
// set either key itself, since TOML refuses a key given twice. An empty body gives an area whose
// sole mistake is the missing type.
std::string FlashArea(const std::string& body) {
  return "[[flash_map.area]]\n" + body + (body.empty() ? "" : "\n") + "offset = 0\nsize = 1\n";
}

// 1 << 20 is 1048576 characters, the count the two expected messages quote. It is defined ahead of
// kBadCases because objects in one source file are initialized in order, and the table copies it.
const std::string kMiB(1 << 20, 'k');

// Rows give what, text, key and detail, with whole as an optional last value. Many sit one step
// past a limit: CMOS takes 128 bytes and gets 129; a region at 0x1000 of length 0x1000 ends before
// 0x2000, and the next starts at 0x1FFF. The HOB row has 65505 bytes: a HOB's length is 16 bits
// and a multiple of 8, so at most 65528, and the 24-byte GUID HOB header leaves 65504. A row
// should hold one mistake, since one line is raised.
const BadCase kBadCases[] = {
    // hostile and careless boards
    {"a 1 MiB unknown key", kMiB + " = 1", std::string(40, 'k') + "... (1048576 bytes)",
     "unknown key (expected one of: name, firmware, machine, pcd, fv, gcd, variable, config_table", false},
    {"a 1 MiB value", "[firmware]\nboot_mode = \"" + kMiB + "\"", "firmware.boot_mode",
     "unknown value \"" + std::string(40, 'k') + "\"... (1048576 bytes) (expected one of: full, minimal", false},
    {"a key with a line break", "\"a\\nb\" = 1", "a\\x0Ab", "unknown key", false},
    {"a typo beside the missing key it means",
     std::string("[[pcd]]\nspace = \"") + kSpace + "\"\ntokn = 1\nuint8 = 1", "pcd[0].tokn",
     "unknown key (did you mean token?)", true},
    {"a typo of a required GCD key", "[[gcd]]\nbsae = 0\nlength = 1", "gcd[0].bsae", "unknown key (did you mean base?)",
     true},
    {"the missing key alone", std::string("[[pcd]]\nspace = \"") + kSpace + "\"\nuint8 = 1", "pcd[0].token",
     "missing (required)", true},
    {"a board choosing the file written", "[flash_parts]\npersist = \"/tmp/anything\"", "flash_parts.persist",
     "a board file does not choose where boardsim writes (write persist = true; the selection is kept under --out, "
     "or in the file given with --store)",
     true},
    {"persist as a number", "[flash_parts]\npersist = 1", "flash_parts.persist", "expected true or false, got an integer",
     true},
    {"null on a step that takes no pointer", Step("call = \"PostCode\"\nvalue = 1\nnull = [\"this\"]"), "steps[0].null",
     "PostCode takes no pointer argument a step can make NULL", true},
    {"null of an argument the service lacks", Step("call = \"GetBoardTable\"\nnull = [\"tabel\"]"),
     "steps[0].null[0]", "\"tabel\" is not a pointer argument of GetBoardTable (did you mean table?)", true},
    {"null as a string", Step("call = \"GetBoardTable\"\nnull = \"table\""), "steps[0].null",
     "expected an array of argument names, got a string", true},
    // top level
    {"name of the wrong type", "name = 5", "name", "expected a string, got an integer"},
    {"unknown table", "[screen]\nmode = 1", "screen", "unknown key"},
    {"unknown top-level key near a known one", "nmae = \"x\"", "nmae", "did you mean name?"},
    {"pcd written as a table", "[pcd]\ntoken = 1", "pcd", "expected an array of tables"},
    // [firmware]
    {"typo in firmware", "[firmware]\nrevison = 1", "firmware.revison", "did you mean revision?"},
    {"revision beyond 32 bits", "[firmware]\nrevision = 0x100000000", "firmware.revision", "too large"},
    {"unknown boot mode", "[firmware]\nboot_mode = \"fast\"", "firmware.boot_mode", "unknown value \"fast\""},
    {"boot mode as float", "[firmware]\nboot_mode = 1.5", "firmware.boot_mode", "a floating-point number"},
    {"image code type as number", "[firmware]\nimage_code_type = 5", "firmware.image_code_type", "expected a string"},
    {"smm misspelt", "[firmware]\nsmm = \"insde\"", "firmware.smm", "did you mean inside?"},
    {"boolean as string", "[firmware]\npcd_protocol = \"yes\"", "firmware.pcd_protocol", "expected true or false"},
    // [machine]
    {"zero TSC frequency", "[machine]\ntsc_hz = 0", "machine.tsc_hz", "must not be 0"},
    {"interrupts as boolean", "[machine]\ninterrupts = true", "machine.interrupts", "expected a string"},
    {"CMOS byte too large", "[machine]\ncmos = [1, 0x100]", "machine.cmos[1]", "too large"},
    {"CMOS longer than 128", "[machine]\ncmos = [" + ByteList(129) + "]", "machine.cmos", "129 bytes is too many"},
    {"CMOS register out of range", "[[machine.cmos_byte]]\nindex = 0x80\nvalue = 1", "machine.cmos_byte[0].index",
     "too large"},
    {"CMOS register set twice", "[[machine.cmos_byte]]\nindex = 3\nvalue = 1\n[[machine.cmos_byte]]\nindex = 3\nvalue = 2",
     "machine.cmos_byte[1].index", "already set by machine.cmos_byte[0]"},
    {"CMOS file missing", "[machine]\ncmos = \"no-such-cmos.bin\"", "machine.cmos",
     "cannot read no-such-cmos.bin: No such file or directory"},
    // [[pcd]]
    {"pcd without space", "[[pcd]]\ntoken = 1\nuint8 = 1", "pcd[0].space", "missing"},
    {"pcd space not a GUID", "[[pcd]]\nspace = \"C51F1883-DF00\"\ntoken = 1\nuint8 = 1", "pcd[0].space",
     "is not a GUID"},
    {"pcd token as text", std::string("[[pcd]]\nspace = \"") + kSpace + "\"\ntoken = \"one\"\nuint8 = 1", "pcd[0].token",
     "expected an integer"},
    {"pcd without value", Pcd(""), "pcd[0]", "no value"},
    {"pcd with two numbers", Pcd("uint8 = 1\nuint16 = 2"), "pcd[0].uint16", "pcd[0].uint8 is given too"},
    {"pcd with number and bytes", Pcd("uint32 = 1\nbytes = [1]"), "pcd[0].bytes", "pcd[0].uint32 is given too"},
    {"pcd with two pointer forms", Pcd("hex = \"00\"\nbytes = [1]"), "pcd[0].hex", "pcd[0].bytes is given too"},
    {"uint8 of 256", Pcd("uint8 = 256"), "pcd[0].uint8", "too large"},
    {"uint16 beyond 16 bits", Pcd("uint16 = 0x10000"), "pcd[0].uint16", "too large"},
    {"negative uint32", Pcd("uint32 = -1"), "pcd[0].uint32", "must not be negative"},
    {"uint64 string that is not a number", Pcd("uint64 = \"0xZZ\""), "pcd[0].uint64", "expected an integer"},
    {"uint64 string without 0x", Pcd("uint64 = \"12\""), "pcd[0].uint64", "expected an integer"},
    {"uint64 string beyond 64 bits", Pcd("uint64 = \"0x10000000000000000\""), "pcd[0].uint64", "expected an integer"},
    {"bool as number", Pcd("bool = 1"), "pcd[0].bool", "expected true or false"},
    {"string not ASCII", Pcd("string = \"caf\u00e9\""), "pcd[0].string", "not ASCII"},
    {"hex with odd digits", Pcd("hex = \"ABC\""), "pcd[0].hex", "odd number of hex digits"},
    {"hex with a bad digit", Pcd("hex = \"0G\""), "pcd[0].hex", "'G' at position 1 is not a hex digit"},
    {"byte array with a string", Pcd("bytes = [1, \"2\"]"), "pcd[0].bytes[1]", "expected an integer"},
    {"pcd file missing", Pcd("file = \"nothere.bin\""), "pcd[0].file",
     "cannot read nothere.bin: No such file or directory"},
    {"pcd file is a folder", Pcd("file = \".\""), "pcd[0].file", "Is a directory"},
    {"max_size on a number", Pcd("uint8 = 1\nmax_size = 4"), "pcd[0].max_size", "only pointer values"},
    {"max_size below the value", Pcd("bytes = [1, 2, 3]\nmax_size = 2"), "pcd[0].max_size", "smaller than the value"},
    {"third pcd bad", Pcd("uint8 = 1") + "[[pcd]]\nspace = \"" + kSpace + "\"\ntoken = 2\nuint8 = 1\n[[pcd]]\nspace = \"" +
                          kSpace + "\"\ntoken = 3\nuint8 = 1\ntokn = 4",
     "pcd[2].tokn", "did you mean token?"},
    {"same token twice", Pcd("uint8 = 1") + Pcd("uint8 = 2"), "pcd[1].token", "already given by pcd[0]"},
    // [[fv]]
    {"fv as a number", "fv = 3", "fv", "expected a table or an array of tables"},
    {"raw file missing",
     "[[fv]]\n[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\nraw_hex = \"00\"\n[[fv.file]]\nguid = "
     "\"6A1E9C30-2B47-4D8E-A5F1-09C3D27E4B86\"\nraw = \"assets/logo.bmp\"",
     "fv[0].file[1].raw", "cannot read assets/logo.bmp: No such file or directory"},
    {"file without sections", "[[fv]]\n[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"", "fv[0].file[0]",
     "no sections"},
    {"file twice in a volume",
     "[[fv]]\n[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\nraw_hex = \"00\"\n[[fv.file]]\nguid = "
     "\"5b3c7e2a-9d41-4f6b-8e0c-2a71d94c3b10\"\nraw_hex = \"01\"",
     "fv[0].file[1].guid", "already in this volume"},
    {"two raw forms", "[[fv]]\n[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\nraw_hex = \"00\"\nraw_bytes = [1]",
     "fv[0].file[0].raw_hex", "fv[0].file[0].raw_bytes is given too"},
    {"shorthand and sections",
     "[[fv]]\n[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\nraw_hex = \"00\"\n[[fv.file.section]]\ntype = "
     "\"raw\"\nhex = \"00\"",
     "fv[0].file[0].section", "not both"},
    {"section without type",
     "[[fv]]\n[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\n[[fv.file.section]]\nhex = \"00\"",
     "fv[0].file[0].section[0].type", "missing"},
    {"unknown section type",
     "[[fv]]\n[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\n[[fv.file.section]]\ntype = \"rwa\"\nhex = "
     "\"00\"",
     "fv[0].file[0].section[0].type", "did you mean raw?"},
    {"section without data",
     "[[fv]]\n[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\n[[fv.file.section]]\ntype = \"raw\"",
     "fv[0].file[0].section[0]", "no data"},
    {"file type beyond a byte",
     "[[fv]]\n[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\ntype = 256\nraw_hex = \"00\"",
     "fv[0].file[0].type", "too large"},
    {"single volume written as fv.file", "[[fv.file]]\nguid = \"nope\"\nraw_hex = \"00\"", "fv.file[0].guid",
     "is not a GUID"},
    {"two volumes with one name", "[[fv]]\nname = \"a\"\n[[fv]]\nname = \"a\"", "fv[1].name", "already the name of fv[0]"},
    // [[gcd]]
    {"gcd region of length 0", "[[gcd]]\nbase = 0\nlength = 0", "gcd[0].length", "must not be 0"},
    {"gcd region past the end", "[[gcd]]\nbase = \"0xFFFFFFFFFFFFF000\"\nlength = 0x2000", "gcd[0].length",
     "past the end"},
    {"gcd regions overlap", "[[gcd]]\nbase = 0x1000\nlength = 0x1000\n[[gcd]]\nbase = 0x1FFF\nlength = 0x10",
     "gcd[1].base", "overlaps gcd[0]"},
    {"gcd attribute name unknown", "[[gcd]]\nbase = 0\nlength = 1\ncapabilities = [\"UC\", \"WX\"]",
     "gcd[0].capabilities[1]", "unknown value \"WX\""},
    {"gcd attribute not a capability", "[[gcd]]\nbase = 0\nlength = 1\ncapabilities = [\"UC\"]\nattributes = [\"WB\"]",
     "gcd[0].attributes", "not among the capabilities"},
    {"gcd type unknown", "[[gcd]]\nbase = 0\nlength = 1\ntype = \"rom\"", "gcd[0].type", "unknown value"},
    // [[variable]], [[config_table]], [[hob]]
    {"variable without data", "[[variable]]\nname = \"Setup\"\nguid = \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\"",
     "variable[0]", "no data"},
    {"variable twice",
     "[[variable]]\nname = \"Setup\"\nguid = \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\"\nbytes = [1]\n[[variable]]\nname = "
     "\"Setup\"\nguid = \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\"\nbytes = [2]",
     "variable[1].name", "already given by variable[0]"},
    {"variable attribute unknown",
     "[[variable]]\nname = \"Setup\"\nguid = \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\"\nattributes = [\"NV\", \"XX\"]\nbytes "
     "= [1]",
     "variable[0].attributes[1]", "unknown value"},
    {"config table over the HOB list", "[[config_table]]\nguid = \"7739F24C-93D7-11D4-9A3A-0090273FC14D\"\nbytes = [1]",
     "config_table[0].guid", "installs the HOB list itself"},
    {"config table twice",
     "[[config_table]]\nguid = \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\"\nbytes = [1]\n[[config_table]]\nguid = "
     "\"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\"\nhex = \"02\"",
     "config_table[1].guid", "already given by config_table[0]"},
    {"hob too large", "[[hob]]\nguid = \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\"\nhex = \"" + std::string(65505 * 2, 'A') + "\"",
     "hob[0].hex", "do not fit a HOB"},
    // [relay_target], [pool]
    {"relay status unknown", "[relay_target]\nstatus = \"EFI_SUCESS\"", "relay_target.status", "did you mean EFI_SUCCESS?"},
    {"relay status nothing like one", "[relay_target]\nstatus = \"fine\"", "relay_target.status",
     "is not a UEFI status name"},
    {"too many relay varargs", "[relay_target]\nvararg_count = 9", "relay_target.vararg_count", "too large"},
    {"fail_during names nothing", "[pool]\nfail_during = \"GetBoardTabel\"\n" + Step("call = \"GetBoardTable\""),
     "pool.fail_during", "did you mean GetBoardTable?"},
    {"pool typo", "[pool]\nfail_nht = 1", "pool.fail_nht", "did you mean fail_nth?"},
    // [[steps]]
    {"unknown service", Step("call = \"GetBoardTabel\""), "steps[0].call", "did you mean GetBoardTable?"},
    {"unknown event", Step("event = \"exit_boot\""), "steps[0].event", "unknown event"},
    {"call and event", Step("call = \"Slot12\"\nevent = \"ready_to_boot\""), "steps[0].event", "either a call or an event"},
    {"neither call nor event", Step("label = \"x\""), "steps[0]", "give call"},
    {"missing argument", Step("call = \"CmosRead8\""), "steps[0].index", "missing"},
    {"byte argument too large", Step("call = \"CmosRead8\"\nindex = 0x100"), "steps[0].index", "too large"},
    {"16-bit argument too large", Step("call = \"CmosWrite16\"\nindex = 1\nvalue = 0x10000"), "steps[0].value",
     "too large"},
    {"argument the service does not take", Step("call = \"CmosRead8\"\nindex = 1\nvalue = 2"), "steps[0].value",
     "unknown key"},
    {"expect on a service without status", Step("call = \"CmosWrite8\"\nindex = 1\nvalue = 2\nexpect = \"EFI_SUCCESS\""),
     "steps[0].expect", "returns no status"},
    {"expect_value where there is no value", Step("call = \"Slot12\"\nexpect_value = 1"), "steps[0].expect_value",
     "no value to check"},
    {"expect not a status", Step("call = \"Slot12\"\nexpect = \"OK\""), "steps[0].expect", "not a UEFI status name"},
    {"RelayMode1 with two values", Step("call = \"RelayMode1\"\nargs = [1, 2]"), "steps[0].args", "takes 3 values, got 2"},
    {"RelayVarArgs with eleven values", Step("call = \"RelayVarArgs\"\nargs = [1,2,3,4,5,6,7,8,9,10,11]"),
     "steps[0].args", "takes 2 to 10 values, got 11"},
    {"args not an array", Step("call = \"RelayMode2\"\nargs = 5"), "steps[0].args", "expected an array"},
    {"group without guid", Step("event = \"group\""), "steps[0].guid", "missing"},
    {"file argument not a GUID", Step("call = \"GetRawFileFromFv\"\nfile = \"logo\""), "steps[0].file", "is not a GUID"},
    {"second step bad", Step("call = \"Slot12\"") + Step("call = \"Slot13\"\nexpect = 0.5"), "steps[1].expect",
     "expected a string"},
    // [flash_map]
    {"flash map typo", "[flash_map]\nentry_sise = 52", "flash_map.entry_sise", "did you mean entry_size?"},
    {"signature of three characters", "[flash_map]\nsignature = \"HFD\"", "flash_map.signature", "4 characters"},
    {"entry size beyond 32 bits", "[flash_map]\nentry_size = 0x100000000", "flash_map.entry_size", "too large"},
    {"bad_checksum as number", "[flash_map]\nbad_checksum = 1", "flash_map.bad_checksum", "expected true or false"},
    {"entries past the header's 32 bits",
     "[flash_map]\nentry_size = 0xFFFFFFFF\nentries_offset = 0xFFFFFFF0\n" + FlashArea("type = \"logo\""),
     "flash_map.entry_size", "32-bit EntriesEnd"},
    {"entries that do not fit in memory",
     "[flash_map]\nentry_size = 0x100000\n" + FlashArea("type = \"logo\"") + FlashArea("type = \"logo\""),
     "flash_map.entry_size", "the areas' entries would take 1048656 bytes (at most 1048576)", true},
    {"area without type", "[flash_map]\n" + FlashArea(""), "flash_map.area[0].type", "missing"},
    {"area type misspelt", "[flash_map]\n" + FlashArea("type = \"lgo\""), "flash_map.area[0].type",
     "did you mean logo?"},
    {"area type neither", "[flash_map]\n" + FlashArea("type = \"boot block\""), "flash_map.area[0].type",
     "neither an area type name nor a GUID"},
    {"area id of 15 bytes", "[flash_map]\n" + FlashArea("type = \"logo\"\nid = [" + ByteList(15) + "]"),
     "flash_map.area[0].id", "16 bytes, got 15"},
    {"area id as broken GUID", "[flash_map]\n" + FlashArea("type = \"logo\"\nid = \"5A8C4E1F-7B32-4D09-9E61\""),
     "flash_map.area[0].id", "is not a GUID"},
    {"area id with a bad hex digit",
     "[flash_map]\n" + FlashArea("type = \"logo\"\nid = \"00112233445566778899AABBCCDDEEFG\""),
     "flash_map.area[0].id", "not a hex digit"},
    {"area id as number", "[flash_map]\n" + FlashArea("type = \"logo\"\nid = 5"), "flash_map.area[0].id",
     "expected a GUID, a hex string or an array of 16 bytes"},
    {"area without offset", "[flash_map]\n[[flash_map.area]]\ntype = \"logo\"\nsize = 1", "flash_map.area[0].offset",
     "missing"},
    {"area attribute unknown", "[flash_map]\n" + FlashArea("type = \"logo\"\nattributes = [\"hiden\"]"),
     "flash_map.area[0].attributes[0]", "did you mean hidden?"},
    {"second area typo", "[flash_map]\n" + FlashArea("type = \"logo\"") + FlashArea("type = \"logo\"\nsise = 2"),
     "flash_map.area[1].sise", "did you mean size?"},
    {"map address given as well", Pcd("uint8 = 1") + "[[pcd]]\nspace = \"" + kSpace +
                                      "\"\ntoken = 0x30000017\nuint64 = 0x1000\n[flash_map]\n",
     "pcd[1].token", "published from [flash_map]"},
    // [runtime_pointer_registry], [hook_registry], [[hook]]
    {"registry presence misspelt", "[runtime_pointer_registry]\npresent = \"latr\"", "runtime_pointer_registry.present",
     "did you mean later?"},
    {"registry presence as boolean", "[runtime_pointer_registry]\npresent = true", "runtime_pointer_registry.present",
     "expected a string"},
    {"install step without a later registry", Step("call = \"InstallRuntimePointerRegistry\""), "steps[0].call",
     "needs runtime_pointer_registry.present = \"later\" (the board has no registry)"},
    {"install step with a registry at load",
     "[runtime_pointer_registry]\n" + Step("call = \"Slot12\"") + Step("call = \"InstallRuntimePointerRegistry\""),
     "steps[1].call", "(the board has \"at_load\")"},
    {"hook registry typo", "[hook_registry]\npreinstaled = true", "hook_registry.preinstaled",
     "did you mean preinstalled?"},
    {"hook without point", "[[hook]]\nlevel = 0", "hook[0].point", "missing"},
    {"hook point not a GUID", "[[hook]]\npoint = \"postcode\"", "hook[0].point", "not a hook point"},
    {"hook point null", "[[hook]]\npoint = \"null\"", "hook[0].point", "not a hook point"},
    {"hook level 5", "[[hook]]\npoint = \"post_code\"\nlevel = 5", "hook[0].level",
     "neither a list index 0..4 nor a level value"},
    {"hook level 10", "[[hook]]\npoint = \"post_code\"\nlevel = 10", "hook[0].level", "neither"},
    {"answering hook without answer", "[[hook]]\npoint = \"post_code\"\naction = \"answer\"", "hook[0].answer",
     "missing"},
    {"recording hook with answer", "[[hook]]\npoint = \"post_code\"\naction = \"record\"\nanswer = 1",
     "hook[0].answer", "gives no answer"},
    {"hook action unknown", "[[hook]]\npoint = \"post_code\"\naction = \"swallow\"", "hook[0].action",
     "unknown value \"swallow\""},
    {"when_value without answer", "[[hook]]\npoint = \"post_code\"\nwhen_value = 0x41", "hook[0].when_value",
     "only a hook that answers"},
    {"answer beyond 32 bits", "[[hook]]\npoint = \"post_code\"\nanswer = 0x100000000", "hook[0].answer", "too large"},
    {"attach level beyond 4", "[[hook]]\npoint = \"post_code\"\nattach_level = 5", "hook[0].attach_level",
     "not a list index"},
    {"resignal unbounded", "[[hook]]\npoint = \"post_code\"\nresignal = 17", "hook[0].resignal", "too large"},
    {"undefined_pcd value", "[firmware]\nundefined_pcd = \"zero\"", "firmware.undefined_pcd", "unknown value"},
    {"second hook typo", "[[hook]]\npoint = \"post_code\"\n[[hook]]\npoint = \"post_code\"\nlevle = 1",
     "hook[1].levle", "did you mean level?"},
    // diagnostics steps
    {"lookup without type", Step("call = \"FlashMapCountEntriesOfType\""), "steps[0].type", "missing"},
    {"lookup of an unknown type", Step("call = \"FlashMapGetEntry\"\ntype = \"logos\"\ninstance = 1"),
     "steps[0].type", "did you mean logo?"},
    {"instance beyond a byte", Step("call = \"FlashMapGetEntry\"\ntype = \"logo\"\ninstance = 256"),
     "steps[0].instance", "too large"},
    {"id of 17 bytes",
     Step("call = \"FlashMapFindAreaById\"\ntype = \"logo\"\ninstance = 1\nid = \"00112233445566778899AABBCCDDEEFF00\""),
     "steps[0].id", "16 bytes, got 17"},
    {"record and payload", Step("call = \"SignalHookPoint\"\npoint = \"post_code\"\npayload = [1]\nrecord = \"0C000000 00000000 41000000\""),
     "steps[0].record", "give only one of payload and record"},
    {"payload and a NULL record", Step("call = \"SignalHookPoint\"\npoint = \"post_code\"\npayload = [1]\nnull_record = true"),
     "steps[0].null_record", "give only one of payload and null_record"},
    {"record shorter than its head", Step("call = \"SignalHookPoint\"\npoint = \"post_code\"\nrecord = [1, 2, 3]"),
     "steps[0].record", "3 bytes is too few (at least 8)"},
    {"payload as number", Step("call = \"SignalHookPoint\"\npoint = \"post_code\"\npayload = 5"), "steps[0].payload",
     "expected an array of byte values or a hex string"},
    {"signal of a bad point", Step("call = \"SignalHookPoint\"\npoint = \"3CBDD55B\""), "steps[0].point",
     "not a hook point"},
    {"post code beyond 32 bits", Step("call = \"PostCode\"\nvalue = 0x100000000"), "steps[0].value", "too large"},
    {"expect on a lookup without status", Step("call = \"FlashMapGetBase\"\nexpect = \"EFI_SUCCESS\""),
     "steps[0].expect", "returns no status"},
    {"expect_value on the runtime state", Step("call = \"RuntimeState\"\nexpect_value = 1"), "steps[0].expect_value",
     "no value to check"},
};

// ValuesIn copies the rows, and the function below turns each description into a test name, so a
// failing row can be selected by name with a filter instead of by number.
INSTANTIATE_TEST_SUITE_P(Cases, BadBoard, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                           std::string name;
                           // GoogleTest allows letters, digits and underscores in these names and
                           // refuses duplicates: "hook level 5" becomes hook_level_5, and "a-b"
                           // and "a b" would collide. The cast is needed because isalnum is
                           // undefined for negative char values.
                           for (char c : std::string(info.param.what)) name += std::isalnum((unsigned char)c) ? c : '_';
                           return name;
                         });

// Text that does not parse has no keys to name, so a position takes the key's place in the line.
TEST(BoardFile, SyntaxErrorsGiveLineAndColumn) {
  std::string e = ErrorOf("[firmware]\nrevision = = 3\n");
  EXPECT_EQ(e.rfind("t.toml: line 2, column ", 0), 0u) << e;
  EXPECT_EQ(e.find('\n'), std::string::npos) << e;
}

TEST(BoardFile, MissingBoardFileIsOneLine) {
  try {
    // The path is echoed as it was passed, where board texts use the name given to LoadBoardText.
    sim::LoadBoardFile("no/such/board.toml");
    // Reached if nothing was thrown; without it a loader that accepts a missing file would pass,
    // as the check sits in the handler.
    FAIL() << "loaded";
  } catch (const sim::BoardError& e) {
    EXPECT_STREQ(e.what(), "no/such/board.toml: cannot read: No such file or directory");
  }
}

// ------------------------------------------------------------------ good boards
TEST(BoardFile, EmptyTextGivesTheDefaults) {
  sim::Board b = Load("");
  // A default-constructed Board supplies the expected values for the fields compared with it, so
  // changing such a default in the struct needs no edit here. The fields checked as true, false or
  // empty are pinned to those values.
  sim::Board d;
  // With no name key, the board is called after its file without the extension: "t.toml" gives
  // "t".
  EXPECT_EQ(b.name, "t");
  EXPECT_EQ(b.source, "t.toml");
  EXPECT_EQ(b.system_table_revision, d.system_table_revision);
  EXPECT_EQ(b.boot_mode, d.boot_mode);
  EXPECT_TRUE(b.install_pcd_protocol);
  EXPECT_FALSE(b.relay_target.present);
  EXPECT_TRUE(b.pcds.empty());
  EXPECT_TRUE(b.volumes.empty());
  EXPECT_TRUE(b.steps.empty());
}

TEST(BoardFile, FirmwareAndMachine) {
  // pcd_protocol and undefined_pcd are set against their defaults, so a loader that skipped those
  // keys would fail here. The text also mixes the ways a number can be written: hexadecimal, with
  // underscores, and as a quoted string.
  sim::Board b = Load(R"(
name = "desk"
[firmware]
revision = 0x0002004B
vendor = "Maker Ω"
firmware_revision = 0x00000007
boot_mode = "s3_resume"
image_code_type = "boot"
smm = "inside"
pcd_protocol = false
undefined_pcd = "lenient"
hob_list = false
dxe_services = false
[machine]
tsc_hz = 1_000_000
tsc_start = "0xFFFFFFFFFFFFFF00"
interrupts = "disabled"
cmos = [0x10, 0x20]
[[machine.cmos_byte]]
index = 0x05
value = 0xEE
)");
  EXPECT_EQ(b.name, "desk");
  EXPECT_EQ(b.system_table_revision, 0x0002004Bu);
  // The file is UTF-8 and the field UTF-16, so the two bytes of the omega must come out as the one
  // unit U+03A9.
  EXPECT_EQ(b.firmware_vendor, u"Maker \u03A9");
  EXPECT_EQ(b.firmware_revision, 7u);
  EXPECT_EQ(b.boot_mode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
  EXPECT_EQ(b.image_code_type, EfiBootServicesCode);
  EXPECT_EQ(b.smm, sim::SmmMode::Inside);
  EXPECT_FALSE(b.install_pcd_protocol);
  EXPECT_EQ(b.undefined_pcd, sim::UndefinedPcd::Lenient);
  EXPECT_EQ(Load("").undefined_pcd, sim::UndefinedPcd::Strict) << "strict unless the board says otherwise";
  EXPECT_FALSE(b.install_hob_list);
  EXPECT_FALSE(b.install_dxe_services);
  EXPECT_EQ(b.tsc_hz, 1000000u);
  // Quoted in the board because TOML integers are signed 64-bit, and this value is above their
  // maximum.
  EXPECT_EQ(b.tsc_start, 0xFFFFFFFFFFFFFF00ULL);
  EXPECT_FALSE(b.interrupts_enabled);
  // The list fills registers 0 and 1, and the cmos_byte entry then sets register 5. The gap is
  // filled with zeros and the vector ends at the highest register given, so it has 6 bytes here
  // and not 128.
  EXPECT_EQ(b.cmos, (sim::Bytes{0x10, 0x20, 0, 0, 0, 0xEE}));
}

TEST(BoardFile, BootModesByNameAndNumber) {
  // value is pasted in as TOML, quotes included, so the names arrive as strings and the last row
  // as an integer. The number 0x21 has to come through as written, with no name needed for it.
  struct Case {
    const char* value;
    EFI_BOOT_MODE mode;
  } cases[] = {{"\"full\"", BOOT_WITH_FULL_CONFIGURATION},    {"\"minimal\"", BOOT_WITH_MINIMAL_CONFIGURATION},
               {"\"no_change\"", BOOT_ASSUMING_NO_CONFIGURATION_CHANGES},
               {"\"defaults\"", BOOT_WITH_DEFAULT_SETTINGS}, {"\"s3_resume\"", BOOT_ON_S3_RESUME},
               {"\"flash_update\"", BOOT_ON_FLASH_UPDATE},   {"\"recovery\"", BOOT_IN_RECOVERY_MODE},
               {"0x21", 0x21}};
  for (const auto& c : cases)
    EXPECT_EQ(Load(std::string("[firmware]\nboot_mode = ") + c.value).boot_mode, c.mode) << c.value;
}

TEST(BoardFile, PcdValueKinds) {
  // Numbers are stored low byte first, in the width of their key: uint16 = 0x1234 becomes 34 12.
  // max_size is the length of the value unless the entry gives one. Text gets a terminator that
  // counts: "AB" takes 3 bytes as string, and two characters in ucs2 take 3 * 2 = 6. An empty byte
  // array is a legal value of size 0, unlike an entry with no value at all.
  struct Case {
    std::string value;
    sim::PcdType type;
    sim::Bytes bytes;
    size_t max_size;
  } cases[] = {
      {"uint8 = 0xAB", sim::PcdType::U8, {0xAB}, 1},
      {"uint16 = 0x1234", sim::PcdType::U16, {0x34, 0x12}, 2},
      {"uint32 = 0x0A0B0C0D", sim::PcdType::U32, {0x0D, 0x0C, 0x0B, 0x0A}, 4},
      {"uint64 = \"0xFFFFFFFFFFFFFFFE\"", sim::PcdType::U64, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8},
      {"uint64 = 0x0102030405060708", sim::PcdType::U64, {8, 7, 6, 5, 4, 3, 2, 1}, 8},
      {"bool = true", sim::PcdType::Bool, {1}, 1},
      {"bool = false", sim::PcdType::Bool, {0}, 1},
      {"bytes = [1, 0x02, 0xff]", sim::PcdType::Ptr, {1, 2, 0xFF}, 3},
      {"hex = \"DEad BE ef\"", sim::PcdType::Ptr, {0xDE, 0xAD, 0xBE, 0xEF}, 4},
      {"string = \"AB\"", sim::PcdType::Ptr, {'A', 'B', 0}, 3},
      {"ucs2 = \"A\u00e9\"", sim::PcdType::Ptr, {'A', 0, 0xE9, 0, 0, 0}, 6},
      {"bytes = [1]\nmax_size = 16", sim::PcdType::Ptr, {1}, 16},
      {"bytes = []", sim::PcdType::Ptr, {}, 0},
  };
  for (const auto& c : cases) {
    sim::Board b = Load(Pcd(c.value));
    // An assertion, not an expectation, because the lines below index pcds[0].
    ASSERT_EQ(b.pcds.size(), 1u) << c.value;
    EXPECT_EQ(b.pcds[0].type, c.type) << c.value;
    EXPECT_EQ(b.pcds[0].value, c.bytes) << c.value;
    EXPECT_EQ(b.pcds[0].max_size, c.max_size) << c.value;
    EXPECT_TRUE(GuidsEqual(&b.pcds[0].space, &gPlatformTokenSpaceGuid));
    // Ties the number written in Pcd() to the platform's constant.
    EXPECT_EQ(b.pcds[0].token, PcdTokenBoardTable);
  }
}

TEST(BoardFile, PcdOrderIsKept) {
  std::string text;
  // The tokens are out of numeric order, so a loader that sorted them would be noticed. to_string
  // writes them in decimal (48, 16, 32), which TOML reads to the same values.
  for (uint64_t t : {0x30u, 0x10u, 0x20u})
    text += std::string("[[pcd]]\nspace = \"") + kSpace + "\"\ntoken = " + std::to_string(t) + "\nuint8 = 1\n";
  sim::Board b = Load(text);
  ASSERT_EQ(b.pcds.size(), 3u);
  EXPECT_EQ(b.pcds[0].token, 0x30u);
  EXPECT_EQ(b.pcds[1].token, 0x10u);
  EXPECT_EQ(b.pcds[2].token, 0x20u);
}

TEST(BoardFile, VolumesFilesAndSections) {
  // Covers both ways to describe a file: the raw_bytes and raw_hex shorthand, and explicit section
  // tables. Types appear by name and by number, and one GUID is in braces. In TOML a [[fv.file]]
  // belongs to the latest [[fv]], and a [[fv.file.section]] to the latest file, so the order of
  // the tables decides the nesting.
  sim::Board b = Load(R"(
[[fv]]
name = "dxe"
[[fv.file]]
guid = "5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10"
raw_bytes = [1, 2]
ui = "Logo"
[[fv.file]]
guid = "{6A1E9C30-2B47-4D8E-A5F1-09C3D27E4B86}"
type = "driver"
[[fv.file.section]]
type = "pe32"
hex = "4D5A"
[[fv.file.section]]
type = 0x18
bytes = [7]
[[fv]]
[[fv.file]]
guid = "8F0A3D62-4C1B-4E27-9B55-D3E6A1F70C48"
type = 0x0B
raw_hex = "FF"
)");
  ASSERT_EQ(b.volumes.size(), 2u);
  EXPECT_EQ(b.volumes[0].name, "dxe");
  // An unnamed volume is called after its index, which is 1 for the second.
  EXPECT_EQ(b.volumes[1].name, "fv1");
  ASSERT_EQ(b.volumes[0].files.size(), 2u);
  const sim::FvFile& f0 = b.volumes[0].files[0];
  EXPECT_EQ(sim::FormatGuid(f0.name), "5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10");
  // The first file gives no type and falls back to a freeform file.
  EXPECT_EQ(f0.type, EFI_FV_FILETYPE_FREEFORM);
  // The shorthand turns into real sections: one raw section for the bytes and one for the ui name,
  // in that order.
  ASSERT_EQ(f0.sections.size(), 2u);
  EXPECT_EQ(f0.sections[0].type, EFI_SECTION_RAW);
  EXPECT_EQ(f0.sections[0].data, (sim::Bytes{1, 2}));
  EXPECT_EQ(f0.sections[1].type, EFI_SECTION_USER_INTERFACE);
  // Four characters and a terminator, two bytes apiece with the low byte first: 10 bytes.
  EXPECT_EQ(f0.sections[1].data, (sim::Bytes{'L', 0, 'o', 0, 'g', 0, 'o', 0, 0, 0}));
  const sim::FvFile& f1 = b.volumes[0].files[1];
  EXPECT_EQ(f1.type, EFI_FV_FILETYPE_DRIVER);
  ASSERT_EQ(f1.sections.size(), 2u);
  EXPECT_EQ(f1.sections[0].type, EFI_SECTION_PE32);
  EXPECT_EQ(f1.sections[0].data, (sim::Bytes{0x4D, 0x5A}));
  // A numeric section type is kept as it stands.
  EXPECT_EQ(f1.sections[1].type, 0x18);
  EXPECT_EQ(b.volumes[1].files[0].type, 0x0B);
}

TEST(BoardFile, SingleVolumeWithoutFvHeader) {
  // With no [[fv]] before it, TOML makes fv a plain table holding an array of files. The loader
  // takes that as a single volume, and error keys then read "fv.file[0]" without an index on fv.
  sim::Board b = Load("[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\nraw_hex = \"00\"\n");
  ASSERT_EQ(b.volumes.size(), 1u);
  EXPECT_EQ(b.volumes[0].name, "fv0");
  EXPECT_EQ(b.volumes[0].files.size(), 1u);
}

TEST(BoardFile, GcdVariablesTablesHobsRelayPool) {
  // Several table kinds share one text, each with a full entry or one that leans on defaults. The
  // second gcd region has no type or capabilities, dbDefault has no attributes, and the first hob
  // has no data. Both hobs have the same GUID, which is allowed, while a repeated variable or
  // configuration table is an error.
  sim::Board b = Load(R"(
[[gcd]]
base = 0xFF000000
length = 0x01000000
type = "mmio"
capabilities = ["UC", "WP", "RUNTIME"]
attributes = 1
[[gcd]]
base = 0
length = 0x1000
[[variable]]
name = "Setup"
guid = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
attributes = ["NV", "BS"]
hex = "0102"
[[variable]]
name = "dbDefault"
guid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
bytes = [9]
[[config_table]]
guid = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
bytes = [1, 2, 3]
[[hob]]
guid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
[[hob]]
guid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
hex = "AA"
[relay_target]
status = "EFI_ACCESS_DENIED"
vararg_count = 8
[pool]
fail_nth = 3
fail_during = "entry"
fail_size = 0x16
)");
  ASSERT_EQ(b.gcd.size(), 2u);
  EXPECT_EQ(b.gcd[0].base, 0xFF000000u);
  EXPECT_EQ(b.gcd[0].length, 0x01000000u);
  EXPECT_EQ(b.gcd[0].type, EfiGcdMemoryTypeMemoryMappedIo);
  // The listed names are combined into one mask with OR.
  EXPECT_EQ(b.gcd[0].capabilities, EFI_MEMORY_UC | EFI_MEMORY_WP | EFI_MEMORY_RUNTIME);
  // Attributes may also be a number. 1 is EFI_MEMORY_UC, which is among this region's
  // capabilities; a bit outside them is refused, as the gcd bad cases show.
  EXPECT_EQ(b.gcd[0].attributes, EFI_MEMORY_UC);
  // A region without a type is system memory.
  EXPECT_EQ(b.gcd[1].type, EfiGcdMemoryTypeSystemMemory);
  ASSERT_EQ(b.variables.size(), 2u);
  EXPECT_EQ(b.variables[0].name, u"Setup");
  EXPECT_EQ(b.variables[0].attributes, static_cast<uint32_t>(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
  EXPECT_EQ(b.variables[0].data, (sim::Bytes{1, 2}));
  // With no attributes key a variable gets boot service and runtime access, but is not
  // non-volatile.
  EXPECT_EQ(b.variables[1].attributes,
            static_cast<uint32_t>(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
  ASSERT_EQ(b.config_tables.size(), 1u);
  EXPECT_EQ(b.config_tables[0].data, (sim::Bytes{1, 2, 3}));
  ASSERT_EQ(b.hobs.size(), 2u);
  // A HOB may consist of its GUID alone, whereas a variable entry without data is refused.
  EXPECT_TRUE(b.hobs[0].data.empty());
  EXPECT_EQ(b.hobs[1].data, (sim::Bytes{0xAA}));
  EXPECT_TRUE(b.relay_target.present);
  EXPECT_EQ(b.relay_target.status, EFI_ACCESS_DENIED);
  EXPECT_EQ(b.relay_target.vararg_count, 8u);
  EXPECT_EQ(b.pool_faults.fail_nth, 3u);
  // "entry" is accepted although this board has no steps, while a name that matches nothing known
  // is an error in the bad cases.
  EXPECT_EQ(b.pool_faults.fail_during, "entry");
  // Held as an optional, so a size that was not given can be told from 0.
  ASSERT_TRUE(b.pool_faults.fail_size.has_value());
  EXPECT_EQ(*b.pool_faults.fail_size, 0x16u);
}

TEST(BoardFile, RelayTargetCanBeAbsentExplicitly) {
  // Writing the table is enough to give the board a relay target, as the next line shows. The
  // present key lets a board keep the table and still switch the target off.
  EXPECT_FALSE(Load("[relay_target]\npresent = false").relay_target.present);
  EXPECT_TRUE(Load("[relay_target]").relay_target.present);
}

TEST(BoardFile, HobListTableAllowedWhenTheFirmwareGivesNone) {
  // The counterpart of the bad case where a configuration table under this GUID is refused: the
  // conflict exists only while the firmware installs its own HOB list, and hob_list = false
  // removes it.
  sim::Board b = Load(
      "[firmware]\nhob_list = false\n[[config_table]]\nguid = \"7739F24C-93D7-11D4-9A3A-0090273FC14D\"\n"
      "hex = \"0100380000000000" + std::string(96, '0') + "FFFF080000000000\"");  // hand-off table, end HOB
  ASSERT_EQ(b.config_tables.size(), 1u);
  EXPECT_TRUE(GuidsEqual(&b.config_tables[0].guid, &gEfiHobListGuid));
}

TEST(BoardFile, Steps) {
  // The six steps cover calls and events, with a status expected by name, a status expected as a
  // number, a value expected, and no expectation at all.
  sim::Board b = Load(R"(
[[steps]]
call = "GetRawFileFromFv"
file = "5b3c7e2a-9d41-4f6b-8e0c-2a71d94c3b10"
expect = "EFI_NOT_FOUND"
label = "missing file"
[[steps]]
call = "CmosWrite16"
index = 0x10
value = 0xABCD
advance_us = 250
[[steps]]
call = "RelayVarArgs"
args = [1, 2, "0xFFFFFFFFFFFFFFFF"]
expect = "0x8000000000000063"
[[steps]]
call = "CmosRead8"
index = 0x0E
expect_value = 0x80
[[steps]]
event = "group"
guid = "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"
[[steps]]
event = "exit_boot_services"
expect = "EFI_SUCCESS"
)");
  ASSERT_EQ(b.steps.size(), 6u);
  const sim::Step& s0 = b.steps[0];
  EXPECT_FALSE(s0.is_event);
  EXPECT_EQ(s0.name, "GetRawFileFromFv");
  EXPECT_EQ(s0.label, "missing file");
  EXPECT_EQ(s0.args.at("file").kind, sim::StepValue::Kind::String);
  // The board has this GUID in lower case. It is stored in the form FormatGuid prints, so later
  // comparisons of the text do not depend on how it was typed.
  EXPECT_EQ(s0.args.at("file").string, "5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10");
  ASSERT_TRUE(s0.expect.has_value());
  EXPECT_EQ(*s0.expect, EFI_NOT_FOUND);
  const sim::Step& s1 = b.steps[1];
  EXPECT_EQ(s1.args.at("index").integer, 0x10u);
  EXPECT_EQ(s1.args.at("value").integer, 0xABCDu);
  // advance_us is kept among the arguments, next to those of the service itself.
  EXPECT_EQ(s1.args.at("advance_us").integer, 250u);
  // No expectation stays unset; it does not turn into EFI_SUCCESS.
  EXPECT_FALSE(s1.expect.has_value());
  const sim::Step& s2 = b.steps[2];
  ASSERT_EQ(s2.args.at("args").list.size(), 3u);
  // The largest 64-bit value has to be quoted in the list, as it does not fit TOML's signed
  // integers.
  EXPECT_EQ(s2.args.at("args").list[2].integer, ~0ULL);
  // A status without a name can be expected by its number: the top bit marks an error, and 0x63 is
  // the code.
  EXPECT_EQ(*s2.expect, 0x8000000000000063ULL);
  // expect_value is for what a call returns as data, here the CMOS byte, and expect is for a
  // status. The loader refuses either one on a service that has no such result.
  ASSERT_TRUE(b.steps[3].expect_value.has_value());
  EXPECT_EQ(*b.steps[3].expect_value, 0x80u);
  EXPECT_TRUE(b.steps[4].is_event);
  EXPECT_EQ(b.steps[4].name, "group");
  EXPECT_EQ(b.steps[4].args.at("guid").string, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");
  EXPECT_TRUE(b.steps[5].is_event);
  EXPECT_EQ(*b.steps[5].expect, EFI_SUCCESS);
}

TEST(BoardFile, FlashMapAreasAndTheirForms) {
  // The four areas show the four forms of id: a GUID, a hex string with spaces, an array of 16
  // numbers, and none. Types are given by name in three of them and as a GUID in braces in the
  // last. The header values are written out, to be read back in place of the defaults that
  // FlashMapDefaults checks.
  sim::Board b = Load(R"(
[flash_map]
signature = "MDFH"
entry_size = 60
entries_offset = 32
entries_end = 0x200
flash_base = "0xFFFFFFFF00000000"
bad_checksum = true
[[flash_map.area]]
type = "logo"
id = "5A8C4E1F-7B32-4D09-9E61-3C0F2B7D8A14"
offset = 0x10000
size = 0x8000
attributes = ["hidden"]
[[flash_map.area]]
type = "variable"
id = "00112233 44556677 8899AABB CCDDEEFF"
offset = 1
size = 2
attributes = 0x12
[[flash_map.area]]
type = "fv_store"
id = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]
offset = 0
size = 0
[[flash_map.area]]
type = "{1C2E4602-E3BA-4B07-E3B8-3555A51C613A}"
offset = 3
size = 4
)");
  const sim::FlashMapSpec& m = b.flash_map;
  EXPECT_TRUE(m.present);
  // The signature is a sequence of characters with no promise of a terminator, so the string is
  // built from its range.
  EXPECT_EQ(std::string(m.signature.begin(), m.signature.end()), "MDFH");
  EXPECT_EQ(m.entry_size, 60u);
  EXPECT_EQ(m.entries_offset, 32u);
  ASSERT_TRUE(m.entries_end.has_value());
  // Taken as written, although it does not follow from the offset, entry size and four areas: 32 +
  // 4 * 60 = 272 is 0x110. That lets a board describe a map whose header disagrees with its
  // entries.
  EXPECT_EQ(*m.entries_end, 0x200u);
  EXPECT_EQ(m.flash_base, 0xFFFFFFFF00000000ULL);
  EXPECT_TRUE(m.bad_checksum);
  ASSERT_EQ(m.areas.size(), 4u);
  EXPECT_TRUE(GuidsEqual(&m.areas[0].type, &gLogoAreaTypeGuid));
  EXPECT_TRUE(GuidsEqual(&m.areas[1].type, &gVariableAreaTypeGuid));
  EXPECT_TRUE(GuidsEqual(&m.areas[2].type, &gVariableStoreAreaTypeGuid));
  // A type given as a GUID need not be one of the named area types; this one is a protocol's.
  EXPECT_TRUE(GuidsEqual(&m.areas[3].type, &gRuntimePointerRegistryProtocolGuid));
  // A GUID identifier is its bytes in memory order.
  EXPECT_EQ(m.areas[0].id, (std::array<uint8_t, 16>{0x1F, 0x4E, 0x8C, 0x5A, 0x32, 0x7B, 0x09, 0x4D, 0x9E, 0x61, 0x3C,
                                                    0x0F, 0x2B, 0x7D, 0x8A, 0x14}));
  // A hex string is taken byte by byte as written, with no swapping. The same 32 digits would thus
  // give another id if they were typed with a GUID's hyphens.
  EXPECT_EQ(m.areas[1].id, (std::array<uint8_t, 16>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                                    0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(m.areas[2].id[15], 16);
  EXPECT_EQ(m.areas[3].id, (std::array<uint8_t, 16>{})) << "no id: 16 zero bytes";
  EXPECT_EQ(m.areas[0].offset, 0x10000u);
  EXPECT_EQ(m.areas[0].size, 0x8000u);
  EXPECT_EQ(m.areas[0].attributes, FlashMapEntryHidden);
  // A number is accepted as the whole mask, without names for its bits.
  EXPECT_EQ(m.areas[1].attributes, 0x12u);
  EXPECT_EQ(m.areas[3].attributes, 0u);
}

TEST(BoardFile, FlashMapDefaults) {
  sim::Board none = Load("");
  EXPECT_FALSE(none.flash_map.present);
  // An empty table is enough to make the map present, while leaving the table out means no map.
  // The remaining fields must then equal those of a default FlashMapSpec.
  sim::Board b = Load("[flash_map]");
  sim::FlashMapSpec d;
  EXPECT_TRUE(b.flash_map.present);
  EXPECT_EQ(b.flash_map.signature, d.signature);
  // The bad case about entries that do not fit in memory depends on this default and the next: its
  // 1048656 bytes are 28 + 1048576 + 52, so the last of its two entries counts 52 bytes and not a
  // full stride.
  EXPECT_EQ(b.flash_map.entry_size, 52u);
  EXPECT_EQ(b.flash_map.entries_offset, 28u);
  // Unset means that the board did not override the end of the entries.
  EXPECT_FALSE(b.flash_map.entries_end.has_value());
  EXPECT_EQ(b.flash_map.flash_base, 0xFF000000u);
  EXPECT_FALSE(b.flash_map.bad_checksum);
  EXPECT_TRUE(b.flash_map.areas.empty());
}

TEST(BoardFile, RegistriesAndHooks) {
  // The table by itself means that the registry is there at load, and "absent" gives the same
  // result as leaving the table out.
  struct Case {
    const char* text;
    sim::RegistryPresence presence;
  } cases[] = {{"", sim::RegistryPresence::Absent},
               {"[runtime_pointer_registry]", sim::RegistryPresence::AtLoad},
               {"[runtime_pointer_registry]\npresent = \"at_load\"", sim::RegistryPresence::AtLoad},
               {"[runtime_pointer_registry]\npresent = \"later\"", sim::RegistryPresence::Later},
               {"[runtime_pointer_registry]\npresent = \"absent\"", sim::RegistryPresence::Absent}};
  for (const auto& c : cases) EXPECT_EQ(Load(c.text).pointer_registry, c.presence) << c.text;
  EXPECT_FALSE(Load("").hook_registry_preinstalled);
  // Unlike the pointer registry, this table changes nothing until its key is set.
  EXPECT_FALSE(Load("[hook_registry]").hook_registry_preinstalled);
  EXPECT_TRUE(Load("[hook_registry]\npreinstalled = true").hook_registry_preinstalled);

  // The hooks run from a bare one to one with resignal and attach_level, and cover a level left
  // out, one given as a list index and two given as level values.
  sim::Board b = Load(R"(
[[hook]]
point = "post_code"
[[hook]]
point = "6F2D4A81-93C5-4E7B-A0D6-58B1C3E9F247"
level = 8
answer = 1
when_value = 0x41
label = "takes 0x41"
[[hook]]
point = "post_code"
level = 4
action = "answer"
answer = 0x80
[[hook]]
point = "post_code"
level = 6
action = "record"
resignal = 2
attach_level = 3
)");
  ASSERT_EQ(b.hooks.size(), 4u);
  EXPECT_TRUE(GuidsEqual(&b.hooks[0].point, &gPostCodeHookPointGuid));
  // With only a point given, a hook sits on list 0 and records.
  EXPECT_EQ(b.hooks[0].level, 0u);
  EXPECT_EQ(b.hooks[0].action, sim::HookAction::Record);
  EXPECT_FALSE(b.hooks[0].when_value.has_value());
  EXPECT_EQ(sim::FormatGuid(b.hooks[1].point), "6F2D4A81-93C5-4E7B-A0D6-58B1C3E9F247");
  // Numbers from 0 to 4 are list indexes and certain higher ones are level values. Here 8 selects
  // list 2, and further down 6 selects list 4; 5 and 10 are neither, and are refused in the bad
  // cases.
  EXPECT_EQ(b.hooks[1].level, 2u) << "level value 8 is list 2";
  EXPECT_EQ(b.hooks[1].action, sim::HookAction::Answer) << "an answer makes the hook answer";
  EXPECT_EQ(b.hooks[1].answer, 1u);
  // Comparing with an optional checks at once that a value is there and that it is 0x41.
  EXPECT_EQ(b.hooks[1].when_value, std::optional<uint32_t>(0x41));
  EXPECT_EQ(b.hooks[1].label, "takes 0x41");
  // The index reading wins for small numbers, so 4 goes to list 4 without being looked up as a
  // level value.
  EXPECT_EQ(b.hooks[2].level, 4u) << "4 is a list index";
  EXPECT_EQ(b.hooks[2].answer, 0x80u);
  EXPECT_EQ(b.hooks[2].resignal, 0u);
  // Unset when not given, where resignal above falls back to 0.
  EXPECT_FALSE(b.hooks[2].attach_level.has_value());
  EXPECT_EQ(b.hooks[3].resignal, 2u);
  EXPECT_EQ(b.hooks[3].attach_level, std::optional<unsigned>(3));
  EXPECT_EQ(b.hooks[3].level, 4u) << "level value 6 is list 4";
  EXPECT_EQ(b.hooks[3].action, sim::HookAction::Record);
}

TEST(BoardFile, DiagnosticsStepArguments) {
  // These steps take area types, ids and hook points in the same forms as the [flash_map] and
  // [[hook]] tables. The registry is set to "later" because the install step is refused unless the
  // registry is still waiting.
  sim::Board b = Load(R"(
[runtime_pointer_registry]
present = "later"
[[steps]]
call = "FlashMapFindAreaById"
type = "variable"
id = "E3A1C97B-2F64-4B1D-8C05-7A9D3E6F1B28"
instance = 2
[[steps]]
call = "FlashMapGetAreaSizeById"
type = "DACFAB69-F977-4784-8AD8-7724A6F4B440"
id = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]
instance = 1
[[steps]]
call = "SignalHookPoint"
point = "post_code"
payload = "41000000"
[[steps]]
call = "SignalHookPoint"
point = "null"
record = [12, 0, 0, 0, 0, 0, 0, 0, 0x41, 0, 0, 0]
[[steps]]
call = "SignalHookPoint"
point = "post_code"
null_record = true
[[steps]]
call = "InstallRuntimePointerRegistry"
expect = "EFI_SUCCESS"
)");
  ASSERT_EQ(b.steps.size(), 6u);
  // The board says "variable"; the step keeps the GUID text the name stands for. A type written as
  // a GUID, as in the next step, ends up in the same form, so code that runs the steps has one
  // form to handle.
  EXPECT_EQ(b.steps[0].args.at("type").string, "D9DDACA2-0816-48F3-ADED-6B71656B248A");
  // The same byte order as in an area's id: E3A1C97B is stored as 7B C9 A1 E3. Equal order is what
  // lets a step find an area by the GUID written in its entry.
  EXPECT_EQ(b.steps[0].args.at("id").bytes,
            (sim::Bytes{0x7B, 0xC9, 0xA1, 0xE3, 0x64, 0x2F, 0x1D, 0x4B, 0x8C, 0x05, 0x7A, 0x9D, 0x3E, 0x6F, 0x1B, 0x28}));
  EXPECT_EQ(b.steps[0].args.at("instance").integer, 2u);
  EXPECT_EQ(b.steps[1].args.at("type").string, "DACFAB69-F977-4784-8AD8-7724A6F4B440");
  EXPECT_EQ(b.steps[1].args.at("id").bytes.size(), 16u);
  EXPECT_EQ(b.steps[1].args.at("id").bytes[15], 15);
  EXPECT_EQ(b.steps[2].args.at("point").string, "3CBDD55B-9AD7-4F86-8957-80E48191FC28");
  // payload holds just the data after the head of the record, 4 bytes here. The next step uses
  // record, which gives the full 12 bytes, the 8-byte head included.
  EXPECT_EQ(b.steps[2].args.at("payload").bytes, (sim::Bytes{0x41, 0, 0, 0}));
  // Kept as a word, not turned into a GUID of zeros. A step may pass this NULL pointer, while a
  // [[hook]] at "null" is refused.
  EXPECT_EQ(b.steps[3].args.at("point").string, "null") << "a NULL GUID pointer";
  EXPECT_EQ(b.steps[3].args.at("record").bytes.size(), 12u);
  EXPECT_TRUE(b.steps[4].args.at("null_record").boolean);
  EXPECT_EQ(b.pointer_registry, sim::RegistryPresence::Later);
  EXPECT_TRUE(sim::NeedsDiagnostics(b));
  // A board whose sole step reads CMOS does not need the diagnostics, so the answer depends on
  // what the board uses.
  EXPECT_FALSE(sim::NeedsDiagnostics(Load("[[steps]]\ncall = \"CmosRead8\"\nindex = 1")));
}

// Every service and event of the table can be written in a board with its
// required arguments.
TEST(BoardFile, EveryStepOfTheTableLoads) {
  // The texts are generated from the loader's own table, so a service or event added there is
  // covered here at once. A new kind of argument may need its own branch below, since the last one
  // writes a plain 1.
  for (const auto& shape : sim::StepShapes()) {
    std::string text = std::string("[[steps]]\n") + (shape.is_event ? "event" : "call") + " = \"" + shape.name + "\"\n";
    for (const auto& a : shape.args) {
      // Leaving optional arguments out proves that the required ones are enough.
      if (!a.required) continue;
      text += std::string(a.name) + " = ";
      if (a.kind == sim::StepArgKind::Guid || a.kind == sim::StepArgKind::AreaType ||
          a.kind == sim::StepArgKind::AreaId || a.kind == sim::StepArgKind::HookPoint ||
          a.kind == sim::StepArgKind::Text /* ---- consoles: any string is text */) {
        // One GUID text serves five kinds, because area types, area ids and hook points can be
        // given as GUIDs and a text argument takes any string.
        text += "\"7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B\"\n";
      } else if (a.kind == sim::StepArgKind::Bool) {
        text += "true\n";
      } else if (a.kind == sim::StepArgKind::List || a.kind == sim::StepArgKind::Bytes) {
        text += "[";
        // Writes the smallest list the argument allows: min_items = 3 gives [1, 1, 1], and 0 gives
        // [].
        for (size_t i = 0; i < a.min_items; ++i) text += i ? ", 1" : "1";
        text += "]\n";
      } else {
        text += "1\n";
      }
    }
    // A module's action needs the module to be waiting for it.
    if (shape.target == sim::StepTarget::Module) text = "[runtime_pointer_registry]\npresent = \"later\"\n" + text;
    if (shape.target == sim::StepTarget::Module) text = "[setup_policy_ready]\npresent = \"later\"\n" + text;
    sim::Board b;
    // The board is declared outside the macro so that the loaded value is still there for the
    // checks that follow.
    ASSERT_NO_THROW(b = Load(text)) << text;
    // Confirms that the added tables brought in no step of their own before steps[0] is used.
    ASSERT_EQ(b.steps.size(), 1u);
    EXPECT_EQ(b.steps[0].name, shape.name);
    EXPECT_EQ(b.steps[0].is_event, shape.is_event);
  }
}

// Whatever a damaged board file holds, loading it either succeeds or raises
// one BoardError line naming the file: cut the default board short at many
// places and overwrite single characters with ones that matter to TOML.
TEST(BoardFile, DamagedBoardsGiveOneLineErrors) {
  // Opened in binary so that the offsets below count the file's real bytes.
  std::ifstream f(PSD_SOURCE_DIR "/boards/default.toml", std::ios::binary);
  // The extra parentheses stop this line from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // A file that could not be opened gives an empty text and no variants; this stops the test with
  // a clear cause.
  ASSERT_GT(text.size(), 1000u);
  std::vector<std::string> damaged;
  // Starts at 0, so the empty text, which is a good board, is among the variants. The strides of 5
  // and 11 bound the work: 1000 characters would give 200 cuts and 91 * 6 = 546 overwrites.
  for (size_t cut = 0; cut < text.size(); cut += 5) damaged.push_back(text.substr(0, cut));
  for (size_t at = 0; at < text.size(); at += 11)
    for (char c : {'"', '[', '=', '\n', '0', 'x'}) {
      // Works on a fresh copy, so a variant has one damaged character. Where that character is
      // already the one written, the text is unchanged and loads.
      std::string t = text;
      t[at] = c;
      damaged.push_back(t);
    }
  size_t failed = 0;
  for (const auto& t : damaged) {
    try {
      // The real boards folder is the base, so asset paths still resolve and an error comes from
      // the damage, not from a missing file.
      sim::LoadBoardText(t, "d.toml", PSD_SOURCE_DIR "/boards");
    } catch (const sim::BoardError& e) {
      // Another exception type is not caught here and ends the test as a failure.
      ++failed;
      std::string m = e.what();
      EXPECT_EQ(m.rfind("d.toml: ", 0), 0u) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
  // Most damage is caught; some (a cut between entries) leaves a good board.
  EXPECT_GT(failed, damaged.size() / 2);
  // Guards the other side: a loader that refused everything would pass the checks above.
  EXPECT_LT(failed, damaged.size());
}

// ------------------------------------------------------------------ files
class BoardOnDisk : public ::testing::Test {
 protected:
  // The process id and the test's name make the folder distinct, so tests running in parallel
  // processes do not touch each other's files. Removing it first clears what an aborted run with
  // the same name left behind.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("board_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // Write does not create folders, so the ones the tests use have to exist beforehand.
    std::filesystem::create_directories(dir_ / "boards" / "assets");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::filesystem::path& rel, const std::string& data) {
    // The temporary stream is closed at the end of this statement, so the data is on disk before a
    // test loads it. Binary mode keeps the bytes as given.
    std::ofstream(dir_ / rel, std::ios::binary) << data;
  }
  std::filesystem::path dir_;
};

TEST_F(BoardOnDisk, AssetPathsAreRelativeToTheBoardFile) {
  Write("boards/assets/data.bin", std::string("\x01\x02\x03", 3));
  Write("boards/assets/cmos.bin", std::string("\x11\x22", 2));
  // The asset paths start at the board file's folder: "assets/cmos.bin" means
  // boards/assets/cmos.bin under the temporary directory. Three loaders of files are tried: CMOS,
  // a PCD value and a raw firmware file.
  Write("boards/b.toml", R"(
[machine]
cmos = "assets/cmos.bin"
[[pcd]]
space = "C51F1883-DF00-4F6A-08A0-369F6098FDAF"
token = 1
file = "assets/data.bin"
[[fv.file]]
guid = "5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10"
raw = "assets/data.bin"
)");
  sim::Board b = sim::LoadBoardFile(dir_ / "boards" / "b.toml");
  // The name comes from the file name without folder or extension, and source keeps the path that
  // was passed in.
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(b.source, (dir_ / "boards" / "b.toml").string());
  EXPECT_EQ(b.cmos, (sim::Bytes{0x11, 0x22}));
  EXPECT_EQ(b.pcds.at(0).value, (sim::Bytes{1, 2, 3}));
  EXPECT_EQ(b.volumes.at(0).files.at(0).sections.at(0).data, (sim::Bytes{1, 2, 3}));
}

TEST_F(BoardOnDisk, ErrorsNameTheFileAsGiven) {
  // The asset is not created, so reading it is the one thing that can fail.
  Write("boards/b.toml", "[[fv.file]]\nguid = \"5B3C7E2A-9D41-4F6B-8E0C-2A71D94C3B10\"\nraw = \"assets/logo.bmp\"\n");
  std::string path = (dir_ / "boards" / "b.toml").string();
  try {
    sim::LoadBoardFile(path);
    FAIL() << "loaded";
  } catch (const sim::BoardError& e) {
    // The line begins with the board's path as the caller gave it, but quotes the asset as the
    // board wrote it, not joined to the folder. The key has no index on fv because the text has no
    // [[fv]] table.
    EXPECT_EQ(std::string(e.what()), path + ": fv.file[0].raw: cannot read assets/logo.bmp: No such file or directory");
  }
}

TEST_F(BoardOnDisk, CmosFileLargerThanCmos) {
  // One byte over the limit. The file exists and can be read, so the size is what is refused, in a
  // wording that differs from the one for a list that is too long.
  Write("boards/assets/cmos.bin", std::string(129, '\0'));
  std::string e = ErrorOf("[machine]\ncmos = \"assets/cmos.bin\"", dir_ / "boards");
  EXPECT_EQ(e, "t.toml: machine.cmos: the file holds 129 bytes; CMOS has 128");
}

// ------------------------------------------------------------------ GUIDs and statuses
TEST(Guid, ParseAndFormatRoundTrip) {
  // Lower case and surrounding braces are accepted on input, and output is plain upper case. The
  // all-zero and all-F rows are the extremes of the fields.
  struct Case {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"C51F1883-DF00-4F6A-08A0-369F6098FDAF", "C51F1883-DF00-4F6A-08A0-369F6098FDAF"},
      {"bd99c1da-24d9-4c8d-9478-e68c50d839e1", "BD99C1DA-24D9-4C8D-9478-E68C50D839E1"},
      {"{4984C644-3E96-4152-ACA0-4EA278EAEF4E}", "4984C644-3E96-4152-ACA0-4EA278EAEF4E"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    EFI_GUID g;
    ASSERT_TRUE(sim::ParseGuid(c.text, &g)) << c.text;
    EXPECT_EQ(sim::FormatGuid(g), c.formatted);
    EFI_GUID again;
    // Parses the printed text as well, so what boardsim prints can be pasted into a board file.
    ASSERT_TRUE(sim::ParseGuid(sim::FormatGuid(g), &again));
    EXPECT_TRUE(GuidsEqual(&g, &again));
  }
}

TEST(Guid, FieldsLandInTheirPlaces) {
  EFI_GUID g;
  // A round trip alone would not notice fields misplaced the same way by parser and formatter.
  // Comparing with GUID constants defined elsewhere does.
  ASSERT_TRUE(sim::ParseGuid("BD99C1DA-24D9-4C8D-9478-E68C50D839E1", &g));
  EXPECT_TRUE(GuidsEqual(&g, &gPlatformServicesProtocolGuid));
  ASSERT_TRUE(sim::ParseGuid("7739F24C-93D7-11D4-9A3A-0090273FC14D", &g));
  EXPECT_TRUE(GuidsEqual(&g, &gEfiHobListGuid));
  EXPECT_EQ(sim::FormatGuid(gEfiEventReadyToBootGuid), "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");
}

TEST(Guid, MalformedTextIsRefused) {
  // Besides lengths off by one, a wrong separator, a bad digit and an unclosed brace, two texts
  // have the right length of 36 but a hyphen at the end or a leading space. Checking the length
  // alone would let those two through.
  for (const char* bad : {"", "C51F1883", "C51F1883-DF00-4F6A-08A0-369F6098FDA", "C51F1883-DF00-4F6A-08A0-369F6098FDAF0",
                          "C51F1883_DF00-4F6A-08A0-369F6098FDAF", "C51F1883-DF00-4F6A-08A0-369F6098FDAG",
                          "{C51F1883-DF00-4F6A-08A0-369F6098FDAF", "C51F1883-DF00-4F6A08A0-369F6098FDAF-",
                          " C51F1883-DF00-4F6A-08A0-369F6098FDA"}) {
    EFI_GUID g{};
    EXPECT_FALSE(sim::ParseGuid(bad, &g)) << bad;
  }
}

TEST(Status, NamesMatchTheirValues) {
  // A sample from both ranges: errors have the top bit set, and warnings are small positive
  // numbers.
  struct Case {
    const char* name;
    EFI_STATUS value;
  } cases[] = {
      {"EFI_SUCCESS", 0},
      {"EFI_LOAD_ERROR", 0x8000000000000001ULL},
      {"EFI_UNSUPPORTED", 0x8000000000000003ULL},
      {"EFI_OUT_OF_RESOURCES", 0x8000000000000009ULL},
      {"EFI_NOT_FOUND", 0x800000000000000EULL},
      {"EFI_INCOMPATIBLE_VERSION", 0x8000000000000019ULL},
      {"EFI_END_OF_MEDIA", 0x800000000000001CULL},
      {"EFI_END_OF_FILE", 0x800000000000001FULL},
      {"EFI_COMPROMISED_DATA", 0x8000000000000021ULL},
      {"EFI_IP_ADDRESS_CONFLICT", 0x8000000000000022ULL},
      {"EFI_HTTP_ERROR", 0x8000000000000023ULL},
      {"EFI_WARN_UNKNOWN_GLYPH", 1},
      {"EFI_WARN_STALE_DATA", 5},
      {"EFI_WARN_FILE_SYSTEM", 6},
      {"EFI_WARN_RESET_REQUIRED", 7},
  };
  for (const auto& c : cases) {
    // Starts from a value that is in no row, so a parser that reports success without storing a
    // result is caught, even for EFI_SUCCESS, which is 0.
    EFI_STATUS v = 0x1234;
    ASSERT_TRUE(sim::ParseStatus(c.name, &v)) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
    EXPECT_STREQ(sim::StatusName(c.value), c.name);
  }
}

// Every code UEFI defines (errors 1-35 but for the unused 29 and 30, warnings
// 1-7) has its own name, and each name reads back as its code.
TEST(Status, EveryDefinedCodeRoundTrips) {
  std::vector<EFI_STATUS> codes = {EFI_SUCCESS};
  // Gives 33 errors, which with EFI_SUCCESS and the 7 warnings below makes 41 codes.
  for (uint64_t i = 1; i <= 35; ++i)
    if (i != 29 && i != 30) codes.push_back(ENCODE_ERROR(i));
  for (uint64_t i = 1; i <= 7; ++i) codes.push_back(ENCODE_WARNING(i));
  std::set<std::string> names;
  for (EFI_STATUS c : codes) {
    std::string name = sim::StatusName(c);
    // An unnamed code would print as a number starting with 0x and fail here.
    EXPECT_EQ(name.rfind("EFI_", 0), 0u) << std::hex << c << " has no name: " << name;
    // Both sides are booleans: the EFI_WARN_ prefix must be there for warnings, and must be
    // missing for errors and for success.
    EXPECT_EQ(name.rfind("EFI_WARN_", 0) == 0, !EFI_ERROR(c) && c != EFI_SUCCESS) << name;
    names.insert(name);
    EFI_STATUS back;
    ASSERT_TRUE(sim::ParseStatus(name, &back)) << name;
    EXPECT_EQ(back, c) << name;
  }
  // The set drops duplicates, so equal sizes mean that no two codes share a name.
  EXPECT_EQ(names.size(), codes.size());
}

TEST(Status, UnnamedCodesPrintAsNumbersAndReadBack) {
  // These are an unused number inside the error range, an error beyond it, the first warning past
  // the last named one, and a value wider than 32 bits.
  for (EFI_STATUS c : {ENCODE_ERROR(29), ENCODE_ERROR(0x63), ENCODE_WARNING(8), 0x1234567890ULL}) {
    std::string name = sim::StatusName(c);
    // The number is printed with the 0x prefix that ParseStatus requires, which is what makes the
    // way back work.
    EXPECT_EQ(name.rfind("0x", 0), 0u) << name;
    EFI_STATUS back;
    ASSERT_TRUE(sim::ParseStatus(name, &back)) << name;
    EXPECT_EQ(back, c);
  }
  // Two unnamed texts can be used together.
  std::string a = sim::StatusName(ENCODE_ERROR(0x70)), b = sim::StatusName(ENCODE_ERROR(0x71));
  EXPECT_NE(a, b);
  // Asking for the first code again, after another one was formatted, must give the same text.
  EXPECT_EQ(std::string(sim::StatusName(ENCODE_ERROR(0x70))), a);
}

TEST(Status, UnknownNamesAreRefused) {
  // Names are matched by case and in full. Numbers need 0x, at least one hex digit and no more
  // than 64 bits: "0x10000000000000000" is 2^64, one too many. "14" is refused for lack of the
  // prefix, although 14 is the code inside EFI_NOT_FOUND.
  for (const char* bad : {"", "EFI_SUCESS", "efi_success", "SUCCESS", "0x", "0xZZ", "0x10000000000000000", "14"}) {
    EFI_STATUS v;
    EXPECT_FALSE(sim::ParseStatus(bad, &v)) << bad;
  }
}

}  // namespace
