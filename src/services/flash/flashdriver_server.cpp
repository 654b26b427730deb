// The flash-driver endpoint: identity and tables, the dispatcher of the 18
// requests, the engine behind the 54 senders, the driver base with its
// defaults, the service factory and the idle-connection retry handler.
#include "services/flash/flashdriver_server.h"

#include <cstdint>
#include <string>

#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_host_seam.h"
#include "services/flash/flashdriver_protocol.h"
#include "shared/gen_format.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_tvklog.h"
#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

// Build constant of a module that is loaded as a shared object.
constexpr bool isSharedObject = true;
static_assert(isSharedObject, "isSharedObject");

// The limit and the step that FlashDriver_Server gives its idle handler; 10000 ms holds 20 full
// steps of 500 ms.
constexpr int32_t kIdleTimeLimitMs = 10000;
constexpr int32_t kIdleWaitStepMs = 500;

// Storage for the fields of one request, whatever their kinds.
struct FieldValue {
  // One member per kind, each with its own empty start value. handleMessage does not reset the
  // reply fields, so these initialisers decide what the reply carries for an output that the
  // driver leaves alone: 0, false, a null text or an empty array.
  int32_t num = 0;
  bool flag = false;
  uint8_t byte = 0;
  uint16_t half = 0;
  uint64_t wide = 0;
  char* text = nullptr;
  gadr addr;
  CountedU1Array bytes;
  CountedU2Array halves;
  CountedU4Array words;
  FlashDriverEinfo einfo;
  TargetRunAgent agent;

  // The engine gets the result as void* and turns it back into a typed pointer by the same kind,
  // so each member's type must match the one listed beside its FlashFieldKind. For Text this is
  // the address of the pointer, not the text itself.
  void* slot(FlashFieldKind kind) {
    switch (kind) {
      case FlashFieldKind::Num: return &num;
      case FlashFieldKind::Bool: return &flag;
      case FlashFieldKind::Byte: return &byte;
      case FlashFieldKind::Half: return &half;
      case FlashFieldKind::Long: return &wide;
      case FlashFieldKind::Text: return &text;
      case FlashFieldKind::Addr: return &addr;
      case FlashFieldKind::Bytes: return &bytes;
      case FlashFieldKind::Halves: return &halves;
      case FlashFieldKind::Words: return &words;
      case FlashFieldKind::Einfo: return &einfo;
      case FlashFieldKind::Agent: return &agent;
    }
    // Reached only by a value outside the enumeration; each listed kind returns above.
    return nullptr;
  }
};

using S = FlashDriver_server_Impl;
using V = FieldValue;

// The typed call of each request, by table position; v[i] is field i of
// the request's field list.
using OperationCall = void (*)(S* s, V* v);
// The position in this table must agree with flashdriver_handled_table and
// flashdriver_handled_fields, because handleMessage uses one index for all of them. Inputs go by
// value or as a pointer to their record, outputs by address. The member named after v[i] must fit
// the kind of field i: another member would compile as well but hold only its start value, for
// instance v[1].wide where the engine filled v[1].num.
const OperationCall kOperationCalls[FLASHDRIVER_HANDLED_COUNT] = {
    // asynchronous_erase
    [](S* s, V* v) { s->asynchronousErase(v[0].wide, &v[1].flag); },
    // blank_map
    [](S* s, V* v) {
      s->blankMap(v[0].wide, v[1].num, v[2].num, &v[3].bytes, v[4].num, v[5].flag, &v[6].einfo);
    },
    // block_crc
    [](S* s, V* v) { s->blockCrc(v[0].wide, v[1].num, v[2].flag, &v[3].einfo, &v[4].wide); },
    // block_erase_done
    [](S* s, V* v) { s->blockEraseDone(v[0].wide, v[1].num, v[2].flag, &v[3].einfo, &v[4].flag); },
    // block_erased
    [](S* s, V* v) { s->blockErased(v[0].wide, v[1].num, v[2].flag, &v[3].einfo, &v[4].flag); },
    // copy_to_flash
    [](S* s, V* v) {
      // v[2] to v[4] are three addresses of one type, so exchanging two of them compiles silently;
      // their order has to follow the field list.
      s->copyToFlash(v[0].wide, v[1].num, v[2].addr, v[3].addr, v[4].addr, v[5].flag,
                     &v[6].einfo);
    },
    // detect
    [](S* s, V* v) { s->detect(v[0].addr, v[1].wide, &v[2].flag, &v[3].flag, &v[4].flag, v[5].text); },
    // driver_valid
    [](S* s, V* v) { s->driverValid(v[0].wide, &v[1].words, &v[2].flag, &v[3].text); },
    // driver_version
    [](S* s, V* v) { s->driverVersion(v[0].wide, &v[1].text, v[2].num, v[3].flag, &v[4].einfo); },
    // find_chip_in_db
    [](S* s, V* v) {
      // Uses v[0] to v[9], the full FLASHDRIVER_MAX_FIELDS of 10. A request with more fields needs
      // that constant raised first, since handleMessage sizes its arrays by it.
      s->findChipInDb(v[0].wide, v[1].num, &v[2].flag, v[3].flag, v[4].flag, &v[5].flag,
                      &v[6].flag, v[7].text, v[8].text, v[9].text);
    },
    // get_agent_size
    [](S* s, V* v) { s->getAgentSize(v[0].wide, &v[1].num); },
    // get_detect_rank
    [](S* s, V* v) { s->getDetectRank(&v[0].num); },
    // get_flash_type
    [](S* s, V* v) { s->getFlashType(v[0].wide, &v[1].num); },
    // program_direct
    [](S* s, V* v) {
      // A buffer in v[2] that is shorter than its count field does not get this far:
      // failShortBuffer answers the request through the error record in v[5].
      s->programDirect(v[0].wide, v[1].num, &v[2].bytes, v[3].addr, v[4].flag, &v[5].einfo);
    },
    // read_array
    [](S* s, V* v) {
      // The array is handed over for the driver to fill. Its storage must come from the gen
      // allocation hooks, because handleMessage releases it once the reply is packed.
      s->readArray(v[0].wide, v[1].addr, v[2].num, &v[3].bytes, v[4].flag, &v[5].einfo);
    },
    // reset
    [](S* s, V* v) { s->reset(v[0].wide, v[1].num, v[2].flag, &v[3].einfo); },
    // start_block_erase
    [](S* s, V* v) { s->startBlockErase(v[0].wide, v[1].num, v[2].flag, &v[3].einfo); },
    // verify
    [](S* s, V* v) {
      s->verify(v[0].wide, v[1].num, &v[2].bytes, v[3].flag, &v[4].einfo, &v[5].flag);
    },
};

// One traffic line: prefix, message name, ": ", fields, line end.
void logFields(STPLog* log, const STPLogOriginator* originator, int32_t flag, const char* prefix,
               const char* name, const FlashFieldList& list, void* const* values, bool output) {
  // The flag is 0 for the receive log and 1 for the send log, and logStart and logEnd must get the
  // same one. output picks the half of the fields to print: inputs for a received request, results
  // for a reply.
  if (log == nullptr) return;
  log->logStart(originator, flag);
  log->append(prefix);
  log->append(name);
  log->append(": ");
  flashFieldsPrint(list, values, output, log);
  log->append("\n");
  log->logEnd(originator, flag);
}

// A request whose byte buffer carries fewer bytes than its count gives is
// failed before the driver sees it: the driver would program or compare the
// bytes that came as if they were all. True when the request was failed.
bool failShortBuffer(const FlashFieldList& list, void* const* values, const char* name) {
  // The whole list is scanned because the error record may stand before or after the buffer. The
  // flag that asks for error information is not looked at, so the failure is reported in either
  // case.
  const FlashField* field = nullptr;
  const CountedU1Array* buffer = nullptr;
  FlashDriverEinfo* einfo = nullptr;
  for (int32_t i = 0; i < list.count; ++i) {
    const FlashField& f = list.fields[i];
    if (!f.output && f.kind == FlashFieldKind::Bytes) {
      const auto* a = static_cast<const CountedU1Array*>(values[i]);
      // arrayUnpack caps count at claimed, so the two differ only when elements are missing. A
      // body that carries more elements than its count gives passes this test.
      if (a->count < a->claimed) {
        field = &f;
        buffer = a;
      }
    } else if (f.output && f.kind == FlashFieldKind::Einfo) {
      einfo = static_cast<FlashDriverEinfo*>(values[i]);
    }
  }
  // Without an error record there is nowhere to report the failure, so such a request goes on to
  // the driver with the smaller count.
  if (buffer == nullptr || einfo == nullptr) return false;
  // A claim of 256 bytes with 100 received gives id -1 and a text ending in "holds 100 of the 256
  // bytes of its count". The record is still in its start state here, so no earlier text is lost,
  // and the new one is released with the other reply fields.
  einfo->id = -1;
  einfo->str = gen_asprintf("%s: %s holds %d of the %d bytes of its count", name, field->name,
                            buffer->count, buffer->claimed);
  return true;
}

// Makes an endpoint the one the flat call-back functions send on for the
// length of a driver operation, and puts the earlier one back on every path:
// a request for another endpoint may arrive while an operation waits for a
// host reply.
class CurrentServerScope {
 public:
  // The initialiser saves the earlier endpoint before the body replaces it. Scopes nest like a
  // stack: while endpoint A waits, a request for B saves A, makes B current and restores A when it
  // ends.
  explicit CurrentServerScope(FlashDriver_server_Impl* server) : saved_(currentFlashServer) {
    currentFlashServer = server;
  }
  ~CurrentServerScope() { currentFlashServer = saved_; }
  // A copy would put the saved endpoint back a second time, possibly while another operation is
  // current.
  CurrentServerScope(const CurrentServerScope&) = delete;
  CurrentServerScope& operator=(const CurrentServerScope&) = delete;

 private:
  FlashDriver_server_Impl* saved_;
};

// The ascii body of an outgoing message, up to its terminator.
std::string bodyOf(const STPMessage* msg) {
  const char* text = asciiBodyText(msg);
  if (text == nullptr) return std::string();
  // dataLength counts the packet header too, so it is taken off to leave the length of the body.
  // The explicit length makes the string independent of a search for the end of the text.
  const auto length = static_cast<size_t>(msg->buffer().dataLength() - STP_HEADER_BYTES);
  return std::string(text, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// FlashDriver_server_Impl

FlashDriver_server_Impl::FlashDriver_server_Impl() {
  // Both tables have static storage and so outlast the endpoint. The position in the send table is
  // the index that sendHostFunction looks up, and the position in the handled table is the one
  // that handleMessage dispatches on.
  setIdentity(FLASHDRIVER_GROUP, FLASHDRIVER_SIDE, FLASHDRIVER_VSTAMP, 0);
  installTagNames(nullptr, 0);
  installHandledTable(flashdriver_handled_table, FLASHDRIVER_HANDLED_COUNT);
  installSendTable(flashdriver_send_table, FLASHDRIVER_SEND_COUNT);
}

FlashDriver_server_Impl::~FlashDriver_server_Impl() = default;

// Nothing is done at the moment of the change; IdleConnRetryHandler::retryOp asks for the
// connection state when it needs it.
void FlashDriver_server_Impl::connectionStateChanged() {}

int32_t FlashDriver_server_Impl::defaultLocalRN() { return 2; }

int32_t FlashDriver_server_Impl::defaultRemoteRN() { return 1; }

// Adds nothing of its own: index may be -1 here too, and handleMessage then finds the request by
// name.
void FlashDriver_server_Impl::handleAsciiMessage(STPMessage* msg, STPMessage* reply,
                                                 int32_t index) {
  handleMessage(msg, reply, index);
}

// Serves one request from start to end: unpack and log the inputs, run the driver, pack and log
// the results, release both. A null reply skips only the packing and its log line; the driver
// still runs and the fields are still released.
void FlashDriver_server_Impl::handleMessage(STPMessage* msg, STPMessage* reply, int32_t index) {
  if (msg == nullptr) return;
  // The name stands first; reading it puts the lookups on the first field.
  int32_t length = 0;
  const char* word = asciiGetRaw(msg, &length);
  // -1 means the caller has not identified the request. An index that is given is used as it
  // stands and is not compared with the name.
  if (index == -1) index = findMessageId(word, length);
  // The one range check before index goes into the field lists, the message table and the call
  // table. Nothing has been allocated, logged or opened yet, so leaving here has nothing to undo,
  // and reply stays as it was passed in.
  if (index < 0 || index >= FLASHDRIVER_HANDLED_COUNT) return;

  const FlashFieldList& list = flashdriver_handled_fields[index];
  const char* name = flashdriver_handled_table[index].name;
  // Storage is local to the call, so a second request served while the driver waits for the host
  // gets its own fields and cannot disturb these.
  FieldValue fields[FLASHDRIVER_MAX_FIELDS];
  void* values[FLASHDRIVER_MAX_FIELDS] = {};
  // values[i] points into fields[i], which lets the engine and the typed call work on the same
  // variables. Entries from list.count on stay null and are not used.
  for (int32_t i = 0; i < list.count; ++i) values[i] = fields[i].slot(list.fields[i].kind);

  // The mask of missing fields is not kept: a number that the body lacks reaches the driver as 0,
  // a text as null.
  flashFieldsUnpack(list, values, false, msg);
  KestoScope scope = {msgScopeName(index), 0};
  // Begin and end are separate calls, so a return added between them would have to end the scope
  // and release the fields itself.
  KestoScope_begin(&scope, scope.category);
  logFields(getRecvLog(), logOriginator(), 0, "RECV: ", name, list, values, false);

  // A request failed here skips the driver but takes the same way out, with the error record
  // packed into the reply. The inner block ends the driver's time as current endpoint before the
  // reply is packed.
  if (!failShortBuffer(list, values, name)) {
    CurrentServerScope current(this);
    kOperationCalls[index](this, fields);
  }

  if (reply != nullptr) {
    flashFieldsPack(list, values, true, reply);
    logFields(getSendLog(), logOriginator(), 1, "REPLY: ", name, list, values, true);
  }
  KestoScope_end(&scope);
  // Released last, because the packing and the log lines read these variables. A driver must
  // therefore not keep a pointer to an input text or array after it returns, nor hand back an
  // input or a literal as a result, since each direction is released on its own.
  flashFieldsRelease(list, values, false);
  flashFieldsRelease(list, values, true);
}

// Under the seam there is no link to check: only the activity mark and the
// start of the SEND line that send() makes on the link.
bool FlashDriver_server_Impl::openSend(const STPMessageSpec* entry, bool seam, RetryHandler** rt,
                                       RetryCondition* condition, STPTransportStatus* status) {
  // On the link, send() decides whether the request may go out at all. rt goes by address so that
  // send() can set the handler that the later steps then use.
  if (!seam) return send(entry, true, rt, condition, status);
  logActivity(true);
  // The line is only started here. sendHostFunction adds the fields, the line end and the matching
  // logEnd for both routes.
  if (getSendLog() != nullptr) {
    getSendLog()->logStart(logOriginator(), 1);
    getSendLog()->append("SEND: ");
    getSendLog()->append(entry->name);
    getSendLog()->append(": ");
  }
  return true;
}

// Under the seam the request's exact body goes to the exchange in place of
// the packet and the wait.
STPMessage* FlashDriver_server_Impl::exchangeRequest(const STPMessageSpec* entry, bool seam,
                                                     const FlashFieldList& list,
                                                     void* const* values, RetryHandler* rt,
                                                     RetryCondition* condition,
                                                     STPTransportStatus* status) {
  if (seam) {
    // The same name and field packing as on the link, but into a message that is never sent; only
    // its body is taken out.
    STPMessage request(STPMessage::OutgoingText{}, entry->name);
    flashFieldsPack(list, values, false, &request);
    std::string replyBody;
    // Success gives a reply that the caller must delete, just like one from awaitResponse. The
    // false case is shaped as a closed connection, so sendHostFunction sees a null reply with a
    // filled status and needs no branch for the seam.
    if (flash_host_exchange_call(bodyOf(&request), &replyBody)) {
      return new STPMessage(STPMessage::IncomingText{}, replyBody.c_str());
    }
    status->set(STP_STATUS_CLOSED,
                "[awaitResponse]: connection closed while waiting to receive response");
    return nullptr;
  }
  STPMessage* request = STPTransport::newRequest(getLocalRN(), getRemoteRN(), STP_TYPE_ASCII,
                                                 entry->id, FLASHDRIVER_REQUEST_FLAGS);
  int32_t serial = 0;
  // If no request could be made, serial stays 0 and sendDone still runs, so the check after it
  // covers this case as well.
  if (request != nullptr) {
    asciiPutWord(request, entry->name);
    flashFieldsPack(list, values, false, request);
    // The serial ties the reply to this request: awaitResponse below waits for that number. The
    // request itself is no longer needed once sendMessage returns.
    serial = getTransport()->sendMessage(request, rt, status);
    delete request;
  }
  if (!sendDone(entry, true, rt, condition, serial)) return nullptr;
  // The raise and the lower must stay paired around the wait, so no return may be placed between
  // them.
  raiseHandlerDepth();
  STPMessage* reply = getTransport()->awaitResponse(serial, rt, condition, status);
  lowerHandlerDepth();
  return reply;
}

// The common path of the senders. index selects both the table row and the field list, and values
// must hold one pointer per field in the order of that list. The engine cannot check the types
// behind the pointers.
void FlashDriver_server_Impl::sendHostFunction(int32_t index, void* const* values,
                                               RetryHandler* rt, STPTransportStatus* status) {
  const FlashFieldList& list = flashdriver_send_fields[index];
  const STPMessageSpec* entry = &getSendMessages()[index];
  // Gives the code below a status to write to without null tests. A caller that passes null gets
  // the outputs but not the reason for a failure.
  STPTransportStatus local;
  if (status == nullptr) status = &local;
  status->clear();
  // Done before anything can fail, so that a refused or broken exchange leaves 0, false, null or
  // empty results and not old ones. Addresses are the exception and keep what the caller put
  // there. Texts and arrays are cleared without being released, so a caller that reuses an error
  // record or array must free it first.
  flashFieldsReset(list, values, true, true);

  // Holds the endpoint through the wait, in which other work can run and drop the last outside
  // reference. Both ways out must call release().
  addRef();
  {
    // Asked once and passed on, so that opening and exchange take the same route even if the
    // answer were to change in between.
    const bool seam = flash_host_exchange_active();
    STP_RetryCondition condition(this);
    if (!openSend(entry, seam, &rt, &condition, status)) {
      // Refused before anything was sent: no scope was opened.
      replyLackedEinfo_ = false;
      replyLackedResult_ = nullptr;
      release();
      return;
    }
    KestoScope scope = {sendScopeName(index), 0};
    KestoScope_begin(&scope, scope.category);
    // Completes the SEND line that openSend or send() began. It is written before the exchange, so
    // the request is in the log even when no reply comes.
    if (getSendLog() != nullptr) {
      flashFieldsPrint(list, values, false, getSendLog());
      getSendLog()->append("\n");
      getSendLog()->logEnd(logOriginator(), 1);
    }
    STPMessage* reply = exchangeRequest(entry, seam, list, values, rt, &condition, status);

    // Set after the wait, which may have run nested calls on this endpoint.
    replyLackedEinfo_ = false;
    replyLackedResult_ = nullptr;
    // With no reply the results keep their reset values and both lacking marks stay clear, so a
    // failed exchange shows in status and not in the marks.
    if (reply != nullptr) {
      logActivity(false);
      const uint32_t lacking = flashFieldsUnpack(list, values, true, reply);
      for (int32_t i = 0; i < list.count; ++i) {
        const FlashField& f = list.fields[i];
        // Bit i stands for field i, counted over inputs and results together. For target_read the
        // values are ti, address, bits, einfo_set, einfo, val: a mask of 0x10 marks the error
        // record as missing, 0x20 marks val.
        if (!f.output || (lacking & (1u << i)) == 0) continue;
        if (f.kind == FlashFieldKind::Einfo) {
          replyLackedEinfo_ = true;
        } else if (replyLackedResult_ == nullptr) {
          // Only the first missing result is remembered. The name comes from the field list and is
          // not a copy, so it is not to be freed.
          replyLackedResult_ = f.name;
        }
      }
    }
    KestoScope_end(&scope);
    if (reply != nullptr) {
      // Printed from the caller's variables, so it has to follow the unpacking. Texts and arrays
      // were read as owned copies, which is why the reply can be deleted right after while the
      // caller keeps its results.
      logFields(getRecvLog(), logOriginator(), 0, "RECV: ", entry->name, list, values, true);
    }
    delete reply;
  }
  // This may drop the last reference and destroy the endpoint, so no member may be used after it.
  release();
}

// The senders: the table row of each host function plus its typed fields.
namespace {
// Each name must stand at the position of its message in flashdriver_send_table and
// flashdriver_send_fields, which are in byte order: bank_clear is 0, block_erase_elapsed_s 1,
// f2_block_address 3. A new host function goes in at its sorted place in all three.
enum SendIndex : int32_t {
  kBankClear, kBlockEraseElapsedS, kBlockTouched, kF2BlockAddress, kF2BlockCount,
  kF2BlockOffset, kF2BlockSize, kF2BlockValid, kF2DeviceSize, kGetAgentStartAddr,
  kGetArchInfo, kGetBaseAddress, kGetBi, kGetBlankMap, kGetBlockAlignment, kGetBlockBuffer,
  kGetBlockEraseTimeoutS, kGetChipBits, kGetCpuString, kGetDeviceBits, kGetPageBytes,
  kGetTargetRamBytes, kGetTi, kGetTimedBlock, kIsBankSetup, kIsBigEndian, kIsShadowBank,
  kLogMessage, kMarkBankSetup, kPrintString, kSetArchInfo, kSetBigEndian, kSetBlockBuffer,
  kSetBlockEraseTimeoutS, kSetDevicePorts, kSetEbr, kSetErasedVal, kSetStatusMessage,
  kStartBlockTimer, kSvcFlashVersion, kTargetClearBp, kTargetPadAddr32, kTargetPtrBits,
  kTargetRead, kTargetReadarray8, kTargetRegread, kTargetRegwrite, kTargetRun, kTargetSetBp,
  kTargetWrite, kTargetWritearray16, kTargetWritearray32, kTargetWritearray8,
  kUnlockBlocksEnabled, kSendIndexEnd
};
// Catches a name added or left out, but not two names exchanged, which would send one message with
// the fields of another.
static_assert(kSendIndexEnd == FLASHDRIVER_SEND_COUNT);
}  // namespace

// Collects the field addresses in list order and sends. rt and status are taken by name from the
// enclosing function, so each sender must call its parameters that. Addresses of by-value
// parameters are good here because sendHostFunction finishes the whole exchange before it returns.
// The loop form makes the macro a single statement.
#define FD_SEND(index, ...)                            \
  do {                                                 \
    void* const values[] = {__VA_ARGS__};              \
    sendHostFunction(index, values, rt, status);       \
  } while (0)

// The pattern of the senders: inputs are passed by value and need an &, results are already
// pointers and go in as they are. bits is a uint8_t here but an int32_t in send_target_set_bp, so
// the two fields need different kinds, as the engine reads exactly the width of the kind.
void S::send_target_read(uint64_t ti, gadr address, uint8_t bits, bool einfo_set,
                         FlashDriverEinfo* einfo, uint64_t* val, RetryHandler* rt,
                         STPTransportStatus* status) {
  FD_SEND(kTargetRead, &ti, &address, &bits, &einfo_set, einfo, val);
}
// data is a result although it stands before the input einfo_set: the order is that of the field
// list, not inputs first. After a successful call the caller owns the storage in data and einfo
// and releases it with record_free.
void S::send_target_readarray8(uint64_t ti, gadr address, int32_t size, CountedU1Array* data,
                               bool einfo_set, FlashDriverEinfo* einfo, RetryHandler* rt,
                               STPTransportStatus* status) {
  FD_SEND(kTargetReadarray8, &ti, &address, &size, data, &einfo_set, einfo);
}
void S::send_target_write(uint64_t ti, gadr address, uint8_t bits, uint64_t data, bool einfo_set,
                          FlashDriverEinfo* einfo, RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kTargetWrite, &ti, &address, &bits, &data, &einfo_set, einfo);
}
// The array comes by value, but only its count and pointer are copied; the bytes are shared with
// the caller. Packing just reads them, so ownership stays with the caller and nothing is released
// here.
void S::send_target_writearray8(uint64_t ti, gadr address, CountedU1Array data, bool instructions,
                                bool blockwrite, bool einfo_set, FlashDriverEinfo* einfo,
                                RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kTargetWritearray8, &ti, &address, &data, &instructions, &blockwrite, &einfo_set, einfo);
}
void S::send_target_writearray16(uint64_t ti, gadr address, CountedU2Array data,
                                 bool instructions, bool blockwrite, bool einfo_set,
                                 FlashDriverEinfo* einfo, RetryHandler* rt,
                                 STPTransportStatus* status) {
  FD_SEND(kTargetWritearray16, &ti, &address, &data, &instructions, &blockwrite, &einfo_set,
          einfo);
}
void S::send_target_writearray32(uint64_t ti, gadr address, CountedU4Array data,
                                 bool instructions, bool blockwrite, bool einfo_set,
                                 FlashDriverEinfo* einfo, RetryHandler* rt,
                                 STPTransportStatus* status) {
  FD_SEND(kTargetWritearray32, &ti, &address, &data, &instructions, &blockwrite, &einfo_set,
          einfo);
}
// A text field is held in a pointer variable, so the engine needs the address of that variable,
// &regname, and not the text itself.
void S::send_target_regread(uint64_t ti, const char* regname, bool einfo_set,
                            FlashDriverEinfo* einfo, uint64_t* val, RetryHandler* rt,
                            STPTransportStatus* status) {
  FD_SEND(kTargetRegread, &ti, &regname, &einfo_set, einfo, val);
}
void S::send_target_regwrite(uint64_t ti, const char* regname, uint64_t data, bool is_addr,
                             bool einfo_set, FlashDriverEinfo* einfo, RetryHandler* rt,
                             STPTransportStatus* status) {
  FD_SEND(kTargetRegwrite, &ti, &regname, &data, &is_addr, &einfo_set, einfo);
}
void S::send_target_set_bp(uint64_t ti, gadr address, int32_t bits, bool einfo_set,
                           FlashDriverEinfo* einfo, int32_t* id, RetryHandler* rt,
                           STPTransportStatus* status) {
  FD_SEND(kTargetSetBp, &ti, &address, &bits, &einfo_set, einfo, id);
}
// Has neither a result nor an error record, so status is the only sign of whether the exchange
// worked.
void S::send_target_clear_bp(uint64_t ti, int32_t bpid, RetryHandler* rt,
                             STPTransportStatus* status) {
  FD_SEND(kTargetClearBp, &ti, &bpid);
}
// address is a result that the reset leaves alone: if the exchange fails, it still holds what the
// caller had in it.
void S::send_target_pad_addr32(uint64_t ti, int32_t addr32, gadr* address, RetryHandler* rt,
                               STPTransportStatus* status) {
  FD_SEND(kTargetPadAddr32, &ti, &addr32, address);
}
void S::send_target_ptr_bits(uint64_t ti, bool einfo_set, FlashDriverEinfo* einfo, int32_t* bits,
                             RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kTargetPtrBits, &ti, &einfo_set, einfo, bits);
}
// The agent record owns no storage, so the copy made by the call is complete in itself.
void S::send_target_run(uint64_t ti, TargetRunAgent agent, bool einfo_set, FlashDriverEinfo* einfo,
                        RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kTargetRun, &ti, &agent, &einfo_set, einfo);
}
// The text parameter cannot be called status, because FD_SEND takes that name for the transport
// status.
void S::send_set_status_message(const char* statusText, RetryHandler* rt,
                                STPTransportStatus* status) {
  FD_SEND(kSetStatusMessage, &statusText);
}
void S::send_print_string(uint64_t ti, int32_t bank, const char* str, bool error,
                          bool verbose_only, RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kPrintString, &ti, &bank, &str, &error, &verbose_only);
}
void S::send_log_message(uint64_t ti, const char* str, RetryHandler* rt,
                         STPTransportStatus* status) {
  FD_SEND(kLogMessage, &ti, &str);
}
void S::send_get_ti(uint64_t bi, uint64_t* ti, RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kGetTi, &bi, ti);
}
void S::send_get_bi(uint64_t ti, int32_t bank, uint64_t* bi, RetryHandler* rt,
                    STPTransportStatus* status) {
  FD_SEND(kGetBi, &ti, &bank, bi);
}
// arch_info receives its own storage, which the caller must free; send_set_arch_info takes the
// same type by value and leaves the storage with its caller.
void S::send_get_arch_info(uint64_t bi, CountedU4Array* arch_info, RetryHandler* rt,
                           STPTransportStatus* status) {
  FD_SEND(kGetArchInfo, &bi, arch_info);
}
void S::send_set_arch_info(uint64_t bi, CountedU4Array arch_info, RetryHandler* rt,
                           STPTransportStatus* status) {
  FD_SEND(kSetArchInfo, &bi, &arch_info);
}
void S::send_set_device_ports(uint64_t bi, int32_t device_width, int32_t chip_width,
                              RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kSetDevicePorts, &bi, &device_width, &chip_width);
}
void S::send_get_base_address(uint64_t bi, gadr* base_address, RetryHandler* rt,
                              STPTransportStatus* status) {
  FD_SEND(kGetBaseAddress, &bi, base_address);
}
void S::send_get_chip_bits(uint64_t bi, int32_t* chip_bits, RetryHandler* rt,
                           STPTransportStatus* status) {
  FD_SEND(kGetChipBits, &bi, chip_bits);
}
void S::send_get_device_bits(uint64_t bi, int32_t* device_bits, RetryHandler* rt,
                             STPTransportStatus* status) {
  FD_SEND(kGetDeviceBits, &bi, device_bits);
}
// No result is read back, yet the call still waits for the reply like the others, so the host has
// answered before it returns normally.
void S::send_mark_bank_setup(uint64_t bi, RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kMarkBankSetup, &bi);
}
void S::send_is_bank_setup(uint64_t bi, bool* setup, RetryHandler* rt,
                           STPTransportStatus* status) {
  FD_SEND(kIsBankSetup, &bi, setup);
}
void S::send_get_block_erase_timeout_s(uint64_t bi, int32_t* timeout_s, RetryHandler* rt,
                                       STPTransportStatus* status) {
  FD_SEND(kGetBlockEraseTimeoutS, &bi, timeout_s);
}
void S::send_set_block_erase_timeout_s(uint64_t bi, int32_t timeout_s, RetryHandler* rt,
                                       STPTransportStatus* status) {
  FD_SEND(kSetBlockEraseTimeoutS, &bi, &timeout_s);
}
void S::send_get_timed_block(uint64_t bi, int32_t* block, RetryHandler* rt,
                             STPTransportStatus* status) {
  FD_SEND(kGetTimedBlock, &bi, block);
}
void S::send_start_block_timer(uint64_t bi, int32_t block, RetryHandler* rt,
                               STPTransportStatus* status) {
  FD_SEND(kStartBlockTimer, &bi, &block);
}
void S::send_block_erase_elapsed_s(uint64_t bi, int32_t block, int32_t* elapsed_s,
                                   RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kBlockEraseElapsedS, &bi, &block, elapsed_s);
}
// i, offset, first_block, block_count and block_size are five int32_t in a row, so an exchanged
// pair compiles here and at the call. The order must be that of the field list.
void S::send_set_ebr(uint64_t bi, int32_t i, int32_t offset, int32_t first_block,
                     int32_t block_count, int32_t block_size, bool valid, int32_t page_bytes,
                     RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kSetEbr, &bi, &i, &offset, &first_block, &block_count, &block_size, &valid, &page_bytes);
}
void S::send_unlock_blocks_enabled(uint64_t bi, bool* unlock, RetryHandler* rt,
                                   STPTransportStatus* status) {
  FD_SEND(kUnlockBlocksEnabled, &bi, unlock);
}
void S::send_bank_clear(uint64_t bi, RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kBankClear, &bi);
}
void S::send_block_touched(uint64_t bi, int32_t block, bool* touched, RetryHandler* rt,
                           STPTransportStatus* status) {
  FD_SEND(kBlockTouched, &bi, &block, touched);
}
void S::send_is_shadow_bank(uint64_t bi, bool* shadow, RetryHandler* rt,
                            STPTransportStatus* status) {
  FD_SEND(kIsShadowBank, &bi, shadow);
}
void S::send_get_block_alignment(uint64_t ti, int32_t* block_alignment, RetryHandler* rt,
                                 STPTransportStatus* status) {
  FD_SEND(kGetBlockAlignment, &ti, block_alignment);
}
void S::send_get_agent_start_addr(uint64_t ti, gadr* addr, RetryHandler* rt,
                                  STPTransportStatus* status) {
  FD_SEND(kGetAgentStartAddr, &ti, addr);
}
void S::send_get_target_ram_bytes(uint64_t ti, int32_t* bytes, RetryHandler* rt,
                                  STPTransportStatus* status) {
  FD_SEND(kGetTargetRamBytes, &ti, bytes);
}
// cpu_string is already the address of the caller's pointer, so it goes in without an &, unlike
// the input texts. The text it receives is an owned copy for the caller to release.
void S::send_get_cpu_string(uint64_t ti, char** cpu_string, RetryHandler* rt,
                            STPTransportStatus* status) {
  FD_SEND(kGetCpuString, &ti, cpu_string);
}
void S::send_set_big_endian(uint64_t ti, bool big_endian, RetryHandler* rt,
                            STPTransportStatus* status) {
  FD_SEND(kSetBigEndian, &ti, &big_endian);
}
void S::send_is_big_endian(uint64_t ti, bool* big_endian, RetryHandler* rt,
                           STPTransportStatus* status) {
  FD_SEND(kIsBigEndian, &ti, big_endian);
}
// Both buffer and bytes_copied are results. The storage comes from the unpacking, so the caller
// passes an empty array and not one with space of its own.
void S::send_get_block_buffer(uint64_t bi, int32_t block, CountedU1Array* buffer,
                              int32_t* bytes_copied, RetryHandler* rt,
                              STPTransportStatus* status) {
  FD_SEND(kGetBlockBuffer, &bi, &block, buffer, bytes_copied);
}
// Here buffer is an input copy and is passed by its address; bytes_copied remains a result.
void S::send_set_block_buffer(uint64_t bi, int32_t block, CountedU1Array buffer,
                              int32_t* bytes_copied, RetryHandler* rt,
                              STPTransportStatus* status) {
  FD_SEND(kSetBlockBuffer, &bi, &block, &buffer, bytes_copied);
}
void S::send_f2_block_offset(uint64_t bi, int32_t block, int32_t* offset, RetryHandler* rt,
                             STPTransportStatus* status) {
  FD_SEND(kF2BlockOffset, &bi, &block, offset);
}
void S::send_f2_block_address(uint64_t bi, int32_t block, gadr* address, RetryHandler* rt,
                              STPTransportStatus* status) {
  FD_SEND(kF2BlockAddress, &bi, &block, address);
}
void S::send_f2_block_size(uint64_t bi, int32_t block, int32_t* size, RetryHandler* rt,
                           STPTransportStatus* status) {
  FD_SEND(kF2BlockSize, &bi, &block, size);
}
void S::send_f2_block_valid(uint64_t bi, int32_t block, bool* valid, RetryHandler* rt,
                            STPTransportStatus* status) {
  FD_SEND(kF2BlockValid, &bi, &block, valid);
}
// count is 16 bits wide and needs the Half kind: a reply of 0x12345 would be stored as 0x2345. A
// 32-bit kind would write past the caller's variable.
void S::send_f2_block_count(uint64_t bi, uint16_t* count, RetryHandler* rt,
                            STPTransportStatus* status) {
  FD_SEND(kF2BlockCount, &bi, count);
}
void S::send_f2_device_size(uint64_t bi, int32_t* size, RetryHandler* rt,
                            STPTransportStatus* status) {
  FD_SEND(kF2DeviceSize, &bi, size);
}
// Has no inputs, so the request body is the message name alone.
void S::send_svc_flash_version(int32_t* version, RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kSvcFlashVersion, version);
}
void S::send_set_erased_val(uint64_t bi, int32_t e_val, RetryHandler* rt,
                            STPTransportStatus* status) {
  FD_SEND(kSetErasedVal, &bi, &e_val);
}
void S::send_get_blank_map(uint64_t bi, int32_t block, CountedU1Array* buffer,
                           int32_t* bytes_copied, RetryHandler* rt, STPTransportStatus* status) {
  FD_SEND(kGetBlankMap, &bi, &block, buffer, bytes_copied);
}
void S::send_get_page_bytes(uint64_t bi, int32_t block, int32_t* page_bytes, RetryHandler* rt,
                            STPTransportStatus* status) {
  FD_SEND(kGetPageBytes, &bi, &block, page_bytes);
}

#undef FD_SEND

// ---------------------------------------------------------------------------
// FlashDriver_Server

namespace {
// Fills the record only when the request asked for error information; otherwise id stays 0. The
// earlier text is released before it is replaced, and the literal is copied because the reply
// fields are later released through the allocation hooks, which must not be given a literal.
void unimplemented(bool einfo_set, FlashDriverEinfo* einfo, const char* text) {
  if (!einfo_set || einfo == nullptr) return;
  einfo->id = FLASHDRIVER_UNIMPLEMENTED;
  gen_free_hook(einfo->str);
  einfo->str = gen_strdup(text);
}
}  // namespace

// The transport has to be attached before the handler is made, since the handler's constructor
// reads it from this endpoint through getTransport().
FlashDriver_Server::FlashDriver_Server(STPTransport* transport, int32_t localRN, int32_t remoteRN)
    : idleRetryHandler(nullptr) {
  attachTransport(transport, localRN, remoteRN);
  idleRetryHandler = new IdleConnRetryHandler(this, kIdleTimeLimitMs, kIdleWaitStepMs);
}

// The handler points back at this endpoint, so it is deleted while the base part of the object
// still exists.
FlashDriver_Server::~FlashDriver_Server() {
  delete idleRetryHandler;
  idleRetryHandler = nullptr;
}

void FlashDriver_Server::connectionStateChanged() {}

// A driver that does not override this leaves the three flags as they came; in a dispatched
// request they were false, so the reply reports false for each.
void FlashDriver_Server::detect(gadr, uint64_t, bool*, bool*, bool*, const char*) {}
// The reply then carries the start value 0.
void FlashDriver_Server::getDetectRank(int32_t*) {}
void FlashDriver_Server::startBlockErase(uint64_t, int32_t, bool einfo_set,
                                         FlashDriverEinfo* einfo) {
  unimplemented(einfo_set, einfo, "Unimplemented driver function start block erase");
}
// The result flag is not written, so a dispatched request reports false beside the error.
void FlashDriver_Server::blockEraseDone(uint64_t, int32_t, bool einfo_set,
                                        FlashDriverEinfo* einfo, bool*) {
  unimplemented(einfo_set, einfo, "Unimplemented driver function block erase done");
}
void FlashDriver_Server::copyToFlash(uint64_t, int32_t, gadr, gadr, gadr, bool einfo_set,
                                     FlashDriverEinfo* einfo) {
  unimplemented(einfo_set, einfo, "Unimplemented driver function copy to flash");
}
void FlashDriver_Server::programDirect(uint64_t, int32_t, const CountedU1Array*, gadr,
                                       bool einfo_set, FlashDriverEinfo* einfo) {
  unimplemented(einfo_set, einfo, "Unimplemented driver function program direct");
}
void FlashDriver_Server::verify(uint64_t, int32_t, const CountedU1Array*, bool einfo_set,
                                FlashDriverEinfo* einfo, bool*) {
  unimplemented(einfo_set, einfo, "Unimplemented driver function verify");
}
void FlashDriver_Server::reset(uint64_t, int32_t, bool einfo_set, FlashDriverEinfo* einfo) {
  unimplemented(einfo_set, einfo, "Unimplemented driver function reset");
}
void FlashDriver_Server::asynchronousErase(uint64_t, bool*) {}
// This request has no error record, so the message goes into the text result. It is set only when
// none is there, which keeps a text that a derived driver may have stored first, and it is a copy
// because handleMessage releases it.
void FlashDriver_Server::driverValid(uint64_t, const CountedU4Array*, bool*, char** err_msg) {
  if (err_msg != nullptr && *err_msg == nullptr)
    *err_msg = gen_strdup("Unimplemented driver function driver valid");
}
void FlashDriver_Server::getFlashType(uint64_t, int32_t*) {}
void FlashDriver_Server::driverVersion(uint64_t, char**, int32_t, bool einfo_set,
                                       FlashDriverEinfo* einfo) {
  unimplemented(einfo_set, einfo, "Unimplemented driver function version");
}
// The result flags are left alone, so a dispatched request reports false for each of them.
void FlashDriver_Server::findChipInDb(uint64_t, int32_t, bool*, bool, bool, bool*, bool*,
                                      const char*, const char*, const char*) {}
void FlashDriver_Server::getAgentSize(uint64_t, int32_t*) {}
void FlashDriver_Server::blockCrc(uint64_t, int32_t, bool einfo_set, FlashDriverEinfo* einfo,
                                  uint64_t*) {
  unimplemented(einfo_set, einfo, "Unimplemented driver function block crc");
}
void FlashDriver_Server::readArray(uint64_t, gadr, int32_t, CountedU1Array*, bool,
                                   FlashDriverEinfo* einfo) {
  // Reported whether or not error information was asked for.
  unimplemented(true, einfo, "Unimplemented driver function read array");
}
// The result is written before the error and regardless of einfo_set, so a caller that asked for
// no error information still reads the block as not erased.
void FlashDriver_Server::blockErased(uint64_t, int32_t, bool einfo_set, FlashDriverEinfo* einfo,
                                     bool* erased) {
  if (erased != nullptr) *erased = false;
  unimplemented(einfo_set, einfo, "Unimplemented driver function block_erased");
}
void FlashDriver_Server::blankMap(uint64_t, int32_t, int32_t, CountedU1Array*, int32_t,
                                  bool einfo_set, FlashDriverEinfo* einfo) {
  unimplemented(einfo_set, einfo, "Unimplemented driver function blank_map");
}

// The default hands the first argument back unchanged and ignores the second.
uint64_t FlashDriver_Server::lpc2k_block_crc_hook(uint64_t bi, int32_t) { return bi; }

// ---------------------------------------------------------------------------
// FlashDriver_ServiceFactory

FlashDriver_ServiceFactory::FlashDriver_ServiceFactory(FlashDriver_ServiceOwner* factoryOwner,
                                                       const char* serviceName)
    : ServiceFactory(serviceName, -1, true), owner(factoryOwner) {}

FlashDriver_ServiceFactory::~FlashDriver_ServiceFactory() = default;

// The owner decides which driver class is built; without an owner the result is null and no
// endpoint is made.
STPSpecClass* FlashDriver_ServiceFactory::create(STPTransport* transport, int32_t localRN,
                                                 int32_t remoteRN) {
  return owner != nullptr ? owner->createService(transport, localRN, remoteRN) : nullptr;
}

// ---------------------------------------------------------------------------
// IdleConnRetryHandler

IdleConnRetryHandler::IdleConnRetryHandler(STPSpecClass* watched, int32_t timeLimitMs,
                                           int32_t stepMs)
    : TimeoutSTPRetryHandler(watched != nullptr ? watched->getTransport() : nullptr, timeLimitMs),
      waitStepMs(stepMs),
      spec(watched) {}

IdleConnRetryHandler::~IdleConnRetryHandler() = default;

// A lost connection ends the retries at once, without waiting for the time limit. Otherwise the
// decision goes to STPRetryHandler by name, passing over the direct base TimeoutSTPRetryHandler.
bool IdleConnRetryHandler::retryOp() {
  if (spec != nullptr && spec->isConnectionDown()) {
    KestoLog_message("retryOp", "bool IdleConnRetryHandler::retryOp(): Connection down");
    return false;
  }
  return STPRetryHandler::retryOp();
}

// One waiting step: idle work and timers get their turn first, and the socket call, which is given
// the step length, comes last. Requests that arrive in such a step can reach this or another
// endpoint, which is why the dispatcher saves and restores the current one.
void IdleConnRetryHandler::wait() {
  IdleNotifier::getGlobalNotifier()->notifyIdle(false);
  IdleNotifier::getGlobalNotifier()->notifyTimers(true);
  IdleNotifier::getGlobalNotifier()->notifySocketActivity(waitStepMs, true, true);
}

// The handler acquires nothing while it waits, so there is nothing to undo at the end.
void IdleConnRetryHandler::finish() {}

bool IdleConnRetryHandler::reservedPredicate() { return false; }
