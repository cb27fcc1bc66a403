// The name of a function inside a loaded driver image, by its address: the
// image exports nothing but its entry point, so the name is read from the
// symbol table of the image's file.
#pragma once

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

// The unqualified name (without its parameter list) of the function that
// starts at `address`, or "?" when no symbol of the image starts there.
inline std::string FunctionNameAt(uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) return "?";
  std::ifstream in(info.dli_fname, std::ios::binary);
  const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
  if (file.size() < sizeof(Elf64_Ehdr)) return "?";
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  const uint64_t offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh, strings;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    if (sh.sh_type != SHT_SYMTAB) continue;
    std::memcpy(&strings, file.data() + eh.e_shoff + sh.sh_link * sizeof sh, sizeof strings);
    for (uint64_t s = 0; s < sh.sh_size / sizeof(Elf64_Sym); ++s) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + s * sizeof sym, sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value != offset) continue;
      const char* mangled = file.data() + strings.sh_offset + sym.st_name;
      int status = 0;
      char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
      std::string name = status == 0 && plain != nullptr ? plain : mangled;
      std::free(plain);
      return name.substr(0, name.find('('));
    }
  }
  return "?";
}

}  // namespace testing_support
