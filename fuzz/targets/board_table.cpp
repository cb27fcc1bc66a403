// The board-table value: the input is the pointer value the configuration
// database holds, exactly as long as the input. GetBoardTable widens it once
// and hands out the same table on every later call.
#include <cstdlib>

#include "fuzz/Harness.h"
#include "platform/Protocols.h"

namespace {

fuzz::DriverHarness& Harness() {
  static fuzz::DriverHarness* harness = [] {
    sim::Board board;
    board.pcds.push_back({gPlatformTokenSpaceGuid, PcdTokenBoardTable, sim::PcdType::Ptr, sim::Bytes{0}, 1});
    return new fuzz::DriverHarness(board);
  }();
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::DriverHarness& h = Harness();
  sim::PcdValue* value = h.firmware().pcd().Find(&gPlatformTokenSpaceGuid, PcdTokenBoardTable);
  value->storage.assign(data, data + size);
  value->size = size;
  h.Run([&](std::vector<void*>& kept) {
    BOARD_TABLE_ENTRY* table = nullptr;
    UINTN count = 0;
    const EFI_STATUS status = h.services()->GetBoardTable(h.services(), &table, &count);
    fuzz::NoteOutcome("GetBoardTable", status);
    if (status != EFI_SUCCESS) return;
    kept.push_back(table);
    // Six bytes a record: no more entries than whole records in the value.
    if (count > size / 6) std::abort();
    volatile UINT8 sink = 0;
    for (UINTN i = 0; i < count; ++i) sink = UINT8(sink + table[i].Field0 + table[i].Field5);
    BOARD_TABLE_ENTRY* again = nullptr;
    UINTN again_count = 0;
    if (h.services()->GetBoardTable(h.services(), &again, &again_count) != EFI_SUCCESS || again != table ||
        again_count != count) {
      std::abort();
    }
  });
  return 0;
}
