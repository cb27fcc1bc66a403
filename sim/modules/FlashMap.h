// The flash device map a platform publishes: its bytes built from a board's
// description, exactly as the driver will read them (little-endian, packed).
#pragma once

#include <cstddef>

#include "sim/Board.h"

namespace sim {

// Largest map the simulator builds byte for byte. A map whose header and
// entries need more is refused by the board loader; one whose walk reaches
// further (a large EntriesEnd or EntrySize) is built this far, and the rest
// of the extent a reader may visit reads as zeros.
constexpr size_t kMaxFlashMapBytes = 1u << 20;

// entries_end as the map will hold it: the given one, or the end of the
// areas' entries.
uint64_t FlashMapEntriesEnd(const FlashMapSpec& desc);

// How many bytes the map takes: the header, every area's entry, and every
// entry slot a reader visits (a slot is visited while its start lies below
// entries_end, and it is read for max(52, entry_size) bytes), so that the
// whole walk stays inside the bytes.
uint64_t FlashMapByteCount(const FlashMapSpec& desc);

// The bytes the board supplies: the header and every area's entry (52 bytes
// each, at its slot).
uint64_t FlashMapSuppliedBytes(const FlashMapSpec& desc);

// The map's bytes: FlashMapByteCount of them, or, when that is more than
// kMaxFlashMapBytes, the FlashMapSuppliedBytes. The header is 28 bytes: signature, EntriesEnd,
// EntriesOffset, EntrySize, the reserved word and FlashBase. Its first
// reserved byte (offset 16) is chosen so that the 28 header bytes add up to 0
// in 8 bits (to 1 with bad_checksum); the other reserved bytes are 0. Area i
// is written at entries_offset + i * entry_size as a 52-byte entry (type, id,
// offset, size, attributes), in order, so with entry_size below 52 each entry
// overwrites the start of the one before; bytes between entries are 0. The
// header is written last, over any entry that reaches into it.
Bytes BuildFlashMap(const FlashMapSpec& desc);

}  // namespace sim
