/*
 * Finds the parts of a loaded ELF image that may be saved and rewritten, and copies raw bytes to
 * and from them. WritableSegments starts from the program headers of the running process, and uses
 * Without to cut out the coverage sections that are looked up in the file on disk.
 * SourceFileObjects reads the file's symbol table to locate the variables of chosen source files.
 * Segments are half-open address ranges, and a file that cannot be read gives an empty list, not
 * an error.
 */
#include "fuzz/ImageData.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace fuzz {

// A sanitized image keeps poisoned red zones between its globals, and the
// copy crosses them. The loop must not become a call of memcpy, which the
// sanitizer intercepts; it is left to be vectorised, as it runs after every
// input.
#if defined(__clang__)
#define PSD_NO_MEMCPY_CALL no_builtin("memcpy")
#else
#define PSD_NO_MEMCPY_CALL optimize("no-tree-loop-distribute-patterns")
#endif
// Runs without address checks, so the caller must make sure both ranges are mapped. It copies
// forwards and is not meant for ranges that overlap.
__attribute__((no_sanitize("address"), PSD_NO_MEMCPY_CALL)) void RawCopy(uint8_t* to, const uint8_t* from,
                                                                         size_t size) {
  size_t i = 0;
  // Copies whole words first and the rest by byte: for 19 bytes, two words cover 0 to 15 and the
  // last loop copies 16 to 18.
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    // Going through a local word with a fixed-size copy allows any alignment of either address.
    __builtin_memcpy(&word, from + i, 8);
    __builtin_memcpy(to + i, &word, 8);
  }
  for (; i < size; ++i) to[i] = from[i];
}
#undef PSD_NO_MEMCPY_CALL

namespace {

// Sections of an image file that must not be put back: the coverage
// counters a fuzzing engine reads after each input.
std::vector<Segment> CoverageSections(const char* path, uintptr_t load_bias) {
  std::vector<Segment> out;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return out;
  Elf64_Ehdr eh{};
  std::vector<Elf64_Shdr> sections;
  std::vector<char> names;
  // The entry size and the index of the name table are checked before the headers are read as an
  // array and indexed.
  if (std::fread(&eh, sizeof eh, 1, f) == 1 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum != 0 &&
      eh.e_shstrndx < eh.e_shnum) {
    sections.resize(eh.e_shnum);
    if (std::fseek(f, long(eh.e_shoff), SEEK_SET) != 0 ||
        std::fread(sections.data(), sizeof(Elf64_Shdr), sections.size(), f) != sections.size()) {
      // Dropping a half-read table makes the loop below find nothing.
      sections.clear();
    } else {
      const Elf64_Shdr& strings = sections[eh.e_shstrndx];
      // The extra zero byte ends the last name even if the table in the file does not.
      names.resize(strings.sh_size + 1, 0);
      if (std::fseek(f, long(strings.sh_offset), SEEK_SET) != 0 ||
          std::fread(names.data(), 1, strings.sh_size, f) != strings.sh_size) {
        sections.clear();
      }
    }
  }
  std::fclose(f);
  for (const Elf64_Shdr& sh : sections) {
    // An address of 0 marks a section that is not loaded, so there is no memory to leave out.
    if (sh.sh_name >= names.size() || sh.sh_addr == 0) continue;
    const std::string name(&names[sh.sh_name]);
    // (__sancov_pcs, the table of instrumented addresses, never changes after
    // the load; left out only to spare the copy.)
    if (name == "__sancov_cntrs" || name == "__sancov_guards" || name == "__sancov_bool_flag" ||
        name == "__sancov_pcs")
      out.push_back({load_bias + sh.sh_addr, load_bias + sh.sh_addr + sh.sh_size});
  }
  return out;
}

}  // namespace

// Cuts one hole at a time out of the result so far, so holes may overlap or come in any order.
// Taking 0x2000 to 0x3000 out of 0x1000 to 0x5000 leaves 0x1000 to 0x2000 and 0x3000 to 0x5000. A
// hole that covers a range removes it.
std::vector<Segment> Without(std::vector<Segment> ranges, const std::vector<Segment>& holes) {
  for (const Segment& hole : holes) {
    std::vector<Segment> next;
    for (const Segment& r : ranges) {
      // The ends are exclusive, so a hole that merely touches a range leaves it whole.
      if (hole.end <= r.begin || r.end <= hole.begin) {
        next.push_back(r);
        continue;
      }
      if (r.begin < hole.begin) next.push_back({r.begin, hole.begin});
      if (hole.end < r.end) next.push_back({hole.end, r.end});
    }
    ranges = std::move(next);
  }
  return ranges;
}

// Picks the loaded object that has `inside` within one of its segments; any address in the image
// will do. The result is empty when no object contains it.
std::vector<Segment> WritableSegments(uintptr_t inside) {
  struct Search {
    uintptr_t inside;
    std::vector<Segment> out;
  } search{inside, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        bool mine = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          // The size in memory, not in the file, is used, so zero-initialised data counts as part
          // of the segment.
          if (ph.p_type == PT_LOAD && lo <= s->inside && s->inside < lo + ph.p_memsz) mine = true;
        }
        // Returning 0 moves the search on to the next loaded object; the 1 at the end stops it.
        if (!mine) return 0;
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        uintptr_t relro_lo = 0, relro_hi = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_GNU_RELRO) continue;
          // The loader makes only whole pages read-only, so both ends are rounded down. With
          // 4096-byte pages, 0x3d80 to 0x5010 becomes 0x3000 to 0x5000, and the data from 0x5000
          // on remains writable.
          relro_lo = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
          relro_hi = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
          uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
          if (relro_lo < relro_hi && lo < relro_hi && relro_lo < hi) {
            // Keeps what lies before the read-only part, then moves the start past it. A segment
            // wholly inside that part ends up with lo not below hi and adds nothing. Writing to
            // those pages would fault.
            if (lo < relro_lo) s->out.push_back({lo, relro_lo});
            lo = std::max(lo, relro_hi);
          }
          if (lo < hi) s->out.push_back({lo, hi});
        }
        s->out = Without(std::move(s->out), CoverageSections(info->dlpi_name, info->dlpi_addr));
        return 1;
      },
      &search);
  return search.out;
}

// Needs the full symbol table in the file, so a stripped image gives an empty list. Only symbols
// with local binding are found, such as static variables and those in an unnamed namespace.
std::vector<Segment> SourceFileObjects(const char* path, uintptr_t load_bias, const std::vector<std::string>& files) {
  std::vector<Segment> out;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return out;
  Elf64_Ehdr eh{};
  std::vector<Elf64_Shdr> sections;
  if (std::fread(&eh, sizeof eh, 1, f) == 1 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum != 0) {
    sections.resize(eh.e_shnum);
    if (std::fseek(f, long(eh.e_shoff), SEEK_SET) != 0 ||
        std::fread(sections.data(), sizeof(Elf64_Shdr), sections.size(), f) != sections.size())
      sections.clear();
  }
  for (const Elf64_Shdr& sh : sections) {
    // sh_link names the string table that belongs to this symbol table, so it is checked before it
    // is used as an index.
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
    const Elf64_Shdr& strings = sections[sh.sh_link];
    std::vector<Elf64_Sym> symbols(sh.sh_size / sizeof(Elf64_Sym));
    std::vector<char> names(strings.sh_size + 1, 0);
    if (std::fseek(f, long(sh.sh_offset), SEEK_SET) != 0 ||
        std::fread(symbols.data(), sizeof(Elf64_Sym), symbols.size(), f) != symbols.size() ||
        std::fseek(f, long(strings.sh_offset), SEEK_SET) != 0 ||
        std::fread(names.data(), 1, strings.sh_size, f) != strings.sh_size)
      continue;
    // A file symbol opens the local symbols of its translation unit.
    bool inside = false;
    for (const Elf64_Sym& sym : symbols) {
      const char* name = sym.st_name < strings.sh_size ? &names[sym.st_name] : "";
      if (ELF64_ST_TYPE(sym.st_info) == STT_FILE) {
        const std::string file(name);
        // The whole name must match, and the answer holds until the next file symbol. Global
        // symbols follow the local ones in the table, so the binding test below keeps them from
        // being counted with the last file.
        inside = std::find(files.begin(), files.end(), file) != files.end();
        continue;
      }
      // Functions and thread-local variables have other symbol types and drop out here; the value
      // of a thread-local symbol is an offset, not an address.
      if (inside && ELF64_ST_BIND(sym.st_info) == STB_LOCAL && ELF64_ST_TYPE(sym.st_info) == STT_OBJECT &&
          sym.st_size != 0 && sym.st_shndx != SHN_UNDEF)
        out.push_back({load_bias + sym.st_value, load_bias + sym.st_value + sym.st_size});
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace fuzz
