// Board-file keys of the boot-logo modules: decoders, the hash protocol, the
// SMM variable protocol, the resource table and variables built from
// signature lists of certificate files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "BoardText.h"
#include "platform/SignatureList.h"
#include "sim/BoardFile.h"
#include "sim/modules/LogoModules.h"

namespace {

// Certificates and pictures named in the boards below are looked up in this directory.
const std::filesystem::path kData = std::filesystem::path(PSD_SOURCE_DIR) / "tests" / "data";

// These two wrappers fix the directory, so a test passes nothing but the board text.
sim::Board Load(const std::string& text) { return board_text::Load(text, kData); }
std::string ErrorOf(const std::string& text) { return board_text::ErrorOf(text, kData); }

}  // namespace

// The decoder keys come in two forms: a bare true, or a table that can add a failure status or
// take the decoder away. Both forms must end up in the same fields.
TEST(LogoBoardFile, DecodersHashSmmVariableAndResourceTable) {
  const sim::Board b = Load(R"(
[decoders]
bmp = true
jpeg = { fail = "EFI_DEVICE_ERROR" }
gif = { present = false }
png = true
tga = true

[hash]
fail = "EFI_ABORTED"

[smm_variable]
present = "later"

[esrt]
count = 3
count_max = 4
[[esrt.entry]]
fw_class = "12B99262-648C-4365-BAFD-EB869FB7EB47"
fw_type = "system"
fw_version = 0x10
[[esrt.entry]]
fw_class = "11111111-2222-3333-4444-555555555555"
fw_type = 7
last_attempt_status = 1

[[steps]]
call = "InstallSmmVariable"
)");
  // The number is the index into b.decoders: bmp is 0, jpeg 1, gif 3, png 4 and tga 5. Format 6
  // has no key in the text and shows that a decoder not mentioned is absent.
  struct Expect {
    uint32_t format;
    bool present;
    std::optional<EFI_STATUS> fail;
  } decoders[] = {{0, true, {}}, {1, true, EFI_DEVICE_ERROR}, {3, false, {}}, {4, true, {}}, {5, true, {}},
                  {6, false, {}}};
  for (const Expect& e : decoders) {
    SCOPED_TRACE(e.format);
    EXPECT_EQ(b.decoders[e.format].present, e.present);
    EXPECT_EQ(b.decoders[e.format].fail, e.fail);
  }
  // The [hash] table sets nothing but fail; naming the table is enough to make the protocol
  // present.
  EXPECT_TRUE(b.hash.present);
  EXPECT_EQ(b.hash.fail, EFI_ABORTED);
  EXPECT_EQ(b.smm_variable.presence, sim::Board::SmmVariablePresence::Later);
  ASSERT_TRUE(b.esrt.present);
  ASSERT_EQ(b.esrt.entries.size(), 2u);
  // The name "system" becomes 1, while the second entry's plain 7 is stored as it stands.
  EXPECT_EQ(b.esrt.entries[0].fw_type, 1u);
  EXPECT_EQ(b.esrt.entries[0].fw_version, 0x10u);
  EXPECT_EQ(b.esrt.entries[1].fw_type, 7u);
  EXPECT_EQ(b.esrt.entries[1].last_attempt_status, 1u);
  const sim::Bytes table = sim::BuildEsrt(b.esrt);
  // A 16-byte header and 40 bytes for each entry make 96 bytes. The length follows the two entries
  // given, although the count field says 3.
  ASSERT_EQ(table.size(), 16u + 2 * 40u);
  EXPECT_EQ(table[0], 3) << "FwResourceCount, as the board says";
  EXPECT_EQ(table[4], 4) << "FwResourceCountMax";
  EXPECT_EQ(table[8], 1) << "FwResourceVersion";
  // The first entry starts right behind the header and opens with its class GUID.
  EXPECT_EQ(std::memcmp(&table[16], &b.esrt.entries[0].fw_class, 16), 0);
}

TEST(LogoBoardFile, AVariableFromSignatureListsOfCertificateFiles) {
  const sim::Board b = Load(R"(
[[variable]]
name = "dbDefault"
guid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
[[variable.signature_list]]
owner = "0A0B0C0D-1111-2222-3333-444455556666"
signatures = ["default-certificate.der"]
[[variable.signature_list]]
type = "sha256"
owner = "0A0B0C0D-1111-2222-3333-444455556666"
signatures = ["pattern.webp", "pattern.webp"]
)");
  ASSERT_EQ(b.variables.size(), 1u);
  const sim::Bytes& data = b.variables[0].data;
  // The certificate is read here separately, so the variable is compared with the file itself and
  // not with what the board reader made of it.
  std::ifstream cert(kData / "default-certificate.der", std::ios::binary);
  const sim::Bytes der((std::istreambuf_iterator<char>(cert)), std::istreambuf_iterator<char>());
  // The sizes below use 785 as a plain number, so a replaced certificate stops the test here
  // first.
  ASSERT_EQ(der.size(), 785u);
  // A signature list has a 28-byte header, the type GUID and three 32-bit sizes. One signature
  // follows, made of a 16-byte owner and the certificate: 28 + 16 + 785 = 829.
  const size_t first = 28 + 16 + der.size();
  ASSERT_GT(data.size(), first);
  // The first list gives no type and is stored as X.509; the second asks for sha256.
  EXPECT_EQ(std::memcmp(&data[0], &gEfiCertX509Guid, 16), 0);
  // The size fields are little-endian, and values such as 829 fit in the low two bytes read here.
  EXPECT_EQ(data[16] | (data[17] << 8), int(first)) << "SignatureListSize";
  EXPECT_EQ(data[24] | (data[25] << 8), 16 + 785) << "SignatureSize";
  // The certificate starts at 44, after the 28-byte list header and the 16-byte owner.
  EXPECT_EQ(sim::Bytes(data.begin() + 44, data.begin() + 44 + 785), der);
  // The second list begins directly where the first ends, with no padding between them.
  EXPECT_EQ(std::memcmp(&data[first], &gEfiCertSha256Guid, 16), 0);
}

// The rows cover wrong types, unknown names, missing required keys and keys that exclude each
// other. Just the key is compared, so the explanation in the message is free to change.
TEST(LogoBoardFile, BadKeysAreNamed) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"[decoders]\nbmp = 3\n", "decoders.bmp"},
      {"[decoders]\nheic = true\n", "decoders.heic"},
      {"[decoders]\njpeg = { fail = \"EFI_NOPE\" }\n", "decoders.jpeg.fail"},
      {"[hash]\npresent = \"yes\"\n", "hash.present"},
      {"[smm_variable]\npresent = \"soon\"\n", "smm_variable.present"},
      {"[esrt]\n[[esrt.entry]]\nfw_type = \"system\"\n", "esrt.entry[0].fw_class"},
      {"[esrt]\n[[esrt.entry]]\nfw_class = \"12B99262-648C-4365-BAFD-EB869FB7EB47\"\nfw_type = \"bios\"\n",
       "esrt.entry[0].fw_type"},
      {"[[variable]]\nname = \"db\"\nguid = \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"\nbytes = [1]\n"
       "[[variable.signature_list]]\nowner = \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"\nsignatures = [\"pattern.png\"]\n",
       "variable[0].signature_list"},
      {"[[variable]]\nname = \"db\"\nguid = \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"\n"
       "[[variable.signature_list]]\nowner = \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"\n"
       "signatures = [\"pattern.png\", \"pattern.bmp\"]\n",
       "variable[0].signature_list[0].signatures[1]"},
      {"[[variable]]\nname = \"db\"\nguid = \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"\n"
       "[[variable.signature_list]]\nsignatures = [\"pattern.png\"]\n",
       "variable[0].signature_list[0].owner"},
  };
  for (const Case& c : cases) {
    // Puts the board text into a failure message, since the rows have no label of their own.
    SCOPED_TRACE(c.text);
    const std::string error = ErrorOf(c.text);
    // A board that loads without error fails here as well, because nothing is found in an empty
    // message.
    EXPECT_NE(error.find(std::string("t.toml: ") + c.key + ":"), std::string::npos) << error;
  }
}
