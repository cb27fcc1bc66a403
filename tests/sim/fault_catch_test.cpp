// Driver faults caught and reported, never a crash: guard pages around
// simulated memory turn an overrun into a fault, the catcher reports it with
// the access and the memory it hit, and boardsim stops the run with its own
// exit status, report.json and trace.txt written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/Faults.h"
#include "sim/firmware/Pool.h"
#include "sim/hw/MemoryMap.h"
#include "sim/hw/MemoryWindow.h"

using namespace sim;

namespace {

uint8_t Read(const volatile uint8_t* p) { return *p; }

TEST(FaultCatch, AReadPastAGuardedBlockIsCaughtAtItsFirstByte) {
  auto block = GuardedRegion::Allocate(16, "test block");
  uint8_t* p = block->data();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  auto inside = RunCatchingFaults([&] { (void)Read(p + 15); });
  EXPECT_FALSE(inside.has_value()) << "the last byte is the block's";
  auto fault = RunCatchingFaults([&] { (void)Read(p + 16); });
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->address, reinterpret_cast<uint64_t>(p + 16));
  EXPECT_STREQ(fault->access(), "read");
  EXPECT_EQ(fault->trap, 14u);
  EXPECT_EQ(fault->memory, "the first byte past the end of test block");
  EXPECT_FALSE(fault->in_driver);
  EXPECT_NE(fault->Summary().find("read of 0x"), std::string::npos) << fault->Summary();
}

TEST(FaultCatch, AFreedPoolBlockFaultsWhenUsed) {
  Pool pool;
  pool.owner = "step 3";
  void* buffer = nullptr;
  ASSERT_EQ(pool.Allocate(EfiBootServicesData, 24, &buffer), EFI_SUCCESS);
  auto* p = static_cast<uint8_t*>(buffer);
  pool.owner = "step 4";
  ASSERT_EQ(pool.Free(buffer), EFI_SUCCESS);
  auto fault = RunCatchingFaults([&] { p[4] = 1; });
  ASSERT_TRUE(fault.has_value());
  EXPECT_STREQ(fault->access(), "write");
  EXPECT_EQ(fault->memory, "boot pool block #1 (24 bytes, freed during step 4) + 0x4");
  // Its old contents are not readable either.
  auto read = RunCatchingFaults([&] { (void)Read(p); });
  ASSERT_TRUE(read.has_value());
  EXPECT_STREQ(read->access(), "read");
}

// A freed block's memory is handed out again only after many later frees,
// and then as a block of its own: every byte fresh, the end against the
// guard page, the registry naming the new block, and the old name gone.
TEST(FaultCatch, MemoryOfALongFreedBlockComesBackAsAFreshBlock) {
  Pool pool;
  pool.owner = "first";
  std::vector<void*> blocks(400);
  for (void*& b : blocks) ASSERT_EQ(pool.Allocate(EfiBootServicesData, 100, &b), EFI_SUCCESS);
  for (void* b : blocks) std::memset(b, 0x11, 100);
  for (void* b : blocks) ASSERT_EQ(pool.Free(b), EFI_SUCCESS);
  const std::set<void*> old(blocks.begin(), blocks.end());
  pool.owner = "second";
  bool reused = false;
  for (uint64_t size : {100u, 37u, 4096u}) {
    SCOPED_TRACE(size);
    void* buffer = nullptr;
    ASSERT_EQ(pool.Allocate(EfiBootServicesData, size, &buffer), EFI_SUCCESS);
    auto* p = static_cast<uint8_t*>(buffer);
    const auto address = reinterpret_cast<uint64_t>(p);
    reused |= old.count(buffer) != 0;
    EXPECT_EQ(address % 8, 0u);
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0xAF) << "byte " << i;
    EXPECT_TRUE(MemoryBacks(address, size));
    EXPECT_FALSE(MemoryBacks(address, size + 1));
    EXPECT_NE(DescribeAddress(address).find("taken during second"), std::string::npos) << DescribeAddress(address);
    if (old.count(buffer) != 0) {
      // (Once: a caught fault is slow under the address sanitizer.)
      auto fault = RunCatchingFaults([&] { (void)Read(p + (size + 7) / 8 * 8); });
      ASSERT_TRUE(fault.has_value()) << "the page after a revived block is a guard page";
    }
    ASSERT_EQ(pool.Free(buffer), EFI_SUCCESS);
  }
  EXPECT_TRUE(reused);
}

// Flash is read-only memory: a store to it is a write to a present page
// that forbids it.
TEST(FaultCatch, AWriteToMappedFlashIsAProtectionFault) {
  const uint64_t base = 0x40000000;  // free in the plain and the sanitizer build alike
  MemoryWindow window(base, Bytes(0x2000, 0xA5), "test flash");
  ASSERT_TRUE(window.at_physical_address());
  EXPECT_EQ(window.MmioRead(0x10, 4), 0xA5A5A5A5u);
  EXPECT_EQ(*reinterpret_cast<const volatile uint8_t*>(uintptr_t{base + 0x1FFF}), 0xA5);
  EXPECT_TRUE(MemoryBacks(base, 0x2000));
  EXPECT_FALSE(MemoryBacks(base + 1, 0x2000));
  auto fault = RunCatchingFaults([&] { *reinterpret_cast<volatile uint8_t*>(uintptr_t{base + 0x10}) = 0; });
  ASSERT_TRUE(fault.has_value());
  EXPECT_STREQ(fault->access(), "write");
  EXPECT_TRUE(fault->present);
  EXPECT_EQ(fault->memory, "test flash at 0x40000000 + 0x10");
  EXPECT_FALSE(GuardedRegion::MapAt(base + 0x1000, 16, "overlap")) << "the window's addresses are taken";
}

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// boardsim over the default board with an image that faults on purpose in
// its entry point: status 4, the fault in report.json, the trace so far.
struct Probe {
  const char* what;
  const char* image;
  const char* access;
  std::string address;  // "": a pool address, checked through `memory`
  // Pieces the memory line holds, in order; none: it is empty.
  std::vector<std::string> memory;
};

class FaultingImage : public ::testing::TestWithParam<Probe> {};

TEST_P(FaultingImage, BoardsimReportsTheFaultAndExitsWithItsStatus) {
  const Probe& c = GetParam();
  const auto out = std::filesystem::temp_directory_path() /
                   ("psd-fault-" + std::to_string(getpid()) + "-" + std::string(c.what));
  std::filesystem::remove_all(out);
  const std::string command = std::string("'") + PSD_BOARDSIM + "' --quiet --driver '" + c.image + "' --out '" +
                              out.string() + "' 2>'" + out.string() + ".err'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "boardsim did not exit";
  EXPECT_EQ(WEXITSTATUS(status), kExitDriverFault);
  const std::string err = ReadText(out.string() + ".err");
  EXPECT_NE(err.find("driver fault: page fault: "), std::string::npos) << err;

  const auto report = nlohmann::json::parse(ReadText(out / "report.json"));
  ASSERT_TRUE(report.contains("fault")) << report.dump(1);
  const auto& f = report["fault"];
  EXPECT_EQ(f["access"], c.access);
  if (!c.address.empty()) EXPECT_EQ(f["address"], c.address);
  const std::string memory = f["memory"];
  if (c.memory.empty()) EXPECT_EQ(memory, "");
  size_t at = 0;
  for (const auto& piece : c.memory) {
    at = memory.find(piece, at);
    EXPECT_NE(at, std::string::npos) << piece << " in " << memory;
  }
  EXPECT_EQ(f["step"], "entry");
  EXPECT_EQ(f["in_driver"], true);
  // The probe's own function, or the entry point it was inlined into.
  const std::string symbol = f["symbol"];
  EXPECT_TRUE(symbol == "_ModuleEntryPoint" || symbol.find("RunFaultProbe") != std::string::npos) << symbol;
  EXPECT_EQ(f["signal"], "SIGSEGV");
  EXPECT_EQ(f["steps_completed"], 0);
  EXPECT_EQ(report["summary"]["ok"], false);
  EXPECT_NE(report["summary"]["failures"][0].get<std::string>().find("driver fault: "), std::string::npos);
  const std::string trace = ReadText(out / "trace.txt");
  EXPECT_NE(trace.find("entry"), std::string::npos) << "the trace up to the fault";
  EXPECT_NE(trace.find("AllocatePool"), std::string::npos) << trace.substr(0, 2000);
  std::filesystem::remove_all(out);
  std::filesystem::remove(out.string() + ".err");
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultingImage,
                         ::testing::Values(Probe{"overrun", PSD_DRIVER_FAULT_OVERRUN, "read", "",
                                                 {"the first byte past the end of boot pool block #",
                                                  " (16 bytes, taken during entry)"}},
                                           Probe{"wild_write", PSD_DRIVER_FAULT_WILD_WRITE, "write", "0x10", {}}),
                         [](const ::testing::TestParamInfo<Probe>& info) { return std::string(info.param.what); });

}  // namespace
