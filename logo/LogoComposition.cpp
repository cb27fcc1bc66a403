// One finished picture with its screen position: the flash-map catalogue
// merged into one bitmap, the provider's class-2 picture centred, or a
// centred copy of the policy's supplied bitmap.
#include "LogoComposition.h"

#include "../display/Display.h"
#include "../platform/Guard.h"
#include "ImageDecode.h"

namespace {

constexpr UINTN BytesPerPixel = sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
constexpr UINTN VerticalAnchorPerMille = 500;

// Frees the catalogue's remaining bitmaps and its array.
VOID FreeCatalogue(LOGO_ENTRY* List, UINTN Count) {
  if (List == nullptr) return;
  for (UINTN Index = 0; Index < Count; ++Index) FreePool(List[Index].Bitmap);
  FreePool(List);
}

// The part of one axis of a picture that lies on the screen: a picture at
// Position (signed) of Length pixels on a screen of Screen pixels shows
// pixels Skip .. Skip + Shown - 1 of its own at screen pixels First ..
// First + Shown - 1. FALSE when nothing of it is on the screen.
BOOLEAN ClipAxis(INTN Position, UINTN Length, UINTN Screen, UINTN* First, UINTN* Skip, UINTN* Shown) {
  if (Length == 0 || Screen == 0) return FALSE;
  if (Position >= 0) {
    const UINTN Start = static_cast<UINTN>(Position);
    if (Start >= Screen) return FALSE;
    const UINTN Room = Screen - Start;
    *First = Start;
    *Skip = 0;
    *Shown = Length < Room ? Length : Room;
    return TRUE;
  }
  // Pixels left of (above) the screen, without negating the smallest INTN.
  const UINTN Hidden = static_cast<UINTN>(-(Position + 1)) + 1;
  if (Hidden >= Length) return FALSE;
  const UINTN Rest = Length - Hidden;
  *First = 0;
  *Skip = Hidden;
  *Shown = Rest < Screen ? Rest : Screen;
  return TRUE;
}

struct VISIBLE_PART {
  BOOLEAN Shown;
  UINTN ScreenX, ScreenY;  // top-left on the screen
  UINTN SkipX, SkipY;      // first column and row of the bitmap that shows
  UINTN Width, Height;     // of the part that shows
};

VISIBLE_PART VisiblePart(const LOGO_ENTRY& Entry, UINTN ScreenWidth, UINTN ScreenHeight) {
  VISIBLE_PART Part = {};
  Part.Shown = ClipAxis(Entry.PositionX, Entry.Width, ScreenWidth, &Part.ScreenX, &Part.SkipX, &Part.Width) &&
               ClipAxis(Entry.PositionY, Entry.Height, ScreenHeight, &Part.ScreenY, &Part.SkipY, &Part.Height);
  return Part;
}

// Width x Height x 4 without wrapping.
BOOLEAN BitmapBytes(UINTN Width, UINTN Height, UINTN* Bytes) {
  if (Width != 0 && Height > MAX_UINTN / BytesPerPixel / Width) return FALSE;
  *Bytes = Width * Height * BytesPerPixel;
  return TRUE;
}

}  // namespace

VOID ComputeCenteredPosition(UINTN ScreenWidth, UINTN ScreenHeight, UINTN Width, UINTN Height, INTN* PositionX,
                             INTN* PositionY) {
  if (PositionX == nullptr || PositionY == nullptr) return;
  *PositionX = static_cast<INTN>((ScreenWidth - Width) >> 1);
  *PositionY = static_cast<INTN>(ScreenHeight * VerticalAnchorPerMille / 1000 - (Height >> 1));
}

EFI_STATUS CenterOnScreen(UINTN Width, UINTN Height, INTN* PositionX, INTN* PositionY) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  const EFI_STATUS Status = GetConsoleGraphicsOutput(&Gop);
  if (EFI_ERROR(Status)) return Status;
  UINTN ScreenWidth = 0;
  UINTN ScreenHeight = 0;
  if (!CurrentScreenSize(Gop, &ScreenWidth, &ScreenHeight)) return EFI_DEVICE_ERROR;
  ComputeCenteredPosition(ScreenWidth, ScreenHeight, Width, Height, PositionX, PositionY);
  return EFI_SUCCESS;
}

EFI_STATUS GetPlatformLogoImage(VOID** Image, UINTN* ImageSize, UINT32* Format) {
  VOID* Interface = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(&gPlatformLogoProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto* Logo = static_cast<PLATFORM_LOGO_PROTOCOL*>(Interface);
  UINT32 Instance = 0;
  UINT32 Class = LogoClassReported;
  UINT32 Attribute = 0;
  UINTN CoordinateX = 0;
  UINTN CoordinateY = 0;
  return Logo->GetImage(Logo, &Instance, &Class, Format, Image, ImageSize, &Attribute, &CoordinateX, &CoordinateY);
}

EFI_STATUS ComposeLogoCatalogue(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY,
                                UINTN* Width, UINTN* Height) {
  if (Bitmap == nullptr || PositionX == nullptr || PositionY == nullptr || Width == nullptr || Height == nullptr)
    return EFI_INVALID_PARAMETER;

  LOGO_ENTRY* List = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = BuildLogoCatalogue(&List, &Count);
  if (EFI_ERROR(Status)) return Status;
  auto Release = MakeScopeGuard([&] { FreeCatalogue(List, Count); });

  if (Count == 1) {
    // The logo is the picture: its own bitmap and position, no screen read.
    *Bitmap = List[0].Bitmap;
    List[0].Bitmap = nullptr;
    *PositionX = List[0].PositionX;
    *PositionY = List[0].PositionY;
    *Width = List[0].Width;
    *Height = List[0].Height;
    return EFI_SUCCESS;
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  Status = GetConsoleGraphicsOutput(&Gop);
  if (EFI_ERROR(Status)) return Status;
  UINTN ScreenWidth = 0;
  UINTN ScreenHeight = 0;
  if (!CurrentScreenSize(Gop, &ScreenWidth, &ScreenHeight)) return EFI_DEVICE_ERROR;

  // The box around the parts of the logos that lie on the screen; a logo
  // wholly off the screen adds nothing. Every bound is at most the screen's.
  UINTN MinX = MAX_UINTN;
  UINTN MinY = MAX_UINTN;
  UINTN MaxX = 0;
  UINTN MaxY = 0;
  BOOLEAN AnyShown = FALSE;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const VISIBLE_PART Part = VisiblePart(List[Index], ScreenWidth, ScreenHeight);
    if (!Part.Shown) continue;
    AnyShown = TRUE;
    if (Part.ScreenX < MinX) MinX = Part.ScreenX;
    if (Part.ScreenY < MinY) MinY = Part.ScreenY;
    if (Part.ScreenX + Part.Width > MaxX) MaxX = Part.ScreenX + Part.Width;
    if (Part.ScreenY + Part.Height > MaxY) MaxY = Part.ScreenY + Part.Height;
  }
  // Nothing of any logo would be on the screen.
  if (!AnyShown) return EFI_UNSUPPORTED;
  const UINTN BoxWidth = MaxX - MinX;
  const UINTN BoxHeight = MaxY - MinY;
  UINTN BoxBytes = 0;
  if (!BitmapBytes(BoxWidth, BoxHeight, &BoxBytes)) return EFI_OUT_OF_RESOURCES;

  PoolBuffer Composite(AllocateZeroPool(BoxBytes));
  if (!Composite) return EFI_OUT_OF_RESOURCES;
  auto* Box = Composite.As<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>();

  // The screen under the box shows through the gaps between the logos.
  Status = Gop->Blt(Gop, Box, EfiBltVideoToBltBuffer, MinX, MinY, 0, 0, BoxWidth, BoxHeight,
                    BoxWidth * BytesPerPixel);
  if (EFI_ERROR(Status)) return Status;

  // In catalogue order, pixels copied, not blended: a later logo covers an
  // earlier one. Only the rows and columns on the screen are read.
  for (UINTN Index = 0; Index < Count; ++Index) {
    const LOGO_ENTRY& Entry = List[Index];
    const VISIBLE_PART Part = VisiblePart(Entry, ScreenWidth, ScreenHeight);
    if (!Part.Shown || Entry.Bitmap == nullptr) continue;
    for (UINTN Row = 0; Row < Part.Height; ++Row) {
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* From = Entry.Bitmap + (Part.SkipY + Row) * Entry.Width + Part.SkipX;
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL* To = Box + (Part.ScreenY - MinY + Row) * BoxWidth + (Part.ScreenX - MinX);
      CopyMem(To, From, Part.Width * BytesPerPixel);
    }
  }

  *Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(Composite.Release());
  *PositionX = static_cast<INTN>(MinX);
  *PositionY = static_cast<INTN>(MinY);
  *Width = BoxWidth;
  *Height = BoxHeight;
  return EFI_SUCCESS;
}

EFI_STATUS GetSuppliedLogoImage(const SUPPLIED_LOGO* Supplied, EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap,
                                INTN* PositionX, INTN* PositionY, UINTN* Width, UINTN* Height) {
  if (Supplied == nullptr || Supplied->Pixels == nullptr || Supplied->Width == 0 || Supplied->Height == 0 ||
      Bitmap == nullptr || PositionX == nullptr || PositionY == nullptr || Width == nullptr || Height == nullptr)
    return EFI_INVALID_PARAMETER;

  const UINTN PictureWidth = Supplied->Width;
  const UINTN PictureHeight = Supplied->Height;
  const UINTN Bytes = PictureWidth * PictureHeight * BytesPerPixel;  // at most 2^34
  PoolBuffer Copy(AllocatePool(Bytes));
  if (!Copy) return EFI_OUT_OF_RESOURCES;
  CopyMem(Copy.Get(), Supplied->Pixels, Bytes);

  INTN X = 0;
  INTN Y = 0;
  const EFI_STATUS Status = CenterOnScreen(PictureWidth, PictureHeight, &X, &Y);
  if (EFI_ERROR(Status)) return Status;
  if (X < 0 || Y < 0) return EFI_UNSUPPORTED;

  *Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(Copy.Release());
  *PositionX = X;
  *PositionY = Y;
  *Width = PictureWidth;
  *Height = PictureHeight;
  return EFI_SUCCESS;
}

EFI_STATUS GetStandardLogoImage(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY,
                                UINTN* Width, UINTN* Height) {
  if (Bitmap == nullptr || PositionX == nullptr || PositionY == nullptr || Width == nullptr || Height == nullptr)
    return EFI_INVALID_PARAMETER;

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Picture = nullptr;
  UINTN PictureWidth = 0;
  UINTN PictureHeight = 0;
  INTN X = 0;
  INTN Y = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  if (UsePlatformLogoProtocol != 0) {
    PoolBuffer Image;
    UINTN ImageSize = 0;
    UINT32 Format = 0;
    Status = Image.Received(GetPlatformLogoImage(Image.Receive(), &ImageSize, &Format));
    if (EFI_ERROR(Status)) return Status;
    // The encoded picture goes whatever the decoding gives.
    Status = DecodeLogoImage(Image.Get(), ImageSize, Format, &Picture, &PictureWidth, &PictureHeight);
    Image.Reset(nullptr);
    if (EFI_ERROR(Status)) return Status;
    PoolBuffer Decoded(Picture);
    Status = CenterOnScreen(PictureWidth, PictureHeight, &X, &Y);
    if (EFI_ERROR(Status)) return Status;
    Decoded.Release();
  } else {
    Status = ComposeLogoCatalogue(&Picture, &X, &Y, &PictureWidth, &PictureHeight);
    if (EFI_ERROR(Status)) return Status;
  }

  if (X < 0 || Y < 0) {
    FreePool(Picture);
    return EFI_UNSUPPORTED;
  }
  *Bitmap = Picture;
  *PositionX = X;
  *PositionY = Y;
  *Width = PictureWidth;
  *Height = PictureHeight;
  return Status;
}

EFI_STATUS GetBootLogoImage(EFI_GRAPHICS_OUTPUT_BLT_PIXEL** Bitmap, INTN* PositionX, INTN* PositionY, UINTN* Width,
                            UINTN* Height) {
  VOID* Interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gLogoDisplayPolicyProtocolGuid, nullptr, &Interface)) && Interface != nullptr) {
    const auto* Policy = static_cast<const LOGO_DISPLAY_POLICY_PROTOCOL*>(Interface);
    if ((Policy->Flags & LOGO_POLICY_REPORT_LOGO) != 0 && Policy->SuppliedLogo != nullptr)
      return GetSuppliedLogoImage(Policy->SuppliedLogo, Bitmap, PositionX, PositionY, Width, Height);
  }
  return GetStandardLogoImage(Bitmap, PositionX, PositionY, Width, Height);
}
