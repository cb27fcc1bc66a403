/*
 * Models a UEFI text console as a character grid and exposes it through a protocol table that
 * simulated programs call. A call enters one of the static Text functions, where Serve checks the
 * interface pointer, traces the call and runs the matching TextOutput method. That method works on
 * the grid or the mode record and, except for TestString, logs a TextCall. The table, the mode
 * record and a pointer back to the TextOutput share one heap object, whose address stays in
 * LiveObjects from construction to destruction. The grid has the size of the current mode, so
 * current_ has to be set before Clear rebuilds it.
 */
#include "sim/console/TextOutput.h"
#include "sim/Records.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "sim/display/DisplaySetup.h"
#include "sim/firmware/Firmware.h"

namespace sim {

// ------------------------------------------------------------------ text modes as text
bool ParseTextMode(const std::string& text, TextModeSize* out) {
  // Both numbers must lie between 1 and 1000: "80x25" gives 80 columns and 25 rows, while
  // "80x1001" is refused and leaves out unchanged.
  return ParseDimensions(text, 1000, &out->columns, &out->rows);
}

std::string FormatTextMode(const TextModeSize& mode) {
  return std::to_string(mode.columns) + "x" + std::to_string(mode.rows);
}

// Encodes each 16-bit unit by itself in one, two or three bytes. For example 0xE9 becomes C3 A9,
// because 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29, and 0x2500 becomes E2 94 80.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    const uint32_t u = c;
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xC0 | (u >> 6));
      out += char(0x80 | (u & 0x3F));
    } else {
      out += char(0xE0 | (u >> 12));
      out += char(0x80 | ((u >> 6) & 0x3F));
      out += char(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// ------------------------------------------------------------------ trace point
void ConsoleEnter(Firmware& firmware, const char* name, const std::string& detail) {
  // The call is traced before the check, so the trace already names it when the violation is
  // raised.
  firmware.TraceCall(name, detail);
  if (firmware.boot_services_ended()) firmware.Violation(std::string(name) + " called after ExitBootServices");
}

// Hands the status back unchanged, so that a service can trace its result and return it in one
// statement.
EFI_STATUS ConsoleLeave(Firmware& firmware, const char* name, EFI_STATUS status, const std::string& detail) {
  firmware.TraceResult(name, status, detail);
  return status;
}

EFI_STATUS ConsoleNotOurs(const char* name) { return RefuseForeignInterface(name); }

const char* TextCallName(TextCall::Kind kind) {
  switch (kind) {
    case TextCall::Kind::Reset: return "Reset";
    case TextCall::Kind::OutputString: return "OutputString";
    case TextCall::Kind::QueryMode: return "QueryMode";
    case TextCall::Kind::SetMode: return "SetMode";
    case TextCall::Kind::SetAttribute: return "SetAttribute";
    case TextCall::Kind::ClearScreen: return "ClearScreen";
    case TextCall::Kind::SetCursorPosition: return "SetCursorPosition";
    case TextCall::Kind::EnableCursor: return "EnableCursor";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns inside the
  // switch.
  return "?";
}

// ------------------------------------------------------------------ the protocol object
namespace {
constexpr uint64_t kTextMagic = 0x5458544F4C4F5453ULL;  // "STOLOTXT"
constexpr INT32 kDefaultAttribute = 0x07;                // light grey on black
constexpr char16_t kBlank = u' ';

// Addresses of the protocol tables now alive. The set is a static inside the function, so it is
// built on first use and does not depend on the order in which other statics are constructed.
std::set<const void*>& LiveObjects() {
  static std::set<const void*> objects;
  return objects;
}
}  // namespace

// The heap object behind a protocol pointer. iface.Mode points at the mode member of the same
// object, so a copied or moved object would still refer to the old record.
struct TextOutputObject {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL iface;  // first: recovered from This
  uint64_t magic = kTextMagic;
  TextOutput* owner = nullptr;
  SIMPLE_TEXT_OUTPUT_MODE mode{};
};

namespace {

// Looks the pointer up by address before reading through it, because a foreign or stale pointer
// may not be readable. Only a listed address is cast back and has its magic compared.
TextOutputObject* Recover(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  if (This == nullptr || LiveObjects().count(This) == 0) return nullptr;
  auto* o = reinterpret_cast<TextOutputObject*>(This);
  return o->magic == kTextMagic ? o : nullptr;
}

// Prepares a string argument for the trace. It takes at most 256 units, and line breaks are
// written as escapes so that the trace entry stays on one line.
std::string Quoted(const CHAR16* s) {
  if (s == nullptr) return "NULL";
  std::u16string text;
  for (size_t i = 0; s[i] != 0 && i < 256; ++i) text += s[i];
  std::string out = "\"";
  for (char c : Utf8(text)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out + "\"";
}

// Every service: recover, trace in, run, trace out.
template <typename Body>
EFI_STATUS Serve(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const char* name, const std::string& detail, Body body) {
  // A pointer that Recover rejects has no owner and so no firmware to trace to, which is why this
  // path leaves before ConsoleEnter.
  TextOutputObject* o = Recover(This);
  if (o == nullptr) return ConsoleNotOurs(name);
  Firmware& fw = o->owner->firmware();
  ConsoleEnter(fw, name, o->owner->name() + (detail.empty() ? "" : " " + detail));
  return ConsoleLeave(fw, name, body(*o->owner));
}

// The flag that UEFI passes to Reset is dropped: both values lead to the same reset.
EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
  return Serve(This, "SimpleTextOutput.Reset", "", [](TextOutput& t) { return t.Reset(); });
}
EFI_STATUS EFIAPI TextOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* s) {
  return Serve(This, "SimpleTextOutput.OutputString", Quoted(s), [s](TextOutput& t) { return t.OutputString(s); });
}
EFI_STATUS EFIAPI TextTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* s) {
  return Serve(This, "SimpleTextOutput.TestString", Quoted(s), [s](TextOutput& t) { return t.TestString(s); });
}
EFI_STATUS EFIAPI TextQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN mode, UINTN* columns, UINTN* rows) {
  return Serve(This, "SimpleTextOutput.QueryMode", "mode=" + std::to_string(mode),
               [=](TextOutput& t) { return t.QueryMode(mode, columns, rows); });
}
EFI_STATUS EFIAPI TextSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN mode) {
  return Serve(This, "SimpleTextOutput.SetMode", "mode=" + std::to_string(mode),
               [=](TextOutput& t) { return t.SetMode(mode); });
}
EFI_STATUS EFIAPI TextSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN attribute) {
  return Serve(This, "SimpleTextOutput.SetAttribute", "attribute=" + std::to_string(attribute),
               [=](TextOutput& t) { return t.SetAttribute(attribute); });
}
EFI_STATUS EFIAPI TextClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  return Serve(This, "SimpleTextOutput.ClearScreen", "", [](TextOutput& t) { return t.ClearScreen(); });
}
EFI_STATUS EFIAPI TextSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN column, UINTN row) {
  return Serve(This, "SimpleTextOutput.SetCursorPosition",
               "column=" + std::to_string(column) + " row=" + std::to_string(row),
               [=](TextOutput& t) { return t.SetCursorPosition(column, row); });
}
EFI_STATUS EFIAPI TextEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN visible) {
  return Serve(This, "SimpleTextOutput.EnableCursor", visible ? "TRUE" : "FALSE",
               [=](TextOutput& t) { return t.EnableCursor(visible); });
}

}  // namespace

// ------------------------------------------------------------------ the model
TextOutput::TextOutput(Firmware& firmware, std::string name, std::vector<TextModeSize> modes, uint32_t mode,
                       std::vector<uint32_t> query_fails, std::vector<uint32_t> set_mode_fails)
    : firmware_(firmware),
      name_(std::move(name)),
      modes_(std::move(modes)),
      query_fails_(std::move(query_fails)),
      set_mode_fails_(std::move(set_mode_fails)) {
  // At least one mode has to exist, because size() indexes modes_ without a check.
  if (modes_.empty()) modes_.push_back({80, 25});
  // A start mode outside the list falls back to mode 0, so with three modes a request for 5 starts
  // in 0.
  current_ = mode < modes_.size() ? mode : 0;
  object_ = std::make_unique<TextOutputObject>();
  object_->owner = this;
  object_->iface = {TextReset,        TextOutputString, TextTestString,        TextQueryMode,    TextSetMode,
                    TextSetAttribute, TextClearScreen,  TextSetCursorPosition, TextEnableCursor, &object_->mode};
  object_->mode.MaxMode = INT32(modes_.size());
  object_->mode.Mode = INT32(current_);
  object_->mode.Attribute = kDefaultAttribute;
  object_->mode.CursorVisible = TRUE;
  // From here on Recover accepts the pointer, so the owner and the table have to be filled in
  // first.
  LiveObjects().insert(&object_->iface);
  // Needs both current_ and object_: the first gives the grid its size, the second holds the
  // cursor that is set to 0,0.
  Clear();
}

// The body runs before object_ is released, so the address leaves the set while it still belongs
// to this object. A later call through the old pointer then fails the lookup.
TextOutput::~TextOutput() { LiveObjects().erase(&object_->iface); }

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* TextOutput::protocol() { return &object_->iface; }
const SIMPLE_TEXT_OUTPUT_MODE& TextOutput::mode() const { return object_->mode; }

char16_t TextOutput::At(uint32_t column, uint32_t row) const {
  const TextModeSize s = size();
  // Outside the grid the result is 0, which a caller can tell from the space that fills an
  // unwritten cell.
  if (column >= s.columns || row >= s.rows) return 0;
  return grid_[size_t(row) * s.columns + column];
}

std::u16string TextOutput::Row(uint32_t row) const {
  const TextModeSize s = size();
  if (row >= s.rows) return {};
  // Cells are stored row after row, so with 80 columns row 2 covers the cells from 160 up to, but
  // not including, 240.
  return std::u16string(grid_.begin() + ptrdiff_t(row) * s.columns, grid_.begin() + ptrdiff_t(row + 1) * s.columns);
}

std::vector<std::string> TextOutput::Lines() const {
  std::vector<std::string> lines;
  // Blank rows between written ones stay as empty strings, so an index into the result is still
  // the row number.
  for (uint32_t r = 0; r < size().rows; ++r) {
    std::u16string row = Row(r);
    while (!row.empty() && row.back() == kBlank) row.pop_back();
    lines.push_back(Utf8(row));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Yields only the field a of each call: for SetCursorPosition that is the column without the row,
// and for OutputString it is 0.
std::vector<uint64_t> TextOutput::Calls(TextCall::Kind kind) const {
  std::vector<uint64_t> out;
  for (const TextCall& c : calls_)
    if (c.kind == kind) out.push_back(c.a);
  return out;
}

size_t TextOutput::Count(TextCall::Kind kind) const {
  return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const TextCall& c) { return c.kind == kind; }));
}

EFI_STATUS TextOutput::Record(TextCall call) {
  const EFI_STATUS status = call.status;
  // The qualifier is needed because the member function Record hides the function of the same name
  // in the namespace.
  sim::Record(calls_, std::move(call));
  return status;
}

void TextOutput::Clear() {
  const TextModeSize s = size();
  // assign both resizes and blanks the grid, so text from the previous mode never survives with
  // the wrong row length.
  grid_.assign(size_t(s.columns) * s.rows, kBlank);
  object_->mode.CursorColumn = 0;
  object_->mode.CursorRow = 0;
}

bool TextOutput::Fails(UINTN mode) const {
  return std::find(query_fails_.begin(), query_fails_.end(), mode) != query_fails_.end();
}

void TextOutput::NewLine() {
  const TextModeSize s = size();
  // The column is left alone here. In 80x25 a cursor on row 23 moves to 24, while on row 24 it
  // stays there and the text scrolls instead.
  if (uint32_t(object_->mode.CursorRow) + 1 < s.rows) {
    ++object_->mode.CursorRow;
    return;
  }
  // Scroll: every row moves up one, the last one becomes blank.
  std::copy(grid_.begin() + s.columns, grid_.end(), grid_.begin());
  // After the copy the last row still holds its old text, which now also stands one row higher, so
  // it has to be blanked.
  std::fill(grid_.end() - s.columns, grid_.end(), kBlank);
}

EFI_STATUS TextOutput::Reset() {
  // Reset goes to mode 0 and not to the mode given at construction. The call log is kept, and the
  // reset is added to it.
  current_ = 0;
  object_->mode.Mode = 0;
  object_->mode.Attribute = kDefaultAttribute;
  object_->mode.CursorVisible = TRUE;
  Clear();
  return Record({TextCall::Kind::Reset, 0, 0, {}, EFI_SUCCESS});
}

EFI_STATUS TextOutput::OutputString(const CHAR16* text) {
  if (text == nullptr) return Record({TextCall::Kind::OutputString, 0, 0, {}, EFI_INVALID_PARAMETER});
  std::u16string copy;
  SIMPLE_TEXT_OUTPUT_MODE& m = object_->mode;
  const TextModeSize s = size();
  // The log keeps the text with its control characters, while the grid receives only the others.
  // Printing never changes the mode, so the size read above holds for the whole string.
  for (size_t i = 0; text[i] != 0; ++i) {
    const char16_t c = text[i];
    copy += c;
    if (c == u'\r') {
      m.CursorColumn = 0;
    } else if (c == u'\n') {
      // A line feed goes down without returning to column 0, so "ab\ncd" printed from 0,0 puts the
      // c in column 2 of row 1. A new line from the left edge takes "\r\n".
      NewLine();
    } else if (c == u'\b') {
      // Backspace moves the cursor without erasing the cell, and it does not climb to the previous
      // row from column 0.
      if (m.CursorColumn > 0) --m.CursorColumn;
    } else {
      // The index relies on the cursor lying inside the grid, a rule that Clear, NewLine and
      // SetCursorPosition keep.
      grid_[size_t(m.CursorRow) * s.columns + size_t(m.CursorColumn)] = c;
      // The wrap happens as soon as the last column is written: 80 characters in an 80-column row
      // leave the cursor in column 0 of the next row.
      if (uint32_t(m.CursorColumn) + 1 < s.columns) {
        ++m.CursorColumn;
      } else {  // wrap at the right edge
        m.CursorColumn = 0;
        NewLine();
      }
    }
  }
  return Record({TextCall::Kind::OutputString, 0, 0, copy, EFI_SUCCESS});
}

// Leaves the grid, the cursor and the call log alone. A tab, for example, gives EFI_UNSUPPORTED.
EFI_STATUS TextOutput::TestString(const CHAR16* text) const {
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; text[i] != 0; ++i) {
    const char16_t c = text[i];
    // Control characters other than the four the grid knows cannot be shown.
    if (c < 0x20 && c != u'\r' && c != u'\n' && c != u'\b' && c != 0) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TextOutput::QueryMode(UINTN mode, UINTN* columns, UINTN* rows) {
  EFI_STATUS status = EFI_SUCCESS;
  // The range check comes first because the later steps index modes_ with this number. A mode set
  // to fail reports its device error even when the pointers are null.
  if (mode >= modes_.size()) status = EFI_UNSUPPORTED;
  else if (Fails(mode)) status = EFI_DEVICE_ERROR;
  else if (columns == nullptr || rows == nullptr) status = EFI_INVALID_PARAMETER;
  if (status == EFI_SUCCESS) {
    *columns = modes_[mode].columns;
    *rows = modes_[mode].rows;
  }
  return Record({TextCall::Kind::QueryMode, mode, 0, {}, status});
}

EFI_STATUS TextOutput::SetMode(UINTN mode) {
  EFI_STATUS status = EFI_SUCCESS;
  if (mode >= modes_.size()) status = EFI_UNSUPPORTED;
  else if (Fails(mode)) status = EFI_DEVICE_ERROR;  // a mode that cannot be queried cannot be set either
  else if (std::find(set_mode_fails_.begin(), set_mode_fails_.end(), mode) != set_mode_fails_.end())
    status = EFI_DEVICE_ERROR;  // listed, but a console behind the splitter refuses it
  // Selecting the current mode again also clears the screen. A refused call leaves mode, text and
  // cursor as they were, but is still logged.
  if (status == EFI_SUCCESS) {
    current_ = uint32_t(mode);
    object_->mode.Mode = INT32(mode);
    Clear();
  }
  return Record({TextCall::Kind::SetMode, mode, 0, {}, status});
}

EFI_STATUS TextOutput::SetAttribute(UINTN attribute) {
  // Foreground in bits 0-3, background in bits 4-6.
  const EFI_STATUS status = attribute > 0x7F ? EFI_UNSUPPORTED : EFI_SUCCESS;
  // Only the mode record changes, since the grid stores characters without colours. 0x1F, for
  // example, means foreground 15 on background 1, and 0x80 is refused.
  if (status == EFI_SUCCESS) object_->mode.Attribute = INT32(attribute);
  return Record({TextCall::Kind::SetAttribute, attribute, 0, {}, status});
}

EFI_STATUS TextOutput::ClearScreen() {
  Clear();
  return Record({TextCall::Kind::ClearScreen, 0, 0, {}, EFI_SUCCESS});
}

EFI_STATUS TextOutput::SetCursorPosition(UINTN column, UINTN row) {
  const TextModeSize s = size();
  // Compared at full width before the narrowing to INT32 below. In 80x25 the last position
  // accepted is column 79, row 24.
  const EFI_STATUS status = column >= s.columns || row >= s.rows ? EFI_UNSUPPORTED : EFI_SUCCESS;
  if (status == EFI_SUCCESS) {
    object_->mode.CursorColumn = INT32(column);
    object_->mode.CursorRow = INT32(row);
  }
  return Record({TextCall::Kind::SetCursorPosition, column, row, {}, status});
}

EFI_STATUS TextOutput::EnableCursor(BOOLEAN visible) {
  // Stores exactly TRUE or FALSE, whatever nonzero value the caller passed.
  object_->mode.CursorVisible = visible ? TRUE : FALSE;
  return Record({TextCall::Kind::EnableCursor, uint64_t(visible ? 1 : 0), 0, {}, EFI_SUCCESS});
}

}  // namespace sim
