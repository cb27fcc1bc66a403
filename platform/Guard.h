// Small owners that release on every path out of a scope, so that error
// returns need no cleanup ladders. They need neither exceptions nor the
// standard library.
#pragma once

#include "Library.h"

// A failed call hands nothing out: what it left in a pointer output may be
// anything, and is neither ours to free nor to read. Clears *Slot when
// Status is an error; returns Status.
template <typename T>
EFI_STATUS ForgetOutputOfFailedCall(EFI_STATUS Status, T** Slot) {
  if (EFI_ERROR(Status)) *Slot = nullptr;
  return Status;
}

// Owns one pool buffer and frees it when the scope ends, unless Release()
// handed it on.
class PoolBuffer {
 public:
  PoolBuffer() : mBuffer(nullptr) {}
  explicit PoolBuffer(VOID* Buffer) : mBuffer(Buffer) {}
  ~PoolBuffer() { Reset(nullptr); }
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;

  VOID* Get() const { return mBuffer; }
  template <typename T>
  T* As() const {
    return static_cast<T*>(mBuffer);
  }
  explicit operator bool() const { return mBuffer != nullptr; }

  // Gives up ownership and returns the buffer.
  VOID* Release() {
    VOID* Buffer = mBuffer;
    mBuffer = nullptr;
    return Buffer;
  }
  // Frees the current buffer (if any) and owns Buffer instead.
  VOID Reset(VOID* Buffer) {
    if (mBuffer != nullptr && mBuffer != Buffer) FreePool(mBuffer);
    mBuffer = Buffer;
  }
  // For out-parameters of services that allocate: frees what is held and
  // returns the slot to fill. Pass the service's status to Received().
  VOID** Receive() {
    Reset(nullptr);
    return &mBuffer;
  }
  // The status of the call that filled Receive()'s slot: after a failure the
  // slot is forgotten, not freed.
  EFI_STATUS Received(EFI_STATUS Status) { return ForgetOutputOfFailedCall(Status, &mBuffer); }

 private:
  VOID* mBuffer;
};

// Runs a callable when the scope ends, unless dismissed.
template <typename Fn>
class ScopeGuard {
 public:
  explicit ScopeGuard(Fn Action) : mAction(static_cast<Fn&&>(Action)), mActive(true) {}
  ~ScopeGuard() {
    if (mActive) mAction();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  VOID Dismiss() { mActive = false; }

 private:
  Fn mAction;
  bool mActive;
};

template <typename Fn>
ScopeGuard<Fn> MakeScopeGuard(Fn Action) {
  return ScopeGuard<Fn>(static_cast<Fn&&>(Action));
}
