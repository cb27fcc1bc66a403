// Result lines on the first serial port (COM1 at I/O 0x3F8), written with
// port I/O alone so that they work before and after boot services end and
// never touch the screen. Every line starts with "PSD " and holds
// space-separated key=value fields, numbers in hex with 0x or in decimal:
//   PSD cmos-read8 index=0x00 value=0x05
// The run script reads the serial log for these lines.
#pragma once

#include "../platform/HwAccess.h"
#include "../platform/Uefi.h"

namespace serial_report {

constexpr UINT16 Com1Data = 0x3F8;
constexpr UINT16 Com1LineStatus = 0x3FD;
constexpr UINT8 TransmitHoldingEmpty = 0x20;
// A UART that never drains (none at 0x3F8) must not hold the run for ever.
constexpr UINT32 TransmitWaitLimit = 100000;

inline VOID PutChar(char C) {
  for (UINT32 Wait = 0; Wait < TransmitWaitLimit && (IoRead8(Com1LineStatus) & TransmitHoldingEmpty) == 0; ++Wait) {
  }
  IoWrite8(Com1Data, static_cast<UINT8>(C));
}

// One line, built in place and sent by Send (or the destructor).
class Line {
 public:
  explicit Line(const char* Name) {
    Text("PSD ");
    Text(Name);
  }
  ~Line() { Send(); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& Text(const char* S) {
    for (; S != nullptr && *S != '\0'; ++S) Put(*S);
    return *this;
  }
  Line& Key(const char* K) {
    Put(' ');
    Text(K);
    Put('=');
    return *this;
  }
  Line& Hex(const char* K, UINT64 V) {
    Key(K);
    Text("0x");
    PutHex(V, 2);
    return *this;
  }
  Line& Dec(const char* K, UINT64 V) {
    Key(K);
    PutDec(V);
    return *this;
  }
  // A UCS-2 string, quoted; characters outside printable ASCII become '?'.
  Line& Str(const char* K, const CHAR16* S) {
    Key(K);
    Put('"');
    for (UINTN I = 0; S != nullptr && S[I] != 0 && I < 200; ++I) Put(S[I] >= 0x20 && S[I] < 0x7F && S[I] != '"' ? char(S[I]) : '?');
    Put('"');
    return *this;
  }
  Line& Guid(const char* K, const EFI_GUID* G) {
    Key(K);
    if (G == nullptr) return Text("NULL");
    PutHex(G->Data1, 8);
    Put('-');
    PutHex(G->Data2, 4);
    Put('-');
    PutHex(G->Data3, 4);
    Put('-');
    for (int I = 0; I < 8; ++I) {
      if (I == 2) Put('-');
      PutHex(G->Data4[I], 2);
    }
    return *this;
  }
  VOID Send() {
    if (mSent) return;
    mSent = TRUE;
    for (UINTN I = 0; I < mLength; ++I) PutChar(mBuffer[I]);
    PutChar('\r');
    PutChar('\n');
  }

 private:
  VOID Put(char C) {
    if (mLength < sizeof(mBuffer)) mBuffer[mLength++] = C;
  }
  VOID PutHex(UINT64 V, int MinDigits) {
    char Digits[16];
    int N = 0;
    do {
      Digits[N++] = "0123456789abcdef"[V & 0xF];
      V >>= 4;
    } while (V != 0 && N < 16);
    while (N < MinDigits && N < 16) Digits[N++] = '0';
    while (N > 0) Put(Digits[--N]);
  }
  VOID PutDec(UINT64 V) {
    char Digits[20];
    int N = 0;
    do {
      Digits[N++] = char('0' + V % 10);
      V /= 10;
    } while (V != 0 && N < 20);
    while (N > 0) Put(Digits[--N]);
  }

  char mBuffer[480];
  UINTN mLength = 0;
  BOOLEAN mSent = FALSE;
};

}  // namespace serial_report
