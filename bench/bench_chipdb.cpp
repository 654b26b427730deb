// Loading the shipped chip database and matching every part in it, beside a
// plain read of the same file, so that the ratio shows the parser's cost.
// The goal is under 1 ms per load.
//
//   build/native/bench/bench_chipdb
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "services/flash/flash_chipdb.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_host_seam.h"
#include "services/flash/flashdriver_server.h"
#include "services/flash/lpc2k_chipmatch.h"
#include "shared/attrfile/attribute_file.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_transport.h"
#include "wire.h"

namespace {

// The build supplies the data directory as a macro, so the benchmark can be started from any
// working directory when that path is absolute.
const std::string kDataDir = LPC2K_DATA_DIR;
const std::string kFile = kDataDir + "/flash/flash_chips_lpc2k.odb";

// Answers the host functions of a match for one bank whose record holds the
// part ID under test; everything the match sends back is dropped.
struct MatchHost {
  uint32_t partId = 0;

  // A request is recognised by its name and the following space at the very start of the text;
  // rfind with position 0 tests only that prefix. A request that matches none of the names gets an
  // empty reply and still counts as delivered.
  static bool exchange(void* context, const std::string& request, std::string* reply) {
    auto* host = static_cast<MatchHost*>(context);
    test_host::AsciiWriter w;
    if (request.rfind("get_bi ", 0) == 0) {
      w.named_u64("bi", 1);
    } else if (request.rfind("get_arch_info ", 0) == 0) {
      w.begin_named_struct("arch_info").named_u32("count", 32).begin_named_array("data", 32);
      // The part ID goes into word 1 of the 32 and the other words are 0.
      for (int i = 0; i < 32; ++i) w.hex(i == 1 ? host->partId : 0);
      w.end_array().end_struct();
    } else if (request.rfind("get_base_address ", 0) == 0) {
      w.begin_named_struct("base_address").hex64(0).end_struct();
    } else if (request.rfind("get_device_bits ", 0) == 0) {
      w.named_u32("device_bits", 8);
    } else if (request.rfind("get_chip_bits ", 0) == 0) {
      w.named_u32("chip_bits", 8);
    }
    *reply = w.str();
    return true;
  }
};

void quiet(int, const char*, va_list) {}

// Puts a server and the host exchange in place for its own lifetime. The address of its host
// member is registered as the exchange's context, so a rig must outlive the matches run under it.
class Rig {
 public:
  Rig() {
    transport_ = new STPTransport();
    server_ = new FlashDriver_Server(transport_, 0, 0);
    // Gives up the creator's reference; the rig does not touch transport_ again.
    transport_->decRef();
    currentFlashServer = server_;
    flash_set_host_exchange(&MatchHost::exchange, &host);
  }
  // The exchange and the global pointer are cleared before the server is released, so neither
  // refers to it afterwards.
  ~Rig() {
    flash_set_host_exchange(nullptr, nullptr);
    currentFlashServer = nullptr;
    server_->release();
  }
  MatchHost host;

 private:
  STPTransport* transport_;
  FlashDriver_Server* server_;
};

// Walks the table's entries in sibling order. A database that is not loaded or has no such table
// gives an empty list, and a value of -1 turns into 0xFFFFFFFF.
std::vector<uint32_t> part_ids() {
  std::vector<uint32_t> ids;
  AttributeNode* table = flash_chip_db != nullptr ? flash_chip_db->findChild("lpc2k_chips") : nullptr;
  for (AttributeNode* e = table != nullptr ? table->firstChild(false) : nullptr; e != nullptr;
       e = e->nextSibling(false)) {
    ids.push_back(static_cast<uint32_t>(e->getInt32("part_id", -1)));
  }
  return ids;
}

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(kFile, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) state.SkipWithError("the shipped chip database is missing");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PlainRead);

void BM_LoadChipDb(benchmark::State& state) {
  for (auto _ : state) {
    // The tree of the previous pass goes first, so each pass starts from nothing; freeing it is
    // part of the measured time. The last tree stays loaded after the loop.
    delete flash_chip_db;
    flash_chip_db = nullptr;
    flash_load_chip_db(kLpc2kChipDbFile, kDataDir.c_str(), "", "");
    benchmark::DoNotOptimize(flash_chip_db);
  }
  // Checked once after the loop, which keeps the walk over the parts out of the figure.
  if (part_ids().empty()) state.SkipWithError("no parts in the shipped chip database");
}
BENCHMARK(BM_LoadChipDb)->Unit(benchmark::kMicrosecond);

void BM_LoadAndMatchEveryPart(benchmark::State& state) {
  // Built outside the loop, so its setup is not timed.
  Rig rig;
  size_t parts = 0;
  for (auto _ : state) {
    delete flash_chip_db;
    flash_chip_db = nullptr;
    flash_load_chip_db(kLpc2kChipDbFile, kDataDir.c_str(), "", "");
    const std::vector<uint32_t> ids = part_ids();
    parts = ids.size();
    for (uint32_t id : ids) {
      rig.host.partId = id;
      // Reset for each part, so that no match starts from the previous one's results.
      bool algorithms = true, geometry = false;
      lpc2k_find_chip(1, 0, &algorithms, &geometry, kDataDir.c_str(), "", "");
      benchmark::DoNotOptimize(geometry);
    }
  }
  // Dividing the time per iteration by this count gives the cost per part, with its share of the
  // load included.
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_LoadAndMatchEveryPart)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  gen_message_sink = quiet;  // the match's warnings would drown the figures
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
