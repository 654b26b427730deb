#include "services/flash/flash_exception_hold.h"

namespace {

bool failed(const FlashDriverEinfoBuf& e) { return e.id != 0; }

void keep_first(FlashDriverEinfoBuf* into, const FlashDriverEinfoBuf& later) {
  if (into != nullptr && into->id == 0 && later.id != 0) *into = later;
}

// What the hold saved, and which of its writes were made (or tried: a write
// the host refused may still have reached the target).
struct Held {
  uint32_t words = 0;
  uint32_t systCsr = 0;
  uint32_t iser[kNvicMaxEnableWords] = {};
  bool systCsrWritten = false;
  uint32_t icerWritten = 0;
};

// The saved enables first, then the saved SysTick control; every write is
// tried, and into keeps the first failure.
void release(uint64_t ti, const Held& held, FlashDriverEinfoBuf* into) {
  for (uint32_t w = 0; w < held.icerWritten; ++w) {
    FlashDriverEinfoBuf own = {};
    fd_target_write(ti, kNvicIserAddress + 4 * w, 32, held.iser[w], &own);
    keep_first(into, own);
  }
  if (held.systCsrWritten) {
    FlashDriverEinfoBuf own = {};
    fd_target_write(ti, kSystCsrAddress, 32, held.systCsr, &own);
    keep_first(into, own);
  }
}

// Saves and holds back; false with the failure when any access failed, after
// writing back whatever had been changed.
bool hold(uint64_t ti, Held* held, FlashDriverEinfoBuf* failure) {
  *failure = {};
  held->systCsr = static_cast<uint32_t>(fd_target_read(ti, kSystCsrAddress, 32, failure));
  if (failed(*failure)) return false;
  for (uint32_t w = 0; w < held->words; ++w) {
    held->iser[w] = static_cast<uint32_t>(fd_target_read(ti, kNvicIserAddress + 4 * w, 32, failure));
    if (failed(*failure)) return false;
  }
  held->systCsrWritten = true;
  fd_target_write(ti, kSystCsrAddress, 32, held->systCsr & ~kSystCsrTickint, failure);
  for (uint32_t w = 0; w < held->words && !failed(*failure); ++w) {
    held->icerWritten = w + 1;
    fd_target_write(ti, kNvicIcerAddress + 4 * w, 32, 0xFFFFFFFFu, failure);
  }
  if (!failed(*failure)) return true;
  release(ti, *held, failure);
  return false;
}

}  // namespace

uint32_t flash_nvic_enable_words(const FlashCpuCore& core) {
  if (core.numberedCortexM0) return 1;
  if (core.cpuClass != kCpuClassArm) return 0;
  return core.cpuVariant == kCpuVariantCortexM3 || core.cpuVariant == kCpuVariantCortexM4 ? 2 : 0;
}

void flash_run_exceptions_held(uint64_t ti, uint32_t nvicWords, const AgentRunDescriptor* descriptor,
                               FlashDriverEinfoBuf* error) {
  if (nvicWords == 0) {
    fd_target_run(ti, descriptor, error);
    return;
  }
  Held held;
  held.words = nvicWords < kNvicMaxEnableWords ? nvicWords : kNvicMaxEnableWords;
  FlashDriverEinfoBuf failure = {};
  if (!hold(ti, &held, &failure)) {
    if (error != nullptr) *error = failure;
    return;
  }
  fd_target_run(ti, descriptor, error);
  FlashDriverEinfoBuf restore = {};
  release(ti, held, &restore);
  keep_first(error, restore);
}
