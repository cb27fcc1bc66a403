// The firmware image is a PE32+ EFI runtime driver that a DXE dispatcher can
// load: x64, PE32+, the EFI runtime-driver subsystem, an entry point inside
// .text, nothing imported and base relocations present (the image is placed
// wherever the firmware finds room).
//
// Each requirement is checked on the built image and, to show that the check
// can fail, on a copy damaged in exactly that respect.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#if __has_include("psd_paths.h")
#include "psd_paths.h"
#endif
#ifndef PSD_EFI_IMAGE
#define PSD_EFI_IMAGE ""
#endif

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;
// Positions in PeView::directories, counted in entries. DirectoryOffset turns one into a file
// offset at 8 bytes per entry, so index 5 lies 40 bytes past the start of the table.
constexpr size_t kImportDirectory = 1;
constexpr size_t kBaseRelocationDirectory = 5;

// Bounded little-endian reads: nullopt past the end.
std::optional<uint32_t> Read(const Bytes& b, size_t offset, size_t width) {
  // Comparing against the space left avoids the sum offset + width, which could wrap. In a
  // 100-byte file, offset 98 with width 4 fails because 4 > 2. The first test has to come first,
  // or the subtraction would underflow.
  if (offset > b.size() || width > b.size() - offset) return std::nullopt;
  uint32_t value = 0;
  // The lowest byte comes first, so the bytes 4D 5A read as 0x5A4D. The width may be at most 4,
  // since the result holds 32 bits.
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(b[offset + i]) << (8 * i);
  return value;
}

void Write(Bytes& b, size_t offset, size_t width, uint32_t value) {
  // A failed ASSERT returns from this function only. The calling damage function carries on with
  // the bytes unchanged.
  ASSERT_LE(offset + width, b.size());
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct Section {
  std::string name;
  uint32_t virtual_size = 0;
  // Virtual addresses are relative to the image base, while the raw fields are positions in the
  // file. BaseRelocationsPresent converts from one to the other.
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

// What Parse found, copied out of the bytes. The offsets are kept beside the values so that a
// damage function can patch the very field that a violation function judges.
struct PeView {
  // Where the headers sit in the file.
  size_t pe_offset = 0;
  size_t coff_offset = 0;
  size_t optional_offset = 0;
  size_t directories_offset = 0;

  uint16_t machine = 0;
  uint16_t magic = 0;
  uint16_t subsystem = 0;
  uint32_t entry_point = 0;
  std::vector<Section> sections;
  std::vector<DataDirectory> directories;

  // Does no range check: callers compare the index with directories.size() first.
  size_t DirectoryOffset(size_t index) const { return directories_offset + index * 8; }
  const Section* SectionAt(uint32_t rva) const {
    for (const Section& s : sections) {
      // The end is exclusive: a section at 0x1000 of size 0x200 holds 0x11FF but not 0x1200.
      // Subtracting after the first comparison avoids overflow in address + size. The pointer
      // returned points into this view's vector.
      if (rva >= s.virtual_address && rva - s.virtual_address < s.virtual_size) return &s;
    }
    return nullptr;
  }
  const Section* Named(const std::string& name) const {
    for (const Section& s : sections) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
};

// Parses the headers, checking that every header and section table lies in
// the file. Field values are left for the requirements to judge.
std::optional<PeView> Parse(const Bytes& b, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<PeView> {
    *error = why;
    return std::nullopt;
  };
  PeView pe;
  // An empty optional compares unequal to any value, so a file too short to hold the signature
  // ends here as well.
  if (Read(b, 0, 2) != 0x5A4Du) return fail("no MZ signature at offset 0");
  auto lfanew = Read(b, 0x3C, 4);
  if (!lfanew) return fail("DOS header cut short");
  pe.pe_offset = *lfanew;
  if (Read(b, pe.pe_offset, 4) != 0x00004550u) return fail("no PE\\0\\0 signature where e_lfanew points");

  pe.coff_offset = pe.pe_offset + 4;
  auto machine = Read(b, pe.coff_offset + 0, 2);
  auto section_count = Read(b, pe.coff_offset + 2, 2);
  auto optional_size = Read(b, pe.coff_offset + 16, 2);
  if (!machine || !section_count || !optional_size) return fail("COFF header cut short");
  pe.machine = static_cast<uint16_t>(*machine);

  pe.optional_offset = pe.coff_offset + 20;
  // Once this holds, whatever lies inside the declared optional header also lies in the file. The
  // directory loop below relies on it when it dereferences Read without a test.
  if (pe.optional_offset + *optional_size > b.size()) return fail("optional header runs past the file");
  auto magic = Read(b, pe.optional_offset + 0, 2);
  auto entry = Read(b, pe.optional_offset + 16, 4);
  auto subsystem = Read(b, pe.optional_offset + 68, 2);
  auto rva_count = Read(b, pe.optional_offset + 108, 4);
  // PE32+ has 112 bytes before its data directories. Refusing a smaller header also keeps the
  // subtraction below from going negative. The magic itself is not judged here, so an image with
  // the wrong magic still parses and reaches its requirement.
  if (!magic || !entry || !subsystem || !rva_count || *optional_size < 112) {
    return fail("optional header too short for PE32+");
  }
  pe.magic = static_cast<uint16_t>(*magic);
  pe.entry_point = *entry;
  pe.subsystem = static_cast<uint16_t>(*subsystem);

  pe.directories_offset = pe.optional_offset + 112;
  // Dividing the space avoids multiplying an untested count. A 240-byte header has room for (240 -
  // 112) / 8 = 16 directories.
  if (*rva_count > (*optional_size - 112) / 8) return fail("data directories run past the optional header");
  for (uint32_t i = 0; i < *rva_count; ++i) {
    pe.directories.push_back({*Read(b, pe.DirectoryOffset(i), 4), *Read(b, pe.DirectoryOffset(i) + 4, 4)});
  }

  // The section table follows the optional header at its declared size, whatever number of
  // directories is in use.
  const size_t table = pe.optional_offset + *optional_size;
  for (uint32_t i = 0; i < *section_count; ++i) {
    const size_t at = table + i * 40;
    if (at + 40 > b.size()) return fail("section table runs past the file");
    Section s;
    // A name that fills all 8 bytes has no terminating zero, so the length has to be capped.
    s.name.assign(reinterpret_cast<const char*>(&b[at]), strnlen(reinterpret_cast<const char*>(&b[at]), 8));
    s.virtual_size = *Read(b, at + 8, 4);
    s.virtual_address = *Read(b, at + 12, 4);
    s.raw_size = *Read(b, at + 16, 4);
    s.raw_offset = *Read(b, at + 20, 4);
    // A section without file data may carry any raw offset, so the range is tested only when
    // raw_size is non-zero.
    if (s.raw_size != 0 && (s.raw_offset > b.size() || s.raw_size > b.size() - s.raw_offset)) {
      return fail("section data runs past the file");
    }
    pe.sections.push_back(s);
  }
  return pe;
}

// A requirement on the image, and a way to break exactly it.
struct Requirement {
  const char* name;
  // Empty when met; otherwise what is wrong.
  std::function<std::string(const Bytes&, const PeView&)> violation;
  // Receives the copy to change and the view of the undamaged image, whose offsets still fit
  // because damage overwrites bytes in place.
  std::function<void(Bytes&, const PeView&)> damage;
};

std::string Expect(bool ok, const std::string& what) { return ok ? std::string() : what; }

// Parse tests the two signatures too, so damage to them shows up as an "unreadable" result from
// Violation. The other rows leave the headers parseable and are caught by their own violation
// function.
const Requirement kRequirements[] = {
    {"DosSignature",
     [](const Bytes& b, const PeView&) { return Expect(Read(b, 0, 2) == 0x5A4Du, "no MZ"); },
     [](Bytes& b, const PeView&) { Write(b, 0, 2, 0x4D5A); }},
    {"PeSignature",
     [](const Bytes& b, const PeView& pe) { return Expect(Read(b, pe.pe_offset, 4) == 0x4550u, "no PE\\0\\0"); },
     [](Bytes& b, const PeView& pe) { Write(b, pe.pe_offset, 4, 0x4550 | (1u << 24)); }},
    {"MachineIsX64",
     [](const Bytes&, const PeView& pe) { return Expect(pe.machine == kMachineX64, "Machine " + std::to_string(pe.machine)); },
     [](Bytes& b, const PeView& pe) { Write(b, pe.coff_offset, 2, 0x014C); }},
    {"OptionalHeaderIsPe32Plus",
     [](const Bytes&, const PeView& pe) { return Expect(pe.magic == kPe32PlusMagic, "magic " + std::to_string(pe.magic)); },
     [](Bytes& b, const PeView& pe) { Write(b, pe.optional_offset, 2, 0x10B); }},
    {"SubsystemIsEfiRuntimeDriver",
     [](const Bytes&, const PeView& pe) {
       return Expect(pe.subsystem == kSubsystemEfiRuntimeDriver, "Subsystem " + std::to_string(pe.subsystem));
     },
     [](Bytes& b, const PeView& pe) { Write(b, pe.optional_offset + 68, 2, 11); }},
    {"EntryPointInsideText",
     [](const Bytes&, const PeView& pe) {
       const Section* text = pe.Named(".text");
       if (text == nullptr) return std::string("no .text section");
       // Both lookups return pointers into the same vector, so comparing pointers tells whether
       // they found the same section. An entry point outside all sections gives null and fails.
       return Expect(pe.SectionAt(pe.entry_point) == text, "entry point outside .text");
     },
     [](Bytes& b, const PeView& pe) {
       const Section* text = pe.Named(".text");
       ASSERT_NE(text, nullptr);
       // The end of .text is exclusive, so this is the first address that no longer counts as
       // inside.
       Write(b, pe.optional_offset + 16, 4, text->virtual_address + text->virtual_size);
     }},
    {"ImportDirectoryEmpty",
     [](const Bytes&, const PeView& pe) {
       // An image with too few directories to have this one imports nothing and passes. For base
       // relocations the same situation is a violation.
       if (pe.directories.size() <= kImportDirectory) return std::string();
       const DataDirectory& d = pe.directories[kImportDirectory];
       return Expect(d.rva == 0 && d.size == 0, "imports present");
     },
     [](Bytes& b, const PeView& pe) {
       ASSERT_GT(pe.directories.size(), kImportDirectory);
       Write(b, pe.DirectoryOffset(kImportDirectory), 4, pe.sections.front().virtual_address);
       // The non-zero size is enough to trip the check, whatever address was written above.
       Write(b, pe.DirectoryOffset(kImportDirectory) + 4, 4, 40);
     }},
    {"BaseRelocationsPresent",
     [](const Bytes& b, const PeView& pe) {
       if (pe.directories.size() <= kBaseRelocationDirectory) return std::string("no relocation directory");
       const DataDirectory& d = pe.directories[kBaseRelocationDirectory];
       if (d.size < 8) return std::string("relocation directory empty");
       const Section* s = pe.SectionAt(d.rva);
       if (s == nullptr) return std::string("relocation directory outside every section");
       // The first block: page RVA, then a block size covering at least its header.
       const size_t at = s->raw_offset + (d.rva - s->virtual_address);
       // Read gives nullopt if the converted file offset falls past the end, and that counts as a
       // malformed block.
       auto block_size = Read(b, at + 4, 4);
       return Expect(block_size && *block_size >= 8 && *block_size <= d.size, "malformed first relocation block");
     },
     [](Bytes& b, const PeView& pe) {
       ASSERT_GT(pe.directories.size(), kBaseRelocationDirectory);
       Write(b, pe.DirectoryOffset(kBaseRelocationDirectory), 4, 0);
       Write(b, pe.DirectoryOffset(kBaseRelocationDirectory) + 4, 4, 0);
     }},
};

// Named by the requirement in test listings, rather than as raw bytes.
void PrintTo(const Requirement& r, std::ostream* os) { *os << r.name; }

class EfiImageTest : public ::testing::TestWithParam<Requirement> {
 protected:
  void SetUp() override {
    const std::string path = PSD_EFI_IMAGE;
    if (path.empty()) GTEST_SKIP() << "the firmware image is not part of this build";
    std::ifstream in(path, std::ios::binary);
    if (!in) GTEST_SKIP() << path << " has not been built";
    image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string error;
    auto pe = Parse(image_, &error);
    // A missing image skips the test, but one that exists and cannot be parsed fails it. A fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_TRUE(pe.has_value()) << path << ": " << error;
    pe_ = *pe;
  }

  // Judges Bytes as a whole: a copy that no longer parses breaks the requirement.
  std::string Violation(const Requirement& r, const Bytes& bytes) {
    std::string error;
    // The bytes are parsed afresh because pe_ describes image_ and would hide damage to a header
    // field.
    auto pe = Parse(bytes, &error);
    if (!pe) return "unreadable: " + error;
    return r.violation(bytes, *pe);
  }

  Bytes image_;
  PeView pe_;
};

TEST_P(EfiImageTest, BuiltImageMeetsIt) {
  const Requirement& r = GetParam();
  EXPECT_EQ(Violation(r, image_), "") << PSD_EFI_IMAGE;
}

TEST_P(EfiImageTest, CheckCatchesAnImageDamagedThere) {
  const Requirement& r = GetParam();
  Bytes damaged = image_;
  r.damage(damaged, pe_);
  // Guards against a damage function that gave up early or wrote the values already there. The
  // check would then be tried on an intact image.
  ASSERT_NE(damaged, image_) << "the damage changed nothing";
  EXPECT_NE(Violation(r, damaged), "");
}

// The requirement's name becomes the last part of the test name, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Requirements, EfiImageTest, ::testing::ValuesIn(kRequirements),
                         [](const ::testing::TestParamInfo<Requirement>& info) { return std::string(info.param.name); });

}  // namespace
