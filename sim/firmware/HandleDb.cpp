// The handle database: handles carry protocol interfaces in installation
// order; protocol-notify registrations see every later installation.
#include <algorithm>
#include <cstring>

#include "sim/Board.h"
#include "sim/firmware/Firmware.h"

namespace sim {

HandleDb::HandleDb(Pool& pool, Events& events, Trace& trace, const char* label)
    : pool_(pool), events_(events), trace_(trace), label_(label) {}

HandleDb::~HandleDb() = default;

// Only compares addresses and never dereferences h, so a stale or foreign pointer can be tested.
// The other methods rely on this check before they cast an EFI_HANDLE to HandleObject.
bool HandleDb::IsHandle(EFI_HANDLE h) const {
  if (h == nullptr) return false;
  for (auto& p : handles_)
    if (p.get() == h) return true;
  return false;
}

std::vector<const HandleObject*> HandleDb::Handles() const {
  std::vector<const HandleObject*> out;
  for (auto& h : handles_) out.push_back(h.get());
  return out;
}

// Walks the handles in creation order, then sorts by seq, because an old handle can gain a
// protocol late. If handle A was created first but got the GUID at seq 5, and B got it at seq 3, B
// comes first. The entry pointers point into each handle's protocols vector, so they hold only
// until that vector changes.
std::vector<std::pair<HandleObject*, const ProtocolEntry*>> HandleDb::ByGuid(const EFI_GUID* guid) const {
  std::vector<std::pair<HandleObject*, const ProtocolEntry*>> out;
  for (auto& h : handles_)
    for (auto& p : h->protocols)
      if (GuidsEqual(&p.guid, guid)) out.push_back({h.get(), &p});
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second->seq < b.second->seq; });
  return out;
}

std::vector<void*> HandleDb::Interfaces(const EFI_GUID& guid) const {
  std::vector<void*> out;
  for (auto& [h, p] : ByGuid(&guid)) out.push_back(p->interface);
  return out;
}

// A null *handle asks for a new handle, which is written back to the caller; otherwise the
// protocol joins an existing one. A handle carries a GUID at most once, and the parameter checks
// come before any change, so a refused call leaves the database as it was.
EFI_STATUS HandleDb::Install(EFI_HANDLE* handle, const EFI_GUID* guid, void* interface) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  HandleObject* h = nullptr;
  if (*handle != nullptr) {
    if (!IsHandle(*handle)) return EFI_INVALID_PARAMETER;
    h = static_cast<HandleObject*>(*handle);
    for (auto& p : h->protocols)
      if (GuidsEqual(&p.guid, guid)) return EFI_INVALID_PARAMETER;  // already on this handle
  } else {
    auto fresh = std::make_unique<HandleObject>();
    fresh->id = next_handle_id_++;
    h = fresh.get();
    handles_.push_back(std::move(fresh));
    *handle = h;
  }
  // The sequence counter is shared by all handles, so seq orders installations across the whole
  // database and not just within one handle.
  h->protocols.push_back(ProtocolEntry{*guid, interface, next_seq_++});
  // Registrations see the new interface; events are signalled after the
  // database is consistent, SMM-style functions are called at once.
  std::vector<EFI_EVENT> to_signal;
  std::vector<std::pair<EFI_SMM_NOTIFY_FN, Registration*>> to_call;
  for (auto& r : registrations_) {
    if (!GuidsEqual(&r->guid, guid)) continue;
    // The queue holds installations not yet collected; Locate and LocateHandle with
    // ByRegisterNotify take them from the front, oldest first.
    r->pending.push_back({h, interface});
    if (r->event) to_signal.push_back(r->event);
    if (r->function) to_call.push_back({r->function, r.get()});
  }
  for (EFI_EVENT e : to_signal) events_.Signal(e);
  for (auto& [fn, r] : to_call) {
    // A function gets the interface and handle as arguments, so nothing has to stay queued for a
    // later Locate.
    r->pending.clear();
    fn(guid, interface, h);
  }
  return EFI_SUCCESS;
}

// The GUID and the exact interface pointer must both match; a right GUID with another pointer
// gives EFI_NOT_FOUND and changes nothing.
EFI_STATUS HandleDb::Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, void* interface) {
  if (guid == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  auto* h = static_cast<HandleObject*>(handle);
  auto it = std::find_if(h->protocols.begin(), h->protocols.end(), [&](const ProtocolEntry& p) {
    return GuidsEqual(&p.guid, guid) && p.interface == interface;
  });
  if (it == h->protocols.end()) return EFI_NOT_FOUND;
  h->protocols.erase(it);
  // Queued pairs of this handle and interface go as well, otherwise a registration could still
  // hand out an interface that was removed.
  for (auto& r : registrations_) {
    auto& q = r->pending;
    q.erase(std::remove_if(q.begin(), q.end(), [&](auto& e) { return e.first == h && e.second == interface; }),
            q.end());
  }
  // A handle exists only while it carries a protocol. This erase destroys the object behind h, so
  // it has to be the last step, and the caller's handle value fails IsHandle from then on.
  if (h->protocols.empty()) {
    handles_.erase(std::find_if(handles_.begin(), handles_.end(), [&](auto& p) { return p.get() == h; }));
  }
  return EFI_SUCCESS;
}

// Swaps the interface pointer in the existing entry, so the handle survives even when this is its
// sole protocol; an uninstall followed by an install would destroy it in between.
EFI_STATUS HandleDb::Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, void* old_if, void* new_if) {
  if (guid == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  auto* h = static_cast<HandleObject*>(handle);
  for (auto& p : h->protocols) {
    if (GuidsEqual(&p.guid, guid) && p.interface == old_if) {
      p.interface = new_if;
      // The new number moves the entry to the end of the ByGuid order. With the GUID at seq 1 on A
      // and seq 2 on B, reinstalling on A gives it seq 3, and a plain Locate now returns B's
      // interface.
      p.seq = next_seq_++;
      for (auto& r : registrations_) {
        if (!GuidsEqual(&r->guid, guid)) continue;
        r->pending.push_back({h, new_if});
        if (r->event) events_.Signal(r->event);
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The output is cleared before the handle is checked, so a failed lookup leaves null there.
// EFI_UNSUPPORTED means the handle is valid but lacks the protocol, while EFI_INVALID_PARAMETER
// means there is no such handle.
EFI_STATUS HandleDb::Handle(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) const {
  if (interface == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  auto* h = static_cast<HandleObject*>(handle);
  for (auto& p : h->protocols) {
    if (GuidsEqual(&p.guid, guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// The key a caller holds is the address of the Registration itself; it is only compared here, so
// an unknown or cancelled key yields null.
HandleDb::Registration* HandleDb::FindRegistration(void* key) {
  for (auto& r : registrations_)
    if (r.get() == key) return r.get();
  return nullptr;
}

// Without a registration this returns the interface with the lowest seq and can be repeated
// freely. With one it returns the oldest queued installation; the GUID must then still be non-null
// but is not compared.
EFI_STATUS HandleDb::Locate(const EFI_GUID* guid, void* registration, void** interface) {
  if (interface == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration != nullptr) {
    Registration* r = FindRegistration(registration);
    if (r == nullptr || r->pending.empty()) return EFI_NOT_FOUND;
    *interface = r->pending.front().second;
    // Each queued installation is handed out once, so a caller can loop until EFI_NOT_FOUND to
    // collect everything since its last visit.
    r->pending.pop_front();
    return EFI_SUCCESS;
  }
  auto found = ByGuid(guid);
  if (found.empty()) return EFI_NOT_FOUND;
  *interface = found.front().second->interface;
  return EFI_SUCCESS;
}

// *size is in bytes, in and out. With 8-byte handles, three matches need 24: a call with a smaller
// size gets EFI_BUFFER_TOO_SMALL and 24 written back, and a second call with that size fills the
// buffer.
EFI_STATUS HandleDb::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* size,
                                  EFI_HANDLE* buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> result;
  switch (type) {
    case AllHandles:
      for (auto& h : handles_) result.push_back(h.get());
      break;
    case ByProtocol: {
      if (guid == nullptr) return EFI_INVALID_PARAMETER;
      // The result follows handle creation order, not installation order, so its first handle need
      // not be the one whose interface Locate returns.
      for (auto& h : handles_)
        for (auto& p : h->protocols)
          if (GuidsEqual(&p.guid, guid)) {
            result.push_back(h.get());
            break;
          }
      break;
    }
    case ByRegisterNotify: {
      Registration* r = FindRegistration(key);
      if (r == nullptr) return EFI_INVALID_PARAMETER;
      if (!r->pending.empty()) {
        result.push_back(r->pending.front().first);
        // The entry is consumed only when the buffer can take it. A size probe leaves it queued,
        // so the call that follows gets the same handle.
        if (*size >= sizeof(EFI_HANDLE) && buffer != nullptr) r->pending.pop_front();
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Tested before the size, so a probe with no matches reports EFI_NOT_FOUND instead of asking for
  // an empty buffer.
  if (result.empty()) return EFI_NOT_FOUND;
  UINTN need = result.size() * sizeof(EFI_HANDLE);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, result.data(), need);
  *size = need;
  return EFI_SUCCESS;
}

// Runs LocateHandle twice, first to learn the size and then to fill a pool buffer that the caller
// must free. On failure the caller sees a null buffer and a count of 0.
EFI_STATUS HandleDb::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* count,
                                        EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  *count = 0;
  UINTN size = 0;
  EFI_STATUS s = LocateHandle(type, guid, key, &size, nullptr);
  // With a size of 0, a non-empty result always reports EFI_BUFFER_TOO_SMALL, so any other status
  // means there is nothing to return.
  if (s != EFI_BUFFER_TOO_SMALL) return s == EFI_SUCCESS ? EFI_NOT_FOUND : s;
  auto* out = static_cast<EFI_HANDLE*>(pool_.AllocateFor(size, "handle buffer"));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  s = LocateHandle(type, guid, key, &size, out);
  if (EFI_ERROR(s)) {
    pool_.Free(out);
    return s;
  }
  *buffer = out;
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

// Only installations from now on are queued; interfaces already present are not. The key stays
// valid as registrations_ grows, because the list owns each Registration through a pointer and the
// object itself does not move.
EFI_STATUS HandleDb::RegisterNotify(const EFI_GUID* guid, EFI_EVENT event, void** registration) {
  if (guid == nullptr || registration == nullptr || !events_.IsEvent(event)) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<Registration>();
  r->guid = *guid;
  r->event = event;
  *registration = r.get();
  registrations_.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS HandleDb::RegisterNotifyFunction(const EFI_GUID* guid, EFI_SMM_NOTIFY_FN fn, void** registration) {
  if (guid == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (fn == nullptr) {
    // A NULL function cancels the registration named by *Registration.
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](auto& r) { return r.get() == *registration; });
    if (it == registrations_.end()) return EFI_NOT_FOUND;
    // The queue goes with the registration, and its key stops being found.
    registrations_.erase(it);
    return EFI_SUCCESS;
  }
  auto r = std::make_unique<Registration>();
  r->guid = *guid;
  r->function = fn;
  *registration = r.get();
  registrations_.push_back(std::move(r));
  return EFI_SUCCESS;
}

// Removes each registration tied to the event, so later installations no longer queue for it or
// signal it.
void HandleDb::DropEvent(EFI_EVENT event) {
  registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                      [&](auto& r) { return r->event == event; }),
                       registrations_.end());
}

// Among the handles carrying the GUID, finds the one whose device path is the longest leading part
// of the caller's path, then moves *path past that part. If the caller's nodes take 12 and 6 bytes
// and a handle's path is the first 12, *path advances by 12 and points at the 6-byte node.
EFI_STATUS HandleDb::LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device) {
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
  // Size of the caller's path up to its first end node (instance or entire).
  auto bytes_until_end = [](const EFI_DEVICE_PATH_PROTOCOL* p) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(p);
    const uint8_t* q = start;
    // The node limit stops the walk on a path that has no end node.
    for (int guard = 0; guard < 4096; ++guard) {
      auto* n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(q);
      if (n->Type == END_DEVICE_PATH_TYPE) return size_t(q - start);
      // The node length is stored low byte first, so the bytes 0x0C, 0x00 mean 12.
      size_t len = n->Length[0] | (n->Length[1] << 8);
      // A node is at least its 4-byte header; a smaller length, zero above all, could keep the
      // walk from advancing.
      if (len < 4) return size_t(q - start);
      q += len;
    }
    return size_t(q - start);
  };
  const size_t want = bytes_until_end(*path);
  const uint8_t* src = reinterpret_cast<const uint8_t*>(*path);
  HandleObject* best = nullptr;
  size_t best_len = 0;
  // Needed beside best_len because a path holding just an end node has length 0 and still counts
  // as a match.
  bool best_set = false;
  for (auto& [h, entry] : ByGuid(guid)) {
    void* dp_if = nullptr;
    if (Handle(h, &gEfiDevicePathProtocolGuid, &dp_if) != EFI_SUCCESS || dp_if == nullptr) continue;
    size_t len = bytes_until_end(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(dp_if));
    // The length test comes first, so the comparison stays within the caller's nodes.
    if (len > want || std::memcmp(dp_if, src, len) != 0) continue;
    // The handle's path must end on a node boundary of the caller's path.
    if (len < want) {
      const uint8_t* q = src;
      while (size_t(q - src) < len) {
        auto* n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(q);
        q += n->Length[0] | (n->Length[1] << 8);
      }
      if (size_t(q - src) != len) continue;
    }
    // The strict comparison lets the earliest installed handle win among equal lengths, since
    // ByGuid yields them in that order.
    if (!best_set || len > best_len) {
      best = h;
      best_len = len;
      best_set = true;
    }
  }
  if (!best_set) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(src) + best_len);
  return EFI_SUCCESS;
}

// The caller frees the array, but its elements point at the GUIDs inside the handle's own protocol
// list, so they hold only until a protocol is added to or removed from that handle.
EFI_STATUS HandleDb::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count) {
  if (buffer == nullptr || count == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  auto* h = static_cast<HandleObject*>(handle);
  auto** out = static_cast<EFI_GUID**>(pool_.AllocateFor(h->protocols.size() * sizeof(EFI_GUID*), "protocol buffer"));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t i = 0; i < h->protocols.size(); ++i) out[i] = &h->protocols[i].guid;
  *buffer = out;
  *count = h->protocols.size();
  return EFI_SUCCESS;
}

}  // namespace sim
