// The server side of the flash-driver protocol and the base of every flash
// driver.
//
// FlashDriver_server_Impl is the protocol endpoint: it carries the protocol's
// identity and its two message tables (flashdriver_protocol.h), turns each
// received request into a call of one of the 18 driver operations and packs
// the results into the reply, and owns the 54 senders of host functions
// (send_<name>), each of which sends one request to the host and waits for
// its reply inside the call.
//
// FlashDriver_Server is what a driver derives from: it attaches itself to
// its transport and keeps an IdleConnRetryHandler. Its driver operations are
// the one documented interface a driver implements; every operation it does
// not override answers that it is unimplemented.
//
// FlashDriver_ServiceFactory hands the creation of each service to an owner.
// One thread (the host's calling thread), no locks.
#pragma once

#include <cstdint>

#include "services/flash/flashdriver_records.h"
#include "services/flash/gadr.h"
#include "services/hosting/service_factory.h"
#include "shared/stp_transport/stp_retryhandler.h"
#include "shared/stp_transport/stp_specclass.h"

class RetryCondition;
class RetryHandler;
class STPMessage;
struct FlashFieldList;
struct STPTransportStatus;

// Error id of an operation the driver does not implement.
constexpr int32_t FLASHDRIVER_UNIMPLEMENTED = 5;

class FlashDriver_server_Impl : public STPSpecClass {
 public:
  // Group "FlashDriver", side "server", version "1", flags 0, no field
  // names, the shared table of the 18 requests and a private copy of the 54
  // host functions. Attaches no transport.
  FlashDriver_server_Impl();
  ~FlashDriver_server_Impl() override;

  // The endpoint's connection-down notification; does nothing.
  void connectionStateChanged() override;
  int32_t defaultLocalRN() override;   // 2
  int32_t defaultRemoteRN() override;  // 1
  // Ascii messages go to handleMessage.
  void handleAsciiMessage(STPMessage* msg, STPMessage* reply, int32_t index) override;
  // The dispatcher: reads the request named by the body's first word (or by
  // index when not -1), logs it, runs its operation with this endpoint as
  // currentFlashServer (the earlier one restored after it) and, when reply is
  // not null, packs the results and logs them. Unknown requests do nothing.
  void handleMessage(STPMessage* msg, STPMessage* reply, int32_t index);

  // ---- the 18 driver operations, in slot order
  // Outputs arrive preset (false, 0, null, einfo {0, null}); output texts,
  // the einfo text and output arrays are allocated by the operation with the
  // gen allocation hooks (gen_strdup, gen_calloc_hook) and released by the
  // dispatcher. Inputs belong to the dispatcher.
  virtual void detect(gadr base, uint64_t bi, bool* detected, bool* algorithms_selected,
                      bool* geometry_selected, const char* option) = 0;
  virtual void getDetectRank(int32_t* rank) = 0;
  virtual void startBlockErase(uint64_t bi, int32_t block, bool einfo_set,
                               FlashDriverEinfo* einfo) = 0;
  virtual void blockEraseDone(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                              bool* done) = 0;
  virtual void copyToFlash(uint64_t bi, int32_t block, gadr buf_start_addr, gadr buf_end_addr,
                           gadr flash_start_addr, bool einfo_set, FlashDriverEinfo* einfo) = 0;
  virtual void programDirect(uint64_t bi, int32_t block, const CountedU1Array* buffer,
                             gadr start_addr, bool einfo_set, FlashDriverEinfo* einfo) = 0;
  virtual void verify(uint64_t bi, int32_t block, const CountedU1Array* buffer, bool einfo_set,
                      FlashDriverEinfo* einfo, bool* good) = 0;
  virtual void reset(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo) = 0;
  virtual void asynchronousErase(uint64_t bi, bool* async) = 0;
  virtual void driverValid(uint64_t bi, const CountedU4Array* arch_info, bool* valid,
                           char** err_msg) = 0;
  virtual void getFlashType(uint64_t bi, int32_t* ftype) = 0;
  virtual void driverVersion(uint64_t bi, char** str, int32_t size, bool einfo_set,
                             FlashDriverEinfo* einfo) = 0;
  virtual void findChipInDb(uint64_t ti, int32_t bank, bool* device_detected, bool algorithms_in,
                            bool geometry_in, bool* algorithms_selected, bool* geometry_selected,
                            const char* userdir, const char* sitedir,
                            const char* sitedefaultdir) = 0;
  virtual void getAgentSize(uint64_t bi, int32_t* size) = 0;
  virtual void blockCrc(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                        uint64_t* crc) = 0;
  virtual void readArray(uint64_t bi, gadr address, int32_t size, CountedU1Array* data,
                         bool einfo_set, FlashDriverEinfo* einfo) = 0;
  virtual void blockErased(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                           bool* erased) = 0;
  virtual void blankMap(uint64_t bi, int32_t block, int32_t page_bytes, CountedU1Array* map,
                        int32_t map_bytes, bool einfo_set, FlashDriverEinfo* einfo) = 0;

  // ---- senders of the 54 host functions
  // Request fields by value, reply fields through pointers, in field order,
  // then the retry handler of the waits (null: the endpoint's own) and the
  // outcome (may be null; code 0 once the reply has arrived). Reply variables
  // are reset first (0, false, null, empty records) except addresses, which
  // keep the caller's value until a reply overwrites them. Texts and arrays
  // received belong to the caller (record_free, gen_free_hook).
  void send_target_read(uint64_t ti, gadr address, uint8_t bits, bool einfo_set,
                        FlashDriverEinfo* einfo, uint64_t* val, RetryHandler* rt,
                        STPTransportStatus* status);
  void send_target_readarray8(uint64_t ti, gadr address, int32_t size, CountedU1Array* data,
                              bool einfo_set, FlashDriverEinfo* einfo, RetryHandler* rt,
                              STPTransportStatus* status);
  void send_target_write(uint64_t ti, gadr address, uint8_t bits, uint64_t data, bool einfo_set,
                         FlashDriverEinfo* einfo, RetryHandler* rt, STPTransportStatus* status);
  void send_target_writearray8(uint64_t ti, gadr address, CountedU1Array data, bool instructions,
                               bool blockwrite, bool einfo_set, FlashDriverEinfo* einfo,
                               RetryHandler* rt, STPTransportStatus* status);
  void send_target_writearray16(uint64_t ti, gadr address, CountedU2Array data, bool instructions,
                                bool blockwrite, bool einfo_set, FlashDriverEinfo* einfo,
                                RetryHandler* rt, STPTransportStatus* status);
  void send_target_writearray32(uint64_t ti, gadr address, CountedU4Array data, bool instructions,
                                bool blockwrite, bool einfo_set, FlashDriverEinfo* einfo,
                                RetryHandler* rt, STPTransportStatus* status);
  void send_target_regread(uint64_t ti, const char* regname, bool einfo_set,
                           FlashDriverEinfo* einfo, uint64_t* val, RetryHandler* rt,
                           STPTransportStatus* status);
  void send_target_regwrite(uint64_t ti, const char* regname, uint64_t data, bool is_addr,
                            bool einfo_set, FlashDriverEinfo* einfo, RetryHandler* rt,
                            STPTransportStatus* status);
  void send_target_set_bp(uint64_t ti, gadr address, int32_t bits, bool einfo_set,
                          FlashDriverEinfo* einfo, int32_t* id, RetryHandler* rt,
                          STPTransportStatus* status);
  void send_target_clear_bp(uint64_t ti, int32_t bpid, RetryHandler* rt,
                            STPTransportStatus* status);
  void send_target_pad_addr32(uint64_t ti, int32_t addr32, gadr* address, RetryHandler* rt,
                              STPTransportStatus* status);
  void send_target_ptr_bits(uint64_t ti, bool einfo_set, FlashDriverEinfo* einfo, int32_t* bits,
                            RetryHandler* rt, STPTransportStatus* status);
  void send_target_run(uint64_t ti, TargetRunAgent agent, bool einfo_set, FlashDriverEinfo* einfo,
                       RetryHandler* rt, STPTransportStatus* status);
  void send_set_status_message(const char* statusText, RetryHandler* rt,
                               STPTransportStatus* status);
  void send_print_string(uint64_t ti, int32_t bank, const char* str, bool error,
                         bool verbose_only, RetryHandler* rt, STPTransportStatus* status);
  void send_log_message(uint64_t ti, const char* str, RetryHandler* rt,
                        STPTransportStatus* status);
  void send_get_ti(uint64_t bi, uint64_t* ti, RetryHandler* rt, STPTransportStatus* status);
  void send_get_bi(uint64_t ti, int32_t bank, uint64_t* bi, RetryHandler* rt,
                   STPTransportStatus* status);
  void send_get_arch_info(uint64_t bi, CountedU4Array* arch_info, RetryHandler* rt,
                          STPTransportStatus* status);
  void send_set_arch_info(uint64_t bi, CountedU4Array arch_info, RetryHandler* rt,
                          STPTransportStatus* status);
  void send_set_device_ports(uint64_t bi, int32_t device_width, int32_t chip_width,
                             RetryHandler* rt, STPTransportStatus* status);
  void send_get_base_address(uint64_t bi, gadr* base_address, RetryHandler* rt,
                             STPTransportStatus* status);
  void send_get_chip_bits(uint64_t bi, int32_t* chip_bits, RetryHandler* rt,
                          STPTransportStatus* status);
  void send_get_device_bits(uint64_t bi, int32_t* device_bits, RetryHandler* rt,
                            STPTransportStatus* status);
  void send_mark_bank_setup(uint64_t bi, RetryHandler* rt, STPTransportStatus* status);
  void send_is_bank_setup(uint64_t bi, bool* setup, RetryHandler* rt, STPTransportStatus* status);
  void send_get_block_erase_timeout_s(uint64_t bi, int32_t* timeout_s, RetryHandler* rt,
                                      STPTransportStatus* status);
  void send_set_block_erase_timeout_s(uint64_t bi, int32_t timeout_s, RetryHandler* rt,
                                      STPTransportStatus* status);
  void send_get_timed_block(uint64_t bi, int32_t* block, RetryHandler* rt,
                            STPTransportStatus* status);
  void send_start_block_timer(uint64_t bi, int32_t block, RetryHandler* rt,
                              STPTransportStatus* status);
  void send_block_erase_elapsed_s(uint64_t bi, int32_t block, int32_t* elapsed_s,
                                  RetryHandler* rt, STPTransportStatus* status);
  void send_set_ebr(uint64_t bi, int32_t i, int32_t offset, int32_t first_block,
                    int32_t block_count, int32_t block_size, bool valid, int32_t page_bytes,
                    RetryHandler* rt, STPTransportStatus* status);
  void send_unlock_blocks_enabled(uint64_t bi, bool* unlock, RetryHandler* rt,
                                  STPTransportStatus* status);
  void send_bank_clear(uint64_t bi, RetryHandler* rt, STPTransportStatus* status);
  void send_block_touched(uint64_t bi, int32_t block, bool* touched, RetryHandler* rt,
                          STPTransportStatus* status);
  void send_is_shadow_bank(uint64_t bi, bool* shadow, RetryHandler* rt,
                           STPTransportStatus* status);
  void send_get_block_alignment(uint64_t ti, int32_t* block_alignment, RetryHandler* rt,
                                STPTransportStatus* status);
  void send_get_agent_start_addr(uint64_t ti, gadr* addr, RetryHandler* rt,
                                 STPTransportStatus* status);
  void send_get_target_ram_bytes(uint64_t ti, int32_t* bytes, RetryHandler* rt,
                                 STPTransportStatus* status);
  void send_get_cpu_string(uint64_t ti, char** cpu_string, RetryHandler* rt,
                           STPTransportStatus* status);
  void send_set_big_endian(uint64_t ti, bool big_endian, RetryHandler* rt,
                           STPTransportStatus* status);
  void send_is_big_endian(uint64_t ti, bool* big_endian, RetryHandler* rt,
                          STPTransportStatus* status);
  void send_get_block_buffer(uint64_t bi, int32_t block, CountedU1Array* buffer,
                             int32_t* bytes_copied, RetryHandler* rt, STPTransportStatus* status);
  void send_set_block_buffer(uint64_t bi, int32_t block, CountedU1Array buffer,
                             int32_t* bytes_copied, RetryHandler* rt, STPTransportStatus* status);
  void send_f2_block_offset(uint64_t bi, int32_t block, int32_t* offset, RetryHandler* rt,
                            STPTransportStatus* status);
  void send_f2_block_address(uint64_t bi, int32_t block, gadr* address, RetryHandler* rt,
                             STPTransportStatus* status);
  void send_f2_block_size(uint64_t bi, int32_t block, int32_t* size, RetryHandler* rt,
                          STPTransportStatus* status);
  void send_f2_block_valid(uint64_t bi, int32_t block, bool* valid, RetryHandler* rt,
                           STPTransportStatus* status);
  void send_f2_block_count(uint64_t bi, uint16_t* count, RetryHandler* rt,
                           STPTransportStatus* status);
  void send_f2_device_size(uint64_t bi, int32_t* size, RetryHandler* rt,
                           STPTransportStatus* status);
  void send_svc_flash_version(int32_t* version, RetryHandler* rt, STPTransportStatus* status);
  void send_set_erased_val(uint64_t bi, int32_t e_val, RetryHandler* rt,
                           STPTransportStatus* status);
  void send_get_blank_map(uint64_t bi, int32_t block, CountedU1Array* buffer,
                          int32_t* bytes_copied, RetryHandler* rt, STPTransportStatus* status);
  void send_get_page_bytes(uint64_t bi, int32_t block, int32_t* page_bytes, RetryHandler* rt,
                           STPTransportStatus* status);

  // Whether the reply to the last host function sent lacked the einfo
  // record that its message carries (false when no reply came). The flat
  // functions read it right after the call.
  bool replyLackedEinfo() const { return replyLackedEinfo_; }
  // The name of the first other reply field that reply lacked, or null.
  const char* replyLackedResult() const { return replyLackedResult_; }

 private:
  // The one engine behind every sender: values[i] points at field i of the
  // host function's field list (a request value or a reply variable).
  void sendHostFunction(int32_t index, void* const* values, RetryHandler* rt,
                        STPTransportStatus* status);
  // Its two legs that differ under the host-exchange seam: the checks before
  // sending (false: refused, nothing sent), and the request's way to the
  // host and back (null: no reply; status says why).
  bool openSend(const STPMessageSpec* entry, bool seam, RetryHandler** rt,
                RetryCondition* condition, STPTransportStatus* status);
  STPMessage* exchangeRequest(const STPMessageSpec* entry, bool seam, const FlashFieldList& list,
                              void* const* values, RetryHandler* rt, RetryCondition* condition,
                              STPTransportStatus* status);

  bool replyLackedEinfo_ = false;
  const char* replyLackedResult_ = nullptr;
};

class IdleConnRetryHandler;

// The base of a concrete driver. Each operation's contract is stated below;
// the defaults answer an unimplemented operation: outputs stay as preset and,
// where the operation has an einfo and einfo_set is true, the einfo becomes
// {5, "Unimplemented driver function <words>"}.
class FlashDriver_Server : public FlashDriver_server_Impl {
 public:
  // Attaches to the transport (route number 0 takes the defaults 2 and 1)
  // and builds the idle-connection retry handler (10000 ms, steps of 500 ms).
  FlashDriver_Server(STPTransport* transport, int32_t localRN, int32_t remoteRN);
  ~FlashDriver_Server() override;

  void connectionStateChanged() override;  // does nothing

  // Detects the flash at base for bank bi; detected, and whether the
  // driver chose the algorithms and the geometry. option is free text.
  void detect(gadr base, uint64_t bi, bool* detected, bool* algorithms_selected,
              bool* geometry_selected, const char* option) override;
  // The driver's rank among detecting drivers (higher goes first).
  void getDetectRank(int32_t* rank) override;
  // Erases block; failure in einfo {id, text}.
  void startBlockErase(uint64_t bi, int32_t block, bool einfo_set,
                       FlashDriverEinfo* einfo) override;
  // Whether the erase of block has finished; failure in einfo.
  void blockEraseDone(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                      bool* done) override;
  // Programs [buf_start_addr, buf_end_addr) of target RAM to flash at
  // flash_start_addr within block; failure in einfo.
  void copyToFlash(uint64_t bi, int32_t block, gadr buf_start_addr, gadr buf_end_addr,
                   gadr flash_start_addr, bool einfo_set, FlashDriverEinfo* einfo) override;
  // Programs buffer at start_addr within block; failure in einfo.
  void programDirect(uint64_t bi, int32_t block, const CountedU1Array* buffer, gadr start_addr,
                     bool einfo_set, FlashDriverEinfo* einfo) override;
  // Whether block holds buffer; failure in einfo.
  void verify(uint64_t bi, int32_t block, const CountedU1Array* buffer, bool einfo_set,
              FlashDriverEinfo* einfo, bool* good) override;
  // Resets the flash of block to read mode; failure in einfo.
  void reset(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo) override;
  // Whether erases run asynchronously.
  void asynchronousErase(uint64_t bi, bool* async) override;
  // Whether the driver serves bank bi with arch_info; else a reason in err_msg.
  void driverValid(uint64_t bi, const CountedU4Array* arch_info, bool* valid,
                   char** err_msg) override;
  // The driver's flash type number.
  void getFlashType(uint64_t bi, int32_t* ftype) override;
  // The driver's version text (at most size characters); failure in einfo.
  void driverVersion(uint64_t bi, char** str, int32_t size, bool einfo_set,
                     FlashDriverEinfo* einfo) override;
  // Matches bank of target ti in the chip database found in the three
  // directories; whether the device, algorithms and geometry were chosen.
  void findChipInDb(uint64_t ti, int32_t bank, bool* device_detected, bool algorithms_in,
                    bool geometry_in, bool* algorithms_selected, bool* geometry_selected,
                    const char* userdir, const char* sitedir,
                    const char* sitedefaultdir) override;
  // The size in bytes of the driver's target code agent.
  void getAgentSize(uint64_t bi, int32_t* size) override;
  // The CRC of block's contents; failure in einfo.
  void blockCrc(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                uint64_t* crc) override;
  // Reads size bytes of flash at address into data; failure in einfo.
  void readArray(uint64_t bi, gadr address, int32_t size, CountedU1Array* data, bool einfo_set,
                 FlashDriverEinfo* einfo) override;
  // Whether block is erased; failure in einfo.
  void blockErased(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                   bool* erased) override;
  // One byte per page_bytes page of block (map_bytes in all): non-zero where
  // the page is blank; failure in einfo.
  void blankMap(uint64_t bi, int32_t block, int32_t page_bytes, CountedU1Array* map,
                int32_t map_bytes, bool einfo_set, FlashDriverEinfo* einfo) override;

  // Called by the block CRC on the current server before it asks for the
  // block's size; the default returns bi.
  virtual uint64_t lpc2k_block_crc_hook(uint64_t bi, int32_t block);

  IdleConnRetryHandler* getIdleConnRetryHandler() const { return idleRetryHandler; }

 private:
  IdleConnRetryHandler* idleRetryHandler;
};

// What a FlashDriver_ServiceFactory hands each creation to.
class FlashDriver_ServiceOwner {
 public:
  // A new endpoint on the transport with the route numbers, or null.
  virtual STPSpecClass* createService(STPTransport* transport, int32_t localRN,
                                      int32_t remoteRN) = 0;

 protected:
  ~FlashDriver_ServiceOwner() = default;
};

class FlashDriver_ServiceFactory : public ServiceFactory {
 public:
  // Service name, no instance limit, in the process-wide factory list.
  FlashDriver_ServiceFactory(FlashDriver_ServiceOwner* owner, const char* name);
  ~FlashDriver_ServiceFactory() override;
  // The owner's creation with the same arguments.
  STPSpecClass* create(STPTransport* transport, int32_t localRN, int32_t remoteRN) override;

 private:
  FlashDriver_ServiceOwner* owner;
};

// A retry handler for waits on a service connection: it gives up as soon as
// the connection is down, and each wait step runs one turn of the
// process-wide event loop.
class IdleConnRetryHandler : public TimeoutSTPRetryHandler {
 public:
  // On spec's transport with the time limit; spec is neither owned nor
  // referenced.
  IdleConnRetryHandler(STPSpecClass* spec, int32_t timeLimitMs, int32_t waitStepMs);
  ~IdleConnRetryHandler() override;
  // false with "bool IdleConnRetryHandler::retryOp(): Connection down" once
  // the connection is down, else the transport handler's answer.
  bool retryOp() override;
  // Idlers, due timers, then socket activity for at most the wait step.
  void wait() override;
  void finish() override;
  bool reservedPredicate() override;

  int32_t getWaitStepMs() const { return waitStepMs; }

 private:
  int32_t waitStepMs;
  STPSpecClass* spec;
};
