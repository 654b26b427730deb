// The flat call-back interface of flash drivers: plain functions that reach
// the host without naming an endpoint. Each fd_<name> sends the host function
// <name> on currentFlashServer, waits for its reply and turns it into a plain
// result; fd_print_target_string and fd_print_plain_string are short forms of
// fd_print_string. Addresses and handles are 64-bit numbers.
//
// Rules of every function:
// - A failed call (no current server, no connection, a host function the
//   host lacks, the connection lost while waiting) leaves the results at 0,
//   false, an empty text, an untouched buffer, bytes_copied 0, and the
//   invalid address (all ones) for the four address results; an error record
//   that was passed gets id -1 and the failure's text.
// - An error record passed in asks the host for error information; after the
//   call it holds the host's {id, text}, the text cut to 255 characters, or
//   {0, ""} when nothing failed. A reply that lacks its error record is a
//   failed call too: id -1, "host reply without error information", the
//   results what the reply carried.
// - Received arrays copy at most the caller's capacity and never more than
//   the reply held, leave the rest of the buffer as it was and return how
//   many elements they copied; sent arrays are copied for the call.
// - Host functions without an error record of their own take an optional
//   one at the end (link) where a caller's result depends on them: it gets
//   {-1, the failure's text} after a failed call, {-1, "host reply without
//   <field>"} after a reply that lacks its result, else {0, ""}. Without
//   it such a failure goes unseen.
// One thread; the request dispatcher sets currentFlashServer to its endpoint
// for the length of each driver operation and restores it when it ends.
#pragma once

#include <cstdint>

class FlashDriver_server_Impl;

// The endpoint the flat functions send on; null outside driver operations.
extern FlashDriver_server_Impl* currentFlashServer;

// Error text capacity of the flat error record (255 characters and a NUL).
constexpr int32_t FLASHDRIVER_EINFO_TEXT = 256;

struct FlashDriverEinfoBuf {
  int32_t id;
  char str[FLASHDRIVER_EINFO_TEXT];
};

// A run request for fd_target_run; the first eight fields go to the host.
struct AgentRunDescriptor {
  uint64_t start_addr;
  uint64_t finish_addr;
  uint32_t agent_size;
  uint64_t safe_begin;
  uint32_t safe_length;
  uint32_t wait_cycle_begin_off;
  uint32_t wait_cycle_size;
  uint32_t timeout_ms;
  bool use_given_start;  // read by the agent runner only
};

uint64_t fd_get_ti(uint64_t bi, FlashDriverEinfoBuf* link = nullptr);
uint64_t fd_get_bi(uint64_t ti, int32_t bank, FlashDriverEinfoBuf* link = nullptr);
int32_t fd_get_arch_info(uint64_t bi, uint32_t* words, int32_t count,
                         FlashDriverEinfoBuf* link = nullptr);
void fd_set_arch_info(uint64_t bi, const uint32_t* words, int32_t count,
                      FlashDriverEinfoBuf* link = nullptr);
void fd_set_device_ports(uint64_t bi, int32_t device_width, int32_t chip_width,
                         FlashDriverEinfoBuf* link = nullptr);
uint64_t fd_get_base_address(uint64_t bi, FlashDriverEinfoBuf* link = nullptr);
int32_t fd_get_device_bits(uint64_t bi, FlashDriverEinfoBuf* link = nullptr);
int32_t fd_get_chip_bits(uint64_t bi, FlashDriverEinfoBuf* link = nullptr);
void fd_mark_bank_setup(uint64_t bi);
bool fd_is_bank_setup(uint64_t bi);
int32_t fd_get_block_erase_timeout_s(uint64_t bi);
void fd_set_block_erase_timeout_s(uint64_t bi, int32_t timeout_s);
int32_t fd_get_timed_block(uint64_t bi);
void fd_start_block_timer(uint64_t bi, int32_t block);
int32_t fd_block_erase_elapsed_s(uint64_t bi, int32_t block);
void fd_set_ebr(uint64_t bi, int32_t i, int32_t offset, int32_t first_block, int32_t block_count,
                int32_t block_size, bool valid, int32_t page_bytes,
                FlashDriverEinfoBuf* link = nullptr);
bool fd_unlock_blocks_enabled(uint64_t bi);
void fd_bank_clear(uint64_t bi);
bool fd_block_touched(uint64_t bi, int32_t block);
bool fd_is_shadow_bank(uint64_t bi);
int32_t fd_get_block_buffer(uint64_t bi, int32_t block, uint8_t* buffer, int32_t capacity,
                            int32_t* bytes_copied, FlashDriverEinfoBuf* link = nullptr);
void fd_set_block_buffer(uint64_t bi, int32_t block, const uint8_t* data, int32_t count,
                         int32_t* bytes_copied);
int32_t fd_get_block_alignment(uint64_t ti);
uint64_t fd_get_agent_start_addr(uint64_t ti);
int32_t fd_get_target_ram_bytes(uint64_t ti);
void fd_get_cpu_string(uint64_t ti, char* buffer, int32_t capacity,
                       FlashDriverEinfoBuf* link = nullptr);
void fd_set_big_endian(uint64_t ti, bool big_endian);
bool fd_is_big_endian(uint64_t ti, FlashDriverEinfoBuf* link = nullptr);
// 1 when the host does not list svc_flash_version.
int32_t fd_svc_flash_version();
void fd_set_erased_val(uint64_t bi, uint8_t e_val);
int32_t fd_get_blank_map(uint64_t bi, int32_t block, uint8_t* buffer, int32_t capacity,
                         int32_t* bytes_copied);
uint64_t fd_target_read(uint64_t ti, uint64_t address, uint8_t bits, FlashDriverEinfoBuf* einfo);
int32_t fd_target_readarray8(uint64_t ti, uint64_t address, uint8_t* buffer, int32_t size,
                             FlashDriverEinfoBuf* einfo);
void fd_target_write(uint64_t ti, uint64_t address, uint8_t bits, uint64_t data,
                     FlashDriverEinfoBuf* einfo);
void fd_target_writearray8(uint64_t ti, uint64_t address, const uint8_t* data, int32_t count,
                           bool instructions, bool blockwrite, FlashDriverEinfoBuf* einfo);
void fd_target_writearray16(uint64_t ti, uint64_t address, const uint16_t* data, int32_t count,
                            bool instructions, bool blockwrite, FlashDriverEinfoBuf* einfo);
void fd_target_writearray32(uint64_t ti, uint64_t address, const uint32_t* data, int32_t count,
                            bool instructions, bool blockwrite, FlashDriverEinfoBuf* einfo);
uint64_t fd_target_regread(uint64_t ti, const char* regname, FlashDriverEinfoBuf* einfo);
void fd_target_regwrite(uint64_t ti, const char* regname, uint64_t value, bool is_addr,
                        FlashDriverEinfoBuf* einfo);
int32_t fd_target_set_bp(uint64_t ti, uint64_t address, uint8_t bits, FlashDriverEinfoBuf* einfo);
void fd_target_clear_bp(uint64_t ti, int32_t bpid);
// The host's padded address for a 32-bit address it extends to all ones in
// the high word; every other address comes back unchanged.
uint64_t fd_target_pad_addr32(uint64_t ti, uint64_t address);
void fd_print_target_string(uint64_t ti, bool error, const char* str, bool verbose_only);
void fd_set_status_message(const char* status);
void fd_print_plain_string(const char* str);
void fd_target_run(uint64_t ti, const AgentRunDescriptor* descriptor, FlashDriverEinfoBuf* einfo);
int32_t fd_target_ptr_bits(uint64_t ti, FlashDriverEinfoBuf* einfo);
uint32_t fd_f2_block_offset(uint64_t bi, int32_t block);
uint64_t fd_f2_block_address(uint64_t bi, int32_t block, FlashDriverEinfoBuf* link = nullptr);
uint32_t fd_f2_block_size(uint64_t bi, int32_t block, FlashDriverEinfoBuf* link = nullptr);
bool fd_f2_block_valid(uint64_t bi, int32_t block);
uint16_t fd_f2_block_count(uint64_t bi);
uint32_t fd_f2_device_size(uint64_t bi);
uint16_t fd_get_page_bytes(uint64_t bi, int32_t block);
void fd_print_string(uint64_t ti, int32_t bank, const char* str, bool error, bool verbose_only);
void fd_log_message(uint64_t ti, const char* str);
