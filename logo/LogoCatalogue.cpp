// The flash-map logo catalogue: the logo areas of the flash device map that
// are meant for this board, decoded, placed on the console's screen and
// ordered by priority. Two board hooks may change, veto or add logos; this
// platform has no board-specific layer, so both answer EFI_UNSUPPORTED.
#include "LogoComposition.h"

#include "../core/FlashMap.h"
#include "../display/Display.h"
#include "../platform/ByteReader.h"
#include "../platform/Guard.h"
#include "../platform/Protocols.h"
#include "DefaultCertificate.h"
#include "ImageDecode.h"

namespace {

constexpr UINTN BoardIdCount = 6;
constexpr INT32 PercentLimit = 100;
constexpr INT8 ExtraLogoPriority = -128;
constexpr UINT8 FormatSelectorJpeg = 1;

// The descriptor fields, read from the 16 AreaId bytes.
struct LOGO_DESCRIPTOR_FIELDS {
  INT16 OffsetX;
  INT16 OffsetY;
  UINT8 Flags;
  UINT8 Disabled;
  INT8 Priority;
  UINT8 BoardIds[BoardIdCount];
};

VOID ReadDescriptor(const UINT8* AreaId, LOGO_DESCRIPTOR_FIELDS* Fields) {
  constexpr UINTN Length = sizeof(LOGO_AREA_DESCRIPTOR);
  UINT16 Value16 = 0;
  UINT8 Value8 = 0;
  ReadLe16(AreaId, Length, offsetof(LOGO_AREA_DESCRIPTOR, OffsetX), &Value16);
  Fields->OffsetX = static_cast<INT16>(Value16);
  ReadLe16(AreaId, Length, offsetof(LOGO_AREA_DESCRIPTOR, OffsetY), &Value16);
  Fields->OffsetY = static_cast<INT16>(Value16);
  ReadU8(AreaId, Length, offsetof(LOGO_AREA_DESCRIPTOR, Flags), &Fields->Flags);
  ReadU8(AreaId, Length, offsetof(LOGO_AREA_DESCRIPTOR, Disabled), &Fields->Disabled);
  ReadU8(AreaId, Length, offsetof(LOGO_AREA_DESCRIPTOR, Priority), &Value8);
  Fields->Priority = static_cast<INT8>(Value8);
  ReadBytes(AreaId, Length, offsetof(LOGO_AREA_DESCRIPTOR, BoardIds), Fields->BoardIds, BoardIdCount);
}

// 0xFF ends the list without a match, 0x00 admits every board, an equal byte
// admits this one; six bytes without either reject the logo.
BOOLEAN IsMeantForBoard(const UINT8* BoardIds, UINT8 BoardId) {
  for (UINTN Index = 0; Index < BoardIdCount; ++Index) {
    if (BoardIds[Index] == LogoBoardListEnd) return FALSE;
    if (BoardIds[Index] == LogoBoardAny || BoardIds[Index] == BoardId) return TRUE;
  }
  return FALSE;
}

// An offset in pixels, or a percentage of Extent when IsPercent; FALSE for
// a percentage beyond +-100.
BOOLEAN ResolveOffset(INT16 Offset, BOOLEAN IsPercent, UINTN Extent, INT16* Pixels) {
  if (!IsPercent) {
    *Pixels = Offset;
    return TRUE;
  }
  const INT32 Percent = Offset;
  if (Percent > PercentLimit || Percent < -PercentLimit) return FALSE;
  // A signed 32-bit product, divided with truncation toward zero.
  *Pixels = static_cast<INT16>(static_cast<INT32>(static_cast<UINT32>(Extent)) * Percent / PercentLimit);
  return TRUE;
}

// The board's say over one flash-map logo, just before it is added. Without a
// board-specific layer it changes nothing.
EFI_STATUS OemLogoEntryHook(UINT8* /*Disabled*/, INT16* /*OffsetX*/, INT16* /*OffsetY*/, UINT8* /*HorizontalAlign*/,
                            UINT8* /*VerticalAlign*/, UINT8* /*FormatSelector*/, const VOID** /*Image*/,
                            UINTN* /*ImageSize*/) {
  return EFI_UNSUPPORTED;
}

// Logos of the board's own, asked for by index. Without a board-specific
// layer there are none.
EFI_STATUS OemExtraLogoHook(UINT8* /*Disabled*/, UINTN /*Index*/, INT16* /*OffsetX*/, INT16* /*OffsetY*/,
                            UINT8* /*HorizontalAlign*/, UINT8* /*VerticalAlign*/, UINT8* /*FormatSelector*/,
                            const VOID** /*Image*/, UINTN* /*ImageSize*/) {
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS ComputeLogoPosition(UINTN Width, UINTN Height, INT16 OffsetX, INT16 OffsetY, UINT8 HorizontalAlign,
                               UINT8 VerticalAlign, INTN* PositionX, INTN* PositionY) {
  if (PositionX == nullptr || PositionY == nullptr) return EFI_INVALID_PARAMETER;
  *PositionX = 0;
  *PositionY = 0;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  const EFI_STATUS Status = GetConsoleGraphicsOutput(&Gop);
  if (EFI_ERROR(Status)) return Status;
  UINTN ScreenWidth = 0;
  UINTN ScreenHeight = 0;
  if (!CurrentScreenSize(Gop, &ScreenWidth, &ScreenHeight)) return EFI_DEVICE_ERROR;

  // Unsigned 64-bit arithmetic: a picture larger than the screen wraps to a
  // value whose top bit is set, which the users read as negative.
  UINTN X = 0;
  switch (HorizontalAlign) {
    case LogoAlignLeft: X = 0; break;
    case LogoAlignRight: X = ScreenWidth - Width; break;
    case LogoAlignHCentre: X = (ScreenWidth - Width) >> 1; break;
    default: return EFI_INVALID_PARAMETER;
  }
  *PositionX = static_cast<INTN>(X);

  UINTN Y = 0;
  switch (VerticalAlign) {
    case LogoAlignTop: Y = 0; break;
    case LogoAlignBottom: Y = ScreenHeight - Height; break;
    case LogoAlignVCentre: Y = (ScreenHeight - Height) >> 1; break;
    default: return EFI_INVALID_PARAMETER;
  }
  *PositionY = static_cast<INTN>(Y);

  *PositionX = static_cast<INTN>(X + static_cast<UINTN>(static_cast<INTN>(OffsetX)));
  *PositionY = static_cast<INTN>(Y + static_cast<UINTN>(static_cast<INTN>(OffsetY)));
  return EFI_SUCCESS;
}

EFI_STATUS AddLogoToCatalogue(const VOID* Image, UINTN ImageSize, INT16 OffsetX, INT16 OffsetY, UINT8 HorizontalAlign,
                              UINT8 VerticalAlign, UINT8 FormatSelector, INT8 Priority, LOGO_ENTRY** List,
                              UINTN* Count) {
  if (List == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;

  UINT32 Format = LogoFormatCount;  // no decoder
  switch (FormatSelector) {
    case 0: Format = LogoFormatBmp; break;
    case 1: Format = LogoFormatJpeg; break;
    case 2: Format = LogoFormatAnimated; break;
    default: break;
  }

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Decoded = nullptr;
  UINTN Width = 0;
  UINTN Height = 0;
  EFI_STATUS Status = DecodeLogoImage(Image, ImageSize, Format, &Decoded, &Width, &Height);
  if (EFI_ERROR(Status)) return Status;
  PoolBuffer Bitmap(Decoded);

  INTN PositionX = 0;
  INTN PositionY = 0;
  Status = ComputeLogoPosition(Width, Height, OffsetX, OffsetY, HorizontalAlign, VerticalAlign, &PositionX,
                               &PositionY);
  if (EFI_ERROR(Status)) return Status;

  const UINTN Entries = *Count;
  if (Entries >= MAX_UINTN / sizeof(LOGO_ENTRY)) return EFI_OUT_OF_RESOURCES;
  auto* Grown = static_cast<LOGO_ENTRY*>(
      ReallocatePool(Entries * sizeof(LOGO_ENTRY), (Entries + 1) * sizeof(LOGO_ENTRY), *List));
  if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
  // ReallocatePool has freed the old array: the new one is published at once.
  *List = Grown;

  // After every entry of equal or higher priority.
  UINTN Insert = 0;
  while (Insert < Entries && Grown[Insert].Priority >= Priority) ++Insert;
  for (UINTN Index = Entries; Index > Insert; --Index) Grown[Index] = Grown[Index - 1];

  LOGO_ENTRY& Entry = Grown[Insert];
  Entry.Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(Bitmap.Release());
  Entry.Width = Width;
  Entry.Height = Height;
  Entry.PositionX = PositionX;
  Entry.PositionY = PositionY;
  Entry.Priority = Priority;
  *Count = Entries + 1;
  return EFI_SUCCESS;
}

EFI_STATUS BuildLogoCatalogue(LOGO_ENTRY** List, UINTN* Count) {
  if (List == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;

  UINT8 AreaCount = 0;
  EFI_STATUS Status = FlashMapCountEntriesOfType(&gLogoAreaTypeGuid, &AreaCount);
  if (EFI_ERROR(Status)) return Status;

  const UINT8 BoardId = PcdGetEx8(&gPlatformTokenSpaceGuid, PcdTokenBoardId);

  BOOLEAN ReplaceFirst = FALSE;
  VOID* BootLogo = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiBootLogoProtocolGuid, nullptr, &BootLogo))) {
    ReplaceFirst = HasDefaultCertificate();
  }

  LOGO_ENTRY* Entries = nullptr;
  UINTN EntryCount = 0;
  // Until the catalogue is handed over, every bitmap and the array are ours.
  auto FreeCatalogue = MakeScopeGuard([&] {
    for (UINTN Index = 0; Index < EntryCount; ++Index) FreePool(Entries[Index].Bitmap);
    FreePool(Entries);
  });

  const UINT64 FlashBase = FlashMapGetBase();

  // The last flash-map logo's values stay in these for the extra-logo hook.
  INT16 X = 0;
  INT16 Y = 0;
  UINT8 HorizontalAlign = 0;
  UINT8 VerticalAlign = 0;
  UINT8 FormatSelector = 0;
  const VOID* Image = nullptr;
  UINTN ImageSize = 0;

  for (UINTN Instance = 1; Instance <= AreaCount; ++Instance) {
    UINT8 AreaId[sizeof(LOGO_AREA_DESCRIPTOR)] = {};
    UINT64 Offset = 0;
    UINT64 Size = 0;
    if (EFI_ERROR(FlashMapGetEntry(&gLogoAreaTypeGuid, static_cast<UINT8>(Instance), AreaId, &Offset, &Size,
                                   nullptr)))
      continue;
    LOGO_DESCRIPTOR_FIELDS Fields;
    ReadDescriptor(AreaId, &Fields);
    if (Fields.Disabled != 0) continue;
    if (!IsMeantForBoard(Fields.BoardIds, BoardId)) continue;

    EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
    if (EFI_ERROR(GetConsoleGraphicsOutput(&Gop))) continue;
    UINTN ScreenWidth = 0;
    UINTN ScreenHeight = 0;
    if (!CurrentScreenSize(Gop, &ScreenWidth, &ScreenHeight)) continue;

    if (!ResolveOffset(Fields.OffsetX, (Fields.Flags & LogoFlagPercentX) != 0, ScreenWidth, &X)) continue;
    if (!ResolveOffset(Fields.OffsetY, (Fields.Flags & LogoFlagPercentY) != 0, ScreenHeight, &Y)) continue;

    HorizontalAlign = Fields.Flags & LogoAlignHorizontalMask;
    VerticalAlign = Fields.Flags & LogoAlignVerticalMask;
    FormatSelector = Fields.Flags & LogoFormatSelectorMask;

    Image = reinterpret_cast<const VOID*>(static_cast<UINTN>(FlashBase + Offset));
    ImageSize = static_cast<UINTN>(Size);

    // The alternate first logo, released once this logo is added or dropped.
    PoolBuffer Alternate;
    if (ReplaceFirst) {
      ReplaceFirst = FALSE;
      UINTN AlternateSize = 0;
      if (!EFI_ERROR(Alternate.Received(GetSectionFromAnyFv(&gAlternateLogoFileGuid, EFI_SECTION_RAW, 0,
                                                            Alternate.Receive(), &AlternateSize))) &&
          Alternate) {
        Image = Alternate.Get();
        ImageSize = AlternateSize;
        FormatSelector = FormatSelectorJpeg;
      }
    }

    UINT8 Disabled = 0;
    if (OemLogoEntryHook(&Disabled, &X, &Y, &HorizontalAlign, &VerticalAlign, &FormatSelector, &Image,
                         &ImageSize) == EFI_SUCCESS)
      continue;
    if (Disabled != 0) continue;
    // A logo that cannot be added is only left out.
    AddLogoToCatalogue(Image, ImageSize, X, Y, HorizontalAlign, VerticalAlign, FormatSelector, Fields.Priority,
                       &Entries, &EntryCount);
  }

  UINTN Index = 0;
  Status = OemExtraLogoHook(nullptr, Index, &X, &Y, &HorizontalAlign, &VerticalAlign, &FormatSelector, &Image,
                            &ImageSize);
  while (Status != EFI_UNSUPPORTED) {
    ++Index;
    if (Status == EFI_MEDIA_CHANGED) {
      AddLogoToCatalogue(Image, ImageSize, X, Y, HorizontalAlign, VerticalAlign, FormatSelector, ExtraLogoPriority,
                         &Entries, &EntryCount);
    } else if (Status != EFI_SUCCESS) {
      break;
    }
    Status = OemExtraLogoHook(nullptr, Index, &X, &Y, &HorizontalAlign, &VerticalAlign, &FormatSelector, &Image,
                              &ImageSize);
  }

  if (EntryCount == 0) return EFI_NOT_FOUND;
  FreeCatalogue.Dismiss();
  *List = Entries;
  *Count = EntryCount;
  return EFI_SUCCESS;
}
