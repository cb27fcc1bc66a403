// The platform configuration database: typed values by (token space, token),
// pointer values with a fixed maximum size, sets logged for the report, and
// GetNextToken in the order the board lists the values.
#include <algorithm>
#include "sim/Records.h"
#include <cstdio>
#include <cstring>

#include "sim/firmware/Firmware.h"

namespace sim {

namespace {
// Pointer values have no fixed width and give 0; their length is kept in PcdValue::size instead.
size_t WidthOf(PcdType t) {
  switch (t) {
    case PcdType::U8: return 1;
    case PcdType::U16: return 2;
    case PcdType::U32: return 4;
    case PcdType::U64: return 8;
    case PcdType::Bool: return 1;
    case PcdType::Ptr: return 0;
  }
  return 0;
}

const char* TypeName(PcdType t) {
  switch (t) {
    case PcdType::U8: return "uint8";
    case PcdType::U16: return "uint16";
    case PcdType::U32: return "uint32";
    case PcdType::U64: return "uint64";
    case PcdType::Bool: return "bool";
    case PcdType::Ptr: return "pointer";
  }
  return "?";
}

// Yields text such as "<guid>/0x1f" for traces and notes, and accepts a null GUID because lookups
// with one are reported too.
std::string Where(const EFI_GUID* g, UINTN t) {
  char b[80];
  std::snprintf(b, sizeof b, "%s/0x%llx", g ? FormatGuid(*g).c_str() : "NULL", (unsigned long long)t);
  return b;
}

// Every call of the protocol is a boundary call and goes into the trace.
PcdDatabase* Db(const char* name, const EFI_GUID* g, UINTN t) {
  // The protocol's functions receive no context argument, so the running firmware supplies the
  // database. The location text is built only while tracing, which keeps untraced calls cheap.
  Firmware* fw = Firmware::current();
  if (fw->tracing()) fw->TraceCall(name, Where(g, t));
  return &fw->pcd();
}

VOID EFIAPI PcdSetSku(UINTN) {}
// The getters pass their service name on as well, so that a read of an unknown token can be
// recorded under the call that made it.
UINT8 EFIAPI PcdGet8(const EFI_GUID* g, UINTN t) { return (UINT8)Db("Pcd.Get8", g, t)->GetNumber(g, t, PcdType::U8, "Pcd.Get8"); }
UINT16 EFIAPI PcdGet16(const EFI_GUID* g, UINTN t) {
  return (UINT16)Db("Pcd.Get16", g, t)->GetNumber(g, t, PcdType::U16, "Pcd.Get16");
}
UINT32 EFIAPI PcdGet32(const EFI_GUID* g, UINTN t) {
  return (UINT32)Db("Pcd.Get32", g, t)->GetNumber(g, t, PcdType::U32, "Pcd.Get32");
}
UINT64 EFIAPI PcdGet64(const EFI_GUID* g, UINTN t) { return Db("Pcd.Get64", g, t)->GetNumber(g, t, PcdType::U64, "Pcd.Get64"); }
VOID* EFIAPI PcdGetPtr(const EFI_GUID* g, UINTN t) { return Db("Pcd.GetPtr", g, t)->GetPtr(g, t, "Pcd.GetPtr"); }
BOOLEAN EFIAPI PcdGetBool(const EFI_GUID* g, UINTN t) {
  return (BOOLEAN)Db("Pcd.GetBool", g, t)->GetNumber(g, t, PcdType::Bool, "Pcd.GetBool");
}
UINTN EFIAPI PcdGetSize(const EFI_GUID* g, UINTN t) { return Db("Pcd.GetSize", g, t)->GetSize(g, t, "Pcd.GetSize"); }
EFI_STATUS EFIAPI PcdSet8(const EFI_GUID* g, UINTN t, UINT8 v) { return Db("Pcd.Set8", g, t)->SetNumber(g, t, PcdType::U8, v); }
EFI_STATUS EFIAPI PcdSet16(const EFI_GUID* g, UINTN t, UINT16 v) { return Db("Pcd.Set16", g, t)->SetNumber(g, t, PcdType::U16, v); }
EFI_STATUS EFIAPI PcdSet32(const EFI_GUID* g, UINTN t, UINT32 v) { return Db("Pcd.Set32", g, t)->SetNumber(g, t, PcdType::U32, v); }
EFI_STATUS EFIAPI PcdSet64(const EFI_GUID* g, UINTN t, UINT64 v) { return Db("Pcd.Set64", g, t)->SetNumber(g, t, PcdType::U64, v); }
EFI_STATUS EFIAPI PcdSetPtr(const EFI_GUID* g, UINTN t, UINTN* size, VOID* b) { return Db("Pcd.SetPtr", g, t)->SetPtr(g, t, size, b); }
// Any nonzero BOOLEAN is stored as 1, so the value and its log record hold just 0 or 1.
EFI_STATUS EFIAPI PcdSetBool(const EFI_GUID* g, UINTN t, BOOLEAN v) {
  return Db("Pcd.SetBool", g, t)->SetNumber(g, t, PcdType::Bool, v ? 1 : 0);
}
// Callbacks are not kept: registering one fails openly, so a caller does not wait for a
// notification.
EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID*, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID*, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
// A null token pointer is traced as 0 here and then refused by the database.
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID* g, UINTN* t) { return Db("Pcd.GetNextToken", g, t ? *t : 0)->GetNextToken(g, t); }
EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID** g) { Firmware::current()->TraceCall("Pcd.GetNextTokenSpace", "");
  return Firmware::current()->pcd().GetNextTokenSpace(g); }

}  // namespace

// Fills the function table that firmware code calls through. The entries are free functions that
// find their database through Firmware::current(), not through this object.
PcdDatabase::PcdDatabase(Trace& trace) : trace_(trace) {
  protocol_.SetSku = PcdSetSku;
  protocol_.Get8 = PcdGet8;
  protocol_.Get16 = PcdGet16;
  protocol_.Get32 = PcdGet32;
  protocol_.Get64 = PcdGet64;
  protocol_.GetPtr = PcdGetPtr;
  protocol_.GetBool = PcdGetBool;
  protocol_.GetSize = PcdGetSize;
  protocol_.Set8 = PcdSet8;
  protocol_.Set16 = PcdSet16;
  protocol_.Set32 = PcdSet32;
  protocol_.Set64 = PcdSet64;
  protocol_.SetPtr = PcdSetPtr;
  protocol_.SetBool = PcdSetBool;
  protocol_.CallbackOnSet = PcdCallbackOnSet;
  protocol_.CancelCallback = PcdCancelCallback;
  protocol_.GetNextToken = PcdGetNextToken;
  protocol_.GetNextTokenSpace = PcdGetNextTokenSpace;
}

// Copies the GUID's raw bytes into a key the maps can compare, so two GUIDs share a key exactly
// when their bytes are equal.
PcdDatabase::SpaceKey PcdDatabase::KeyOf(const EFI_GUID& g) {
  SpaceKey k;
  std::memcpy(k.data(), &g, sizeof g);
  return k;
}

namespace {
// The entry's value in storage of at least one byte (an empty pointer value
// has no bytes to copy, and no data pointer to copy from).
void Store(PcdValue& v, const PcdEntry& entry, size_t room) {
  // Zero fill pads a short value. A U16 given as the bytes 0x34, 0x12 is followed by six zero
  // bytes in its 8-byte room.
  v.storage.assign(room == 0 ? 1 : room, 0);
  const size_t n = std::min(entry.value.size(), v.storage.size());
  if (n != 0) std::memcpy(v.storage.data(), entry.value.data(), n);
}
}  // namespace

// Creates a value and links it into three places: index_ for lookup, by_space_ for token order,
// and values_, which owns it.
void PcdDatabase::Add(const PcdEntry& entry) {
  // Numbers get 8 bytes whatever their width. A pointer gets the larger of its declared maximum
  // and its initial value, so a maximum of 4 with a 10-byte value makes room for 10.
  size_t room = entry.type == PcdType::Ptr ? std::max(entry.max_size, entry.value.size()) : 8;
  // The PcdValue object is kept, so the raw pointers in index_ and by_space_ stay right and the
  // token keeps its place in the enumeration.
  if (PcdValue* old = Find(&entry.space, entry.token)) {
    // A later entry for the same token replaces the earlier value in place.
    old->entry = entry;
    old->entry.max_size = room;
    Store(*old, entry, room);
    old->size = entry.type == PcdType::Ptr ? entry.value.size() : WidthOf(entry.type);
    return;
  }
  auto v = std::make_unique<PcdValue>();
  v->entry = entry;
  Store(*v, entry, room);
  v->size = entry.type == PcdType::Ptr ? entry.value.size() : WidthOf(entry.type);
  v->entry.max_size = room;
  const SpaceKey key = KeyOf(entry.space);
  auto [space, first] = by_space_.try_emplace(key);
  // Only a space's first value adds its GUID, which keeps spaces_ free of duplicates and in order
  // of first appearance.
  if (first) spaces_.push_back(std::make_unique<EFI_GUID>(entry.space));
  // Taken before the push, so it is the index the value is about to get; GetNextToken steps on
  // from it without a search.
  v->space_position = space->second.size();
  space->second.push_back(v.get());
  index_[{key, entry.token}] = v.get();
  values_.push_back(std::move(v));
}

// Drops all values of the space and adds the new ones. Pointers obtained earlier from GetPtr for
// these values, or from GetNextTokenSpace for this space, are no longer valid afterwards.
void PcdDatabase::ReplaceSpace(const EFI_GUID& space, const std::vector<PcdEntry>& entries) {
  const SpaceKey key = KeyOf(space);
  // The space keeps its place among the spaces when it had one.
  auto place = std::find_if(spaces_.begin(), spaces_.end(), [&](const auto& g) { return KeyOf(*g) == key; });
  // For an unknown space this equals the old number of spaces. With three spaces it is 3, and once
  // Add has appended a fourth, the move below is skipped because 3 is not less than 3.
  const size_t position = size_t(place - spaces_.begin());
  if (place != spaces_.end()) spaces_.erase(place);
  if (auto it = by_space_.find(key); it != by_space_.end()) {
    // The index entries go first because their keys are read through the values, which are
    // destroyed last, when values_ lets go of them.
    for (PcdValue* v : it->second) index_.erase({key, v->entry.token});
    by_space_.erase(it);
    std::erase_if(values_, [&](const std::unique_ptr<PcdValue>& v) { return KeyOf(v->entry.space) == key; });
  }
  for (const PcdEntry& e : entries) Add(e);
  // Add put the space at the back, so it is moved to its former index. Replacing B in A, B, C
  // leaves A, C, B after the adds, and moving the last one to position 1 restores A, B, C. An
  // empty entry list leaves the space out altogether, and the count test then skips the move.
  if (by_space_.count(key) && position < spaces_.size() - 1) {
    std::unique_ptr<EFI_GUID> moved = std::move(spaces_.back());
    spaces_.pop_back();
    spaces_.insert(spaces_.begin() + long(position), std::move(moved));
  }
}

// A null space is treated as an unknown token, so callers need no null check of their own.
PcdValue* PcdDatabase::Find(const EFI_GUID* space, uint64_t token) {
  if (space == nullptr) return nullptr;
  auto it = index_.find({KeyOf(*space), token});
  return it == index_.end() ? nullptr : it->second;
}

// Reads at most 8 bytes and no more than the value's current size; the rest of n stays 0. The
// first stored byte becomes the lowest, as on a little-endian host.
uint64_t PcdDatabase::Number(const PcdValue& v) const {
  uint64_t n = 0;
  std::memcpy(&n, v.storage.data(), std::min<size_t>(8, std::min(v.size, v.storage.size())));
  return n;
}

// Firmware finds no entry for the token and reads whatever its tables hold
// past their end (or stops at an assertion): never a clean 0.
uint64_t PcdDatabase::Undefined(const char* service, const EFI_GUID* g, UINTN t, uint64_t junk,
                                const std::string& lenient_note) {
  // Each such read is recorded with the answer it got. Lenient mode answers 0 and leaves a trace
  // note; otherwise the caller gets the junk value, after on_undefined has been told, if it is
  // set.
  PcdUndefinedRead r;
  r.service = service ? service : "Pcd.Get";
  r.space_null = g == nullptr;
  if (g) r.space = *g;
  r.token = t;
  r.during = during ? during() : std::string();
  r.answer = undefined == UndefinedPcd::Lenient ? 0 : junk;
  Record(undefined_reads_, r);
  if (undefined == UndefinedPcd::Lenient) {
    trace_.Add(TraceKind::Note, "pcd", lenient_note);
  } else if (on_undefined) {
    on_undefined(r);
  }
  return r.answer;
}

uint64_t PcdDatabase::GetNumber(const EFI_GUID* g, UINTN t, PcdType want, const char* service) {
  ++get_calls;
  PcdValue* v = Find(g, t);
  if (v == nullptr) {
    const size_t w = want == PcdType::Bool ? 1 : WidthOf(want);
    uint64_t junk = 0;
    // Repeats the junk byte across the requested width: a 16-bit get has it in bits 0 to 7 and 8
    // to 15, and zeros above.
    for (size_t i = 0; i < w; ++i) junk |= uint64_t(kJunkByte) << (8 * i);
    return Undefined(service, g, t, junk, std::string("get of unknown token ") + Where(g, t) + " answers 0");
  }
  // A get of the wrong type is noted but still answered from the stored bytes, whereas SetNumber
  // refuses a wrong type.
  if (v->entry.type != want) {
    trace_.Add(TraceKind::Note, "pcd",
               std::string(TypeName(want)) + " get of " + TypeName(v->entry.type) + " token " + Where(g, t));
  }
  uint64_t n = Number(*v);
  size_t w = WidthOf(want);
  // Cuts the number to the requested width: a U32 token holding 0x12345678 read as 16 bits gives
  // 0x5678. Width 8 is left out because shifting a 64-bit value by 64 is undefined.
  if (w && w < 8) n &= (1ULL << (8 * w)) - 1;
  // Comes after the mask, so a Bool get looks at the low byte only: a wider token holding 0x100
  // reads as 0.
  if (want == PcdType::Bool) n = n ? 1 : 0;
  return n;
}

// Works for a token of any type and returns its live storage, not a copy. Writing through the
// pointer changes the value without a log record, and adding the token again may move the storage.
void* PcdDatabase::GetPtr(const EFI_GUID* g, UINTN t, const char* service) {
  ++get_calls;
  PcdValue* v = Find(g, t);
  if (v == nullptr) {
    // Outside lenient mode an unknown token answers with the address of the junk buffer, so the
    // caller reads junk bytes instead of meeting a null pointer.
    const uint64_t junk = reinterpret_cast<uintptr_t>(junk_.data());
    return reinterpret_cast<void*>(static_cast<uintptr_t>(
        Undefined(service ? service : "Pcd.GetPtr", g, t, junk,
                  "pointer get of unknown token " + Where(g, t) + " answers NULL")));
  }
  return v->storage.data();
}

UINTN PcdDatabase::GetSize(const EFI_GUID* g, UINTN t, const char* service) {
  PcdValue* v = Find(g, t);
  if (v == nullptr)
    return Undefined(service ? service : "Pcd.GetSize", g, t, kJunkByte,
                     "size of unknown token " + Where(g, t) + " answers 0");
  // The current length, not the room: a pointer value's size follows its latest successful SetPtr.
  return v->size;
}

// The type must match the token's type exactly. Refused sets are logged too, with their status, so
// the log shows what was attempted as well as what took effect.
EFI_STATUS PcdDatabase::SetNumber(const EFI_GUID* g, UINTN t, PcdType type, uint64_t value) {
  PcdValue* v = Find(g, t);
  EFI_STATUS s = EFI_SUCCESS;
  if (v == nullptr) {
    s = EFI_NOT_FOUND;
  } else if (v->entry.type != type) {
    s = EFI_INVALID_PARAMETER;
  } else {
    // Copies the low bytes of value, which relies on a little-endian host; the storage beyond the
    // type's width is left alone.
    std::memcpy(v->storage.data(), &value, WidthOf(type));
    ++v->sets;
  }
  Bytes b(WidthOf(type));
  std::memcpy(b.data(), &value, b.size());
  Record(set_log_, SetRecord{g ? *g : EFI_GUID{}, t, type, b, s});
  return s;
}

// *size is in and out: when the data does not fit, it is replaced by the room available. The calls
// refused on the first line are not logged; later refusals are.
EFI_STATUS PcdDatabase::SetPtr(const EFI_GUID* g, UINTN t, UINTN* size, const void* buffer) {
  if (size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  PcdValue* v = Find(g, t);
  EFI_STATUS s = EFI_SUCCESS;
  if (v == nullptr) {
    s = EFI_NOT_FOUND;
  } else if (v->entry.type != PcdType::Ptr) {
    s = EFI_INVALID_PARAMETER;
  } else if (*size > v->storage.size()) {
    *size = v->storage.size();
    s = EFI_INVALID_PARAMETER;
  } else {
    // A shorter value leaves the old tail in storage. Setting 4 bytes over a 10-byte value keeps
    // bytes 4 to 9, and only the new size of 4 marks them as no longer part of it.
    if (*size != 0) std::memcpy(v->storage.data(), buffer, *size);
    v->size = *size;
    ++v->sets;
  }
  Bytes b;
  // A failed set is logged without data, since *size may by now hold the room and not the length
  // of the caller's buffer.
  if (buffer && s == EFI_SUCCESS) b.assign((const uint8_t*)buffer, (const uint8_t*)buffer + *size);
  Record(set_log_, SetRecord{g ? *g : EFI_GUID{}, t, PcdType::Ptr, b, s});
  return s;
}

// Token 0 both starts and ends the walk: in a space holding tokens 5 and 9, successive calls turn
// 0 into 5, 5 into 9 and 9 into 0. A token the space does not hold gives EFI_NOT_FOUND.
EFI_STATUS PcdDatabase::GetNextToken(const EFI_GUID* g, UINTN* token) {
  if (token == nullptr) return EFI_INVALID_PARAMETER;
  if (g == nullptr) return EFI_NOT_FOUND;
  auto space = by_space_.find(KeyOf(*g));
  if (space == by_space_.end() || space->second.empty()) return EFI_NOT_FOUND;
  const std::vector<PcdValue*>& in_space = space->second;
  if (*token == 0) {
    *token = in_space.front()->entry.token;
    return EFI_SUCCESS;
  }
  PcdValue* v = Find(g, *token);
  if (v == nullptr) return EFI_NOT_FOUND;
  const size_t i = v->space_position;
  *token = i + 1 < in_space.size() ? in_space[i + 1]->entry.token : 0;
  return EFI_SUCCESS;
}

// A null GUID pointer starts the walk and also marks its end. The caller's GUID is compared by
// value, so a private copy works, while the pointers returned belong to spaces_.
EFI_STATUS PcdDatabase::GetNextTokenSpace(const EFI_GUID** g) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  if (spaces_.empty()) return EFI_NOT_FOUND;
  if (*g == nullptr) {
    *g = spaces_.front().get();
    return EFI_SUCCESS;
  }
  for (size_t i = 0; i < spaces_.size(); ++i) {
    if (GuidsEqual(spaces_[i].get(), *g)) {
      *g = i + 1 < spaces_.size() ? spaces_[i + 1].get() : nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace sim
