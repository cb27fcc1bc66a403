// The default-certificate check through the diagnostics protocol: the
// resource table, dbDefault's signature lists (lying sizes included) and the
// default-certificate file, with the hash module over OpenSSL.
#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "../driver/DriverBoot.h"
#include "Pattern.h"
#include "core/Diagnostics.h"
#include "logo/DefaultCertificate.h"
#include "platform/Esrt.h"
#include "platform/SignatureList.h"
#include "sim/modules/LogoModules.h"

using namespace sim;
using testing_support::DiagBoot;

namespace {

constexpr EFI_GUID kOwner = {0x0A0B0C0D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr EFI_GUID kOtherClass = {0x77777777, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

Bytes Certificate() { return pattern::File("default-certificate.der"); }

// Computes the reference digest straight from OpenSSL, without going through the driver. The
// buffer needs its 32 bytes up front because EVP_Digest writes through the raw pointer and does
// not grow the vector.
Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes X509List(std::vector<Bytes> certificates) {
  return BuildSignatureList(gEfiCertX509Guid, kOwner, certificates);
}

// Overwrites a 32-bit field, the way a damaged or hostile list lies.
Bytes With32(Bytes b, size_t offset, uint32_t value) {
  // Stores the value low byte first, as UEFI structures expect: 27 becomes 1B 00 00 00. at()
  // throws if the field would run past the end, so a wrong offset fails the test instead of
  // corrupting memory.
  for (int i = 0; i < 4; ++i) b.at(offset + i) = uint8_t(value >> (8 * i));
  return b;
}

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

// The case tables fill this by position, so reordering or inserting a field silently changes what
// their rows mean. Left at its defaults it describes a board with no resource table, no dbDefault,
// no certificate file and a working hash protocol.
struct Sources {
  std::vector<Board::EsrtEntrySetup> esrt;  // installed when not empty
  bool esrt_empty_table = false;           // a table with no entries
  std::optional<Bytes> db_default;
  std::optional<Bytes> file;
  bool hash = true;
  std::optional<EFI_STATUS> hash_fail;
  std::optional<uint32_t> esrt_count;  // what FwResourceCount claims
  std::optional<uint32_t> esrt_count_max;
};

Board MakeBoard(const Sources& s) {
  Board b;
  b.hash.present = s.hash;
  b.hash.fail = s.hash_fail;
  // The two count overrides take effect only inside this branch. A row that lies about the count
  // therefore needs entries or esrt_empty_table, as the 16-byte table claiming 0xFFFFFFFF entries
  // does.
  if (!s.esrt.empty() || s.esrt_empty_table) {
    b.esrt.present = true;
    b.esrt.entries = s.esrt;
    b.esrt.count = s.esrt_count;
    b.esrt.count_max = s.esrt_count_max;
  }
  if (s.db_default) b.variables.push_back({u"dbDefault", gEfiGlobalVariableGuid,
                                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                               EFI_VARIABLE_RUNTIME_ACCESS,
                                           *s.db_default});
  // The volume is added even when it holds no file, so a lookup still has a volume to search and
  // FileReads can record the attempt.
  FirmwareVolume own{"own", {}};
  if (s.file) {
    FvFile f;
    f.name = gDefaultCertFileGuid;
    f.sections.push_back({EFI_SECTION_RAW, *s.file});
    own.files.push_back(f);
  }
  b.volumes.push_back(own);
  return b;
}

std::vector<Board::EsrtEntrySetup> Entries(size_t count, std::optional<size_t> alternate_at) {
  std::vector<Board::EsrtEntrySetup> v(count);
  for (size_t i = 0; i < count; ++i) {
    v[i].fw_class = kOtherClass;
    // Gives each filler entry its own class: entry 299 gets Data1 0x77777777 + 299 = 0x777778A2.
    // Only the entry chosen by alternate_at can then match.
    v[i].fw_class.Data1 += uint32_t(i);
    v[i].fw_type = EsrtFwTypeDeviceFirmware;
  }
  if (alternate_at) v.at(*alternate_at).fw_class = gAlternateLogoFwClassGuid;
  return v;
}

// Counts over the whole trace since boot, so one result means little by itself; Check compares the
// values before and after the query.
size_t DbDefaultReads(DiagBoot& d) {
  size_t n = 0;
  for (const TraceEntry* e : d.boot.trace().Find(TraceKind::Call, "GetVariable"))
    if (e->detail.rfind("dbDefault", 0) == 0) ++n;
  return n;
}

// Sums the section reads of every volume, whichever file they were for. Check zeroes the counters
// first so that reads made while booting are not counted.
uint64_t FileReads(DiagBoot& d) {
  uint64_t n = 0;
  for (VolumeObject* v : d.fw().volumes()) n += v->read_section_calls;
  return n;
}

// Counts hash calls made so far, failed ones included: the failing-hash row expects 1.
size_t Hashes(DiagBoot& d) { return LogoModulesOf(d.fw())->hash().calls().size(); }

struct Case {
  const char* name;
  Sources setup;
  BOOLEAN answer;
  bool reads_db_default;
  bool reads_file;
  std::optional<size_t> hashes;  // when the count matters
};

// Boots a fresh board, takes baselines, asks once and compares. The baselines must come after the
// boot and before the query, or the driver's own start-up activity would be charged to the check.
// The driver argument selects an image built with other options.
void Check(const Case& c, const char* driver = PSD_DIAG_DRIVER_IMAGE) {
  SCOPED_TRACE(c.name);
  DiagBoot d(MakeBoard(c.setup), driver);
  ASSERT_NE(d.diag, nullptr);
  for (VolumeObject* v : d.fw().volumes()) v->read_section_calls = 0;
  const size_t reads_before = DbDefaultReads(d);
  const size_t hashes_before = Hashes(d);
  const auto live_before = d.LiveBesidesRegistry().size();
  EXPECT_EQ(d.diag->HasDefaultCertificate(), c.answer);
  // Tests only whether dbDefault was read, not how many GetVariable calls that took.
  EXPECT_EQ(DbDefaultReads(d) > reads_before, c.reads_db_default);
  EXPECT_EQ(FileReads(d) > 0, c.reads_file);
  if (c.hashes) EXPECT_EQ(Hashes(d) - hashes_before, *c.hashes);
  EXPECT_EQ(d.LiveBesidesRegistry().size(), live_before) << "every buffer read was freed";
  EXPECT_TRUE(d.fw().violations().empty());
  // Nothing is cached: a second call reads everything again and answers alike.
  EXPECT_EQ(d.diag->HasDefaultCertificate(), c.answer);
}

}  // namespace

TEST(DefaultCertificate, TheDigestIsTheTestCertificatesSha256) {
  const Bytes cert = Certificate();
  ASSERT_EQ(cert.size(), 785u) << "the certificate looked for is 785 bytes";
  DiagBoot d(MakeBoard({}));
  ASSERT_NE(d.diag, nullptr);
  for (const Bytes& data : {cert, Bytes{}, Bytes{'a', 'b', 'c'}, Filled(4096, 0x5A)}) {
    UINT8 digest[32];
    // The 0xEE fill makes a digest that was never written differ from the expected one.
    std::memset(digest, 0xEE, sizeof digest);
    ASSERT_EQ(d.diag->ComputeSha256(data.data(), data.size(), digest), EFI_SUCCESS);
    EXPECT_EQ(Bytes(digest, digest + 32), Sha256(data));
  }
}

TEST(DefaultCertificate, ComputeSha256WithoutOrWithAFailingHashProtocol) {
  const Bytes cert = Certificate();
  struct HashCase {
    bool present;
    std::optional<EFI_STATUS> fail;
    // Both failing statuses are expected to come back as EFI_ABORTED, so the caller does not see
    // the protocol's own error. A missing protocol stays distinguishable as EFI_NOT_FOUND.
    EFI_STATUS expected;
  } cases[] = {{false, {}, EFI_NOT_FOUND}, {true, EFI_DEVICE_ERROR, EFI_ABORTED}, {true, EFI_UNSUPPORTED, EFI_ABORTED}};
  for (const HashCase& c : cases) {
    Sources s;
    s.hash = c.present;
    s.hash_fail = c.fail;
    DiagBoot d(MakeBoard(s));
    ASSERT_NE(d.diag, nullptr);
    UINT8 digest[32];
    std::memset(digest, 0xEE, sizeof digest);
    EXPECT_EQ(d.diag->ComputeSha256(cert.data(), cert.size(), digest), c.expected);
    if (c.present) EXPECT_EQ(Bytes(digest, digest + 32), Bytes(32, 0)) << "the digest was zeroed before the call";
  }
}

TEST(DefaultCertificate, ResourceTableAndDbDefault) {
  const Bytes cert = Certificate();
  Bytes damaged = cert;
  // One flipped bit keeps the length at 785, so this copy gets as far as being hashed and is
  // rejected by its digest. The 100-byte one below is rejected by length, with no hash.
  damaged[400] ^= 0x01;
  const Bytes short_cert = Filled(100, 0x30);
  // This list is 829 bytes: a 28-byte header, a 16-byte owner GUID and the 785-byte certificate.
  // The list size sits at offset 16, which is the field With32 overwrites below.
  const Bytes good_list = X509List({cert});
  // The flags pin the search order: a match in the resource table leaves dbDefault unread, and a
  // match in dbDefault leaves the file unread. No row supplies a file, yet reads_file is true on
  // every FALSE row because the attempt itself counts. The hash counts show how far the walk got:
  // with the certificate as second signature, one hash means only the damaged first one was
  // examined. A size below the 28-byte header, such as 0 or 27, stops the walk before the good
  // list behind it.
  const Case cases[] = {
      {"nothing at all", {}, FALSE, true, true, 0},
      {"the resource table's third entry has the class", {Entries(5, 2)}, TRUE, false, false, 0},
      {"a resource table of 300 entries, the class in the last", {Entries(300, 299)}, TRUE, false, false, 0},
      {"a resource table without the class", {Entries(4, {})}, FALSE, true, true, 0},
      {"a resource table with no entries", {{}, true}, FALSE, true, true, 0},
      {"a count beyond the maximum: the table is not read", {Entries(2, 1), false, {}, {}, true, {}, 2, 1}, FALSE,
       true, true, 0},
      {"a 16-byte table claiming 0xFFFFFFFF entries", {{}, true, {}, {}, true, {}, 0xFFFFFFFF, 0}, FALSE, true, true,
       0},
      {"a list of another length, then the certificate", {{}, false, Cat({X509List({short_cert}), good_list})},
       TRUE, true, false, 1},
      {"the certificate as the second signature of a list",
       {{}, false, BuildSignatureList(gEfiCertX509Guid, kOwner, {damaged, cert})}, FALSE, true, true, 1},
      {"a first list of size 0 ends the walk", {{}, false, Cat({With32(X509List({short_cert}), 16, 0), good_list})},
       FALSE, true, true, 0},
      {"a first list of size 27 ends the walk", {{}, false, Cat({With32(X509List({short_cert}), 16, 27), good_list})},
       FALSE, true, true, 0},
      {"a list claiming 4 GiB still shows its own certificate", {{}, false, With32(good_list, 16, 0xFFFFFFFF)}, TRUE,
       true, false, 1},
      {"a list whose size points past the end, then nothing",
       {{}, false, With32(X509List({short_cert}), 16, 0xFFFFFFF0)}, FALSE, true, true, 0},
      {"the certificate cut one byte short", {{}, false, Bytes(good_list.begin(), good_list.end() - 1)}, FALSE, true,
       true, 0},
      {"only part of a header", {{}, false, Filled(20, 0x01)}, FALSE, true, true, 0},
      {"a damaged certificate of the right length", {{}, false, X509List({damaged})}, FALSE, true, true, 1},
      {"the signature type is not looked at",
       {{}, false, BuildSignatureList(gEfiCertSha256Guid, kOwner, {cert})}, TRUE, true, false, 1},
      {"a header size moves the certificate from where it is looked for",
       {{}, false, BuildSignatureList(gEfiCertX509Guid, kOwner, {cert}, 16)}, FALSE, true, true, 1},
      {"no hash protocol: no match", {{}, false, good_list, {}, false}, FALSE, true, true, 0},
      {"no hash protocol, but the resource table answers", {Entries(1, 0), false, good_list, {}, false}, TRUE, false,
       false, 0},
      {"a failing hash: no match", {{}, false, good_list, {}, true, EFI_DEVICE_ERROR}, FALSE, true, true, 1},
  };
  for (const Case& c : cases) Check(c);
}

TEST(DefaultCertificate, TheFileHoldsOneWholeCertificate) {
  const Bytes cert = Certificate();
  Bytes damaged = cert;
  damaged[0] ^= 0xFF;
  // In this build the file must be exactly 785 bytes before it is hashed, so the 829-byte list
  // around the same certificate gives no hash. dbDefault is absent in all but the last row but is
  // still queried first.
  const Case cases[] = {
      {"the certificate", {{}, false, {}, cert}, TRUE, true, true, 1},
      {"784 bytes: no hash", {{}, false, {}, Bytes(cert.begin(), cert.end() - 1)}, FALSE, true, true, 0},
      {"786 bytes: no hash", {{}, false, {}, Cat({cert, Bytes{0}})}, FALSE, true, true, 0},
      {"785 other bytes", {{}, false, {}, damaged}, FALSE, true, true, 1},
      {"the certificate inside a signature list", {{}, false, {}, X509List({cert})}, FALSE, true, true, 0},
      {"dbDefault answers first", {{}, false, X509List({cert}), cert}, TRUE, true, false, 1},
  };
  for (const Case& c : cases) Check(c);
}

TEST(DefaultCertificate, TheFileAsSignatureListsWhenBuiltSo) {
  const Bytes cert = Certificate();
  const Bytes good_list = X509List({cert});
  // 28 + 16 + 64 = 108 bytes, so an honest size leads the walk to the good list at offset 108. The
  // rows that overwrite the size with 0x7FFFFFFF or 0 expect that list never to be reached.
  const Bytes other = X509List({Filled(64, 0x44)});
  const Case cases[] = {
      {"the certificate in the second list", {{}, false, {}, Cat({other, good_list})}, TRUE, true, true, 1},
      {"the bare certificate is no list", {{}, false, {}, cert}, FALSE, true, true, 0},
      {"a lone header is not examined", {{}, false, {}, Bytes(good_list.begin(), good_list.begin() + 28)}, FALSE,
       true, true, 0},
      {"a list whose size points past the end", {{}, false, {}, Cat({With32(other, 16, 0x7FFFFFFF), good_list})},
       FALSE, true, true, 0},
      {"a list of size 0", {{}, false, {}, Cat({With32(other, 16, 0), good_list})}, FALSE, true, true, 0},
      {"the certificate cut short", {{}, false, {}, Bytes(good_list.begin(), good_list.end() - 10)}, FALSE, true,
       true, 0},
  };
  // This image parses the file as signature lists, which reverses two results of the previous
  // test: the bare certificate no longer matches, and one wrapped in a list does.
  for (const Case& c : cases) Check(c, PSD_DRIVER_DIAG_CERT_FILE_LISTS);
}

TEST(DefaultCertificate, BuiltOffItAnswersFalseWithoutReadingAnything) {
  const Bytes cert = Certificate();
  // All three sources hold a match, so if any were still consulted the answer or one of the read
  // flags would change.
  Check({"everything that would answer TRUE", {Entries(3, 0), false, X509List({cert}), cert}, FALSE, false, false, 0},
      PSD_DRIVER_DIAG_CERT_CHECK_OFF);
}
