// The loaded driver image's writable data, as the fuzz harnesses keep a
// clean copy of it and put it back: which bytes those are (the writable load
// segments, less what the loader made read-only after relocation and the
// fuzzing engine's coverage counters), and a copy that crosses the
// sanitizer's red zones between globals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

struct Segment {
  uintptr_t begin, end;
};

// Copies bytes without the sanitizer's checks.
void RawCopy(uint8_t* to, const uint8_t* from, size_t size);

// Writable load segments of the object that holds `inside`, less the part
// that the loader made read-only after relocation and the coverage counters.
std::vector<Segment> WritableSegments(uintptr_t inside);

// `ranges` less every part that lies in one of `holes`.
std::vector<Segment> Without(std::vector<Segment> ranges, const std::vector<Segment>& holes);

// The local data objects (module variables) of the translation units named
// `files` ("SpiFlash.cpp"), from the symbol table of the image file at
// `path` loaded at `load_bias`; empty when the file has no symbol table.
std::vector<Segment> SourceFileObjects(const char* path, uintptr_t load_bias, const std::vector<std::string>& files);

}  // namespace fuzz
