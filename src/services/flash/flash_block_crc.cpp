// The block CRC: on the host in chunks, or by a CRC agent in target RAM.
#include <algorithm>
#include <cstring>

#include "services/flash/flash_agent.h"
#include "services/flash/flash_cpu.h"
#include "services/flash/flash_crc.h"
#include "services/flash/flash_crc_agents.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_server.h"
#include "shared/gen_format.h"

namespace {

constexpr uint32_t kChunkBytes = 8192;
// An agent pays off only above this block size.
constexpr uint32_t kAgentMinBlock = 2048;
constexpr uint32_t kTableBytes = sizeof flash_crc32_table;

uint32_t round_up4(uint32_t n) { return (n + 3) & ~3u; }

uint64_t register_value(FlashCrcValue value, uint64_t table, uint64_t block, uint32_t size) {
  switch (value) {
    case FlashCrcValue::table:
      return table;
    case FlashCrcValue::crc_init:
      return 0xFFFFFFFFu;
    case FlashCrcValue::byte_mask:
      return 0xFF;
    case FlashCrcValue::block:
      return block;
    case FlashCrcValue::block_end:
      return block + size;
    case FlashCrcValue::block_last_word:
      return block + size - 4;
    case FlashCrcValue::block_size:
      return size;
    case FlashCrcValue::block_halfwords:
      return size / 2;
  }
  return 0;
}

// The CRC's own record failed: the CRC ends with 0, the failure going to
// the caller's record when there is one.
uint32_t failed(const FlashDriverEinfoBuf& own, FlashDriverEinfoBuf* error) {
  if (error != nullptr) *error = own;
  return 0;
}

}  // namespace

uint32_t flash_block_crc_host(uint64_t bi, int32_t block, FlashDriverEinfoBuf* error) {
  // The CRC's own record, whether or not the caller has one: a dead link
  // must end the loop at its first failure, not after every chunk of a
  // block of up to 4 GiB.
  FlashDriverEinfoBuf own{};
  const uint64_t ti = fd_get_ti(bi, &own);
  if (own.id != 0) return failed(own, error);
  const uint32_t size = fd_f2_block_size(bi, block, &own);
  if (own.id != 0) return failed(own, error);
  uint8_t chunk[kChunkBytes];
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t offset = 0; offset < size; offset += kChunkBytes) {
    const uint64_t address = fd_f2_block_address(bi, block, &own);
    if (own.id != 0) return failed(own, error);
    const auto length = static_cast<int32_t>(std::min<uint64_t>(size - offset, kChunkBytes));
    const int32_t got = fd_target_readarray8(ti, address + offset, chunk, length, &own);
    if (own.id != 0) return failed(own, error);
    // Every byte of the chunk or no CRC: what was not delivered is no data.
    if (got != length) {
      own.id = -1;
      gen_snprintf(own.str, sizeof own.str, "Block CRC: the host read %d of the %d bytes at 0x%llx",
                   got, length, static_cast<unsigned long long>(address + offset));
      return failed(own, error);
    }
    crc = flash_crc32_update(crc, chunk, length);
  }
  return ~crc;
}

uint32_t flash_agent_block_crc(uint64_t bi, int32_t block, FlashDriverEinfoBuf* error) {
  // The values the agent path depends on come with a record of their own; a
  // failed one ends the CRC as in the host path.
  FlashDriverEinfoBuf own{};
  const uint64_t ti = fd_get_ti(bi, &own);
  if (own.id != 0) return failed(own, error);
  flash_crc32_make_table();
  int32_t cpu_class = kCpuClassUnknown;
  int32_t variant = kCpuVariantNone;
  flash_classify_cpu(ti, &cpu_class, &variant);
  const bool may_be_byte_wide = flash_crc_agent_byte_loop_variant(cpu_class, variant);
  const bool byte_wide = may_be_byte_wide && fd_get_device_bits(bi, &own) == 8;
  if (own.id != 0) return failed(own, error);
  const FlashCrcAgent* agent = flash_crc_agent_for(cpu_class, variant, byte_wide);
  FlashCrcImage image;
  if (agent != nullptr) {
    flash_crc_agent_image(*agent, fd_is_big_endian(ti, &own), &image);
    if (own.id != 0) return failed(own, error);
  }

  if (auto* server = dynamic_cast<FlashDriver_Server*>(currentFlashServer)) {
    server->lpc2k_block_crc_hook(bi, block);
  }
  const uint32_t size = fd_f2_block_size(bi, block, &own);
  if (own.id != 0) return failed(own, error);
  // The agent needs its image and the table after it in the host's agent
  // RAM, and a block that it walks in whole loads.
  if (agent == nullptr || size <= kAgentMinBlock || size % agent->load_unit != 0 ||
      int64_t{fd_get_target_ram_bytes(ti)} < int64_t{round_up4(agent->size) + kTableBytes}) {
    return flash_block_crc_host(bi, block, error);
  }

  // A target that cannot take a breakpoint at the agent start cannot run one.
  const uint64_t start = fd_get_agent_start_addr(ti);
  FlashDriverEinfoBuf probe{};
  const int32_t probe_bp = fd_target_set_bp(ti, start, agent->instruction_bits, &probe);
  if (probe.id != 0) return flash_block_crc_host(bi, block, error);
  fd_target_clear_bp(ti, probe_bp);

  const uint64_t table = start + round_up4(agent->size);
  fd_target_writearray32(ti, table, flash_crc32_table, 256, false, true, error);
  if (error != nullptr && error->id != 0) return 0;

  const uint64_t block_address = fd_f2_block_address(bi, block, &own);
  if (own.id != 0) return failed(own, error);
  AgentRegister registers[AGENT_REGISTER_MAX] = {};
  for (int32_t i = 0; i < agent->register_count; ++i) {
    const FlashCrcRegister& spec = agent->registers[i];
    std::strncpy(registers[i].name, spec.name, sizeof registers[i].name - 1);
    registers[i].value = register_value(spec.value, table, block_address, size);
    registers[i].is_addr = spec.is_addr ? 1 : 0;
  }
  AgentRunDescriptor descriptor{};
  descriptor.agent_size = agent->size;
  descriptor.safe_length = agent->size;
  run_agent(ti, &image, &descriptor, agent->instruction_bits, registers, nullptr, error);
  if (error != nullptr && error->id != 0) return 0;
  return ~static_cast<uint32_t>(fd_target_regread(ti, agent->result_register, error));
}
