// The flash-driver protocol's tables and the field engine.
#include "services/flash/flashdriver_protocol.h"

#include <cstdint>

#include "services/flash/flashdriver_records.h"
#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_log.h"

namespace {

using K = FlashFieldKind;

// Describes each message of the protocol twice, as a wire format text and as a list of typed
// fields, and moves values between memory and message bodies by walking those lists. Entry i of a
// spec table and entry i of its field table belong to the same message. The engine functions take
// a list, a parallel array of pointers to the values, and a flag that picks inputs or outputs.
// Reset readies the storage, pack and unpack carry it, print logs it, and release frees what
// unpack allocated. The engine keeps no state between calls.
constexpr FlashField in(const char* name, K kind) { return {name, kind, false}; }
// Marks a value that the answering side supplies. The engine compares this flag with its own
// output argument, so one list serves both the request and the reply.
constexpr FlashField out(const char* name, K kind) { return {name, kind, true}; }

constexpr const char kEinfoSpec[] = "{id:%num% str:%str% }";

// ---- requests of the host (field lists in field-spec order)
constexpr FlashField hAsynchronousErase[] = {in("bi", K::Long), out("async", K::Bool)};
// Inputs may follow outputs, because the engine goes by each field's flag and not by its place.
// The inputs here are bi, block, page_bytes, map_bytes and einfo_set; the outputs are map and
// einfo.
constexpr FlashField hBlankMap[] = {in("bi", K::Long),         in("block", K::Num),
                                    in("page_bytes", K::Num),  out("map", K::Bytes),
                                    in("map_bytes", K::Num),   in("einfo_set", K::Bool),
                                    out("einfo", K::Einfo)};
constexpr FlashField hBlockCrc[] = {in("bi", K::Long), in("block", K::Num),
                                    in("einfo_set", K::Bool), out("einfo", K::Einfo),
                                    out("crc", K::Long)};
constexpr FlashField hBlockEraseDone[] = {in("bi", K::Long), in("block", K::Num),
                                          in("einfo_set", K::Bool), out("einfo", K::Einfo),
                                          out("done", K::Bool)};
constexpr FlashField hBlockErased[] = {in("bi", K::Long), in("block", K::Num),
                                       in("einfo_set", K::Bool), out("einfo", K::Einfo),
                                       out("erased", K::Bool)};
constexpr FlashField hCopyToFlash[] = {in("bi", K::Long),
                                       in("block", K::Num),
                                       in("buf_start_addr", K::Addr),
                                       in("buf_end_addr", K::Addr),
                                       in("flash_start_addr", K::Addr),
                                       in("einfo_set", K::Bool),
                                       out("einfo", K::Einfo)};
// option is an input although it stands behind the three outputs, so packing the inputs writes
// base, bi and option in that order.
constexpr FlashField hDetect[] = {in("base", K::Addr),
                                  in("bi", K::Long),
                                  out("detected", K::Bool),
                                  out("algorithms_selected", K::Bool),
                                  out("geometry_selected", K::Bool),
                                  in("option", K::Text)};
// arch_info is a counted array and err_msg a text, so after unpacking either one its slot holds
// memory that flashFieldsRelease has to free.
constexpr FlashField hDriverValid[] = {in("bi", K::Long), in("arch_info", K::Words),
                                       out("valid", K::Bool), out("err_msg", K::Text)};
constexpr FlashField hDriverVersion[] = {in("bi", K::Long), out("str", K::Text),
                                         in("size", K::Num), in("einfo_set", K::Bool),
                                         out("einfo", K::Einfo)};
// The longest list, with ten fields. algorithms_in and geometry_in are inputs between outputs, and
// the similarly named algorithms_selected and geometry_selected are the answers, so a changed flag
// would move a value into the other half of the exchange.
constexpr FlashField hFindChipInDb[] = {in("ti", K::Long),
                                        in("bank", K::Num),
                                        out("device_detected", K::Bool),
                                        in("algorithms_in", K::Bool),
                                        in("geometry_in", K::Bool),
                                        out("algorithms_selected", K::Bool),
                                        out("geometry_selected", K::Bool),
                                        in("userdir", K::Text),
                                        in("sitedir", K::Text),
                                        in("sitedefaultdir", K::Text)};
constexpr FlashField hGetAgentSize[] = {in("bi", K::Long), out("size", K::Num)};
// No input at all: packing the inputs of this list adds nothing to the body.
constexpr FlashField hGetDetectRank[] = {out("rank", K::Num)};
constexpr FlashField hGetFlashType[] = {in("bi", K::Long), out("ftype", K::Num)};
constexpr FlashField hProgramDirect[] = {in("bi", K::Long),        in("block", K::Num),
                                         in("buffer", K::Bytes),   in("start_addr", K::Addr),
                                         in("einfo_set", K::Bool), out("einfo", K::Einfo)};
constexpr FlashField hReadArray[] = {in("bi", K::Long),       in("address", K::Addr),
                                     in("size", K::Num),      out("data", K::Bytes),
                                     in("einfo_set", K::Bool), out("einfo", K::Einfo)};
// Shared by reset and start_block_erase, which have the same fields. Changing it for one of them
// changes the other, whose spec text would then no longer match.
constexpr FlashField hBlockEinfo[] = {in("bi", K::Long), in("block", K::Num),
                                      in("einfo_set", K::Bool), out("einfo", K::Einfo)};
constexpr FlashField hVerify[] = {in("bi", K::Long),        in("block", K::Num),
                                  in("buffer", K::Bytes),   in("einfo_set", K::Bool),
                                  out("einfo", K::Einfo),   out("good", K::Bool)};

// ---- host functions
constexpr FlashField sBi[] = {in("bi", K::Long)};
// No output, so unpacking a reply against this list reports nothing as lacking, whatever the body
// holds.
constexpr FlashField sBiBlock[] = {in("bi", K::Long), in("block", K::Num)};
constexpr FlashField sBlockEraseElapsed[] = {in("bi", K::Long), in("block", K::Num),
                                             out("elapsed_s", K::Num)};
constexpr FlashField sBlockTouched[] = {in("bi", K::Long), in("block", K::Num),
                                        out("touched", K::Bool)};
constexpr FlashField sF2BlockAddress[] = {in("bi", K::Long), in("block", K::Num),
                                          out("address", K::Addr)};
// The slot for count must be a uint16_t. On the wire it is a plain number like the 32-bit kinds,
// and unpacking keeps the low 16 bits, so 65537 would arrive as 1.
constexpr FlashField sF2BlockCount[] = {in("bi", K::Long), out("count", K::Half)};
constexpr FlashField sF2BlockOffset[] = {in("bi", K::Long), in("block", K::Num),
                                         out("offset", K::Num)};
constexpr FlashField sBlockSize[] = {in("bi", K::Long), in("block", K::Num), out("size", K::Num)};
constexpr FlashField sF2BlockValid[] = {in("bi", K::Long), in("block", K::Num),
                                        out("valid", K::Bool)};
constexpr FlashField sF2DeviceSize[] = {in("bi", K::Long), out("size", K::Num)};
constexpr FlashField sGetAgentStartAddr[] = {in("ti", K::Long), out("addr", K::Addr)};
constexpr FlashField sGetArchInfo[] = {in("bi", K::Long), out("arch_info", K::Words)};
constexpr FlashField sGetBaseAddress[] = {in("bi", K::Long), out("base_address", K::Addr)};
constexpr FlashField sGetBi[] = {in("ti", K::Long), in("bank", K::Num), out("bi", K::Long)};
// Shared by get_blank_map and get_block_buffer. The buffer has a count of its own inside the
// record, apart from bytes_copied, which is a separate number in the reply.
constexpr FlashField sBlockBuffer[] = {in("bi", K::Long), in("block", K::Num),
                                       out("buffer", K::Bytes), out("bytes_copied", K::Num)};
constexpr FlashField sGetBlockAlignment[] = {in("ti", K::Long), out("block_alignment", K::Num)};
constexpr FlashField sGetBlockEraseTimeout[] = {in("bi", K::Long), out("timeout_s", K::Num)};
constexpr FlashField sGetChipBits[] = {in("bi", K::Long), out("chip_bits", K::Num)};
constexpr FlashField sGetCpuString[] = {in("ti", K::Long), out("cpu_string", K::Text)};
constexpr FlashField sGetDeviceBits[] = {in("bi", K::Long), out("device_bits", K::Num)};
// page_bytes needs an int32_t slot here although fd_get_page_bytes returns 16 bits; the narrowing
// is left to the sender.
constexpr FlashField sGetPageBytes[] = {in("bi", K::Long), in("block", K::Num),
                                        out("page_bytes", K::Num)};
constexpr FlashField sGetTargetRamBytes[] = {in("ti", K::Long), out("bytes", K::Num)};
constexpr FlashField sGetTi[] = {in("bi", K::Long), out("ti", K::Long)};
constexpr FlashField sGetTimedBlock[] = {in("bi", K::Long), out("block", K::Num)};
constexpr FlashField sIsBankSetup[] = {in("bi", K::Long), out("setup", K::Bool)};
constexpr FlashField sIsBigEndian[] = {in("ti", K::Long), out("big_endian", K::Bool)};
constexpr FlashField sIsShadowBank[] = {in("bi", K::Long), out("shadow", K::Bool)};
constexpr FlashField sLogMessage[] = {in("ti", K::Long), in("str", K::Text)};
constexpr FlashField sPrintString[] = {in("ti", K::Long), in("bank", K::Num), in("str", K::Text),
                                       in("error", K::Bool), in("verbose_only", K::Bool)};
constexpr FlashField sSetArchInfo[] = {in("bi", K::Long), in("arch_info", K::Words)};
constexpr FlashField sSetBigEndian[] = {in("ti", K::Long), in("big_endian", K::Bool)};
// The mirror of sBlockBuffer: the buffer travels to the host and only bytes_copied comes back.
constexpr FlashField sSetBlockBuffer[] = {in("bi", K::Long), in("block", K::Num),
                                          in("buffer", K::Bytes), out("bytes_copied", K::Num)};
constexpr FlashField sSetBlockEraseTimeout[] = {in("bi", K::Long), in("timeout_s", K::Num)};
constexpr FlashField sSetDevicePorts[] = {in("bi", K::Long), in("device_width", K::Num),
                                          in("chip_width", K::Num)};
constexpr FlashField sSetEbr[] = {in("bi", K::Long),          in("i", K::Num),
                                  in("offset", K::Num),       in("first_block", K::Num),
                                  in("block_count", K::Num),  in("block_size", K::Num),
                                  in("valid", K::Bool),       in("page_bytes", K::Num)};
// e_val is a 32-bit slot although the flat function takes a uint8_t. The sender must widen it into
// an int32_t first, since the engine reads four bytes through the pointer.
constexpr FlashField sSetErasedVal[] = {in("bi", K::Long), in("e_val", K::Num)};
constexpr FlashField sSetStatusMessage[] = {in("status", K::Text)};
constexpr FlashField sSvcFlashVersion[] = {out("version", K::Num)};
constexpr FlashField sTargetClearBp[] = {in("ti", K::Long), in("bpid", K::Num)};
// The address goes out as a 32-bit number and comes back as an address record, so the two need
// slots of different types.
constexpr FlashField sTargetPadAddr32[] = {in("ti", K::Long), in("addr32", K::Num),
                                           out("address", K::Addr)};
constexpr FlashField sTargetPtrBits[] = {in("ti", K::Long), in("einfo_set", K::Bool),
                                         out("einfo", K::Einfo), out("bits", K::Num)};
// bits has the Byte kind here and in sTargetWrite, so its slot is a uint8_t. sTargetSetBp declares
// the field of the same name as Num, with an int32_t slot. Mixing them up would read or write
// neighbouring bytes, and the compiler can't notice because the slots are passed as void pointers.
constexpr FlashField sTargetRead[] = {in("ti", K::Long),       in("address", K::Addr),
                                      in("bits", K::Byte),     in("einfo_set", K::Bool),
                                      out("einfo", K::Einfo),  out("val", K::Long)};
constexpr FlashField sTargetReadarray8[] = {in("ti", K::Long),   in("address", K::Addr),
                                            in("size", K::Num),  out("data", K::Bytes),
                                            in("einfo_set", K::Bool), out("einfo", K::Einfo)};
constexpr FlashField sTargetRegread[] = {in("ti", K::Long), in("regname", K::Text),
                                         in("einfo_set", K::Bool), out("einfo", K::Einfo),
                                         out("val", K::Long)};
constexpr FlashField sTargetRegwrite[] = {in("ti", K::Long),      in("regname", K::Text),
                                          in("data", K::Long),    in("is_addr", K::Bool),
                                          in("einfo_set", K::Bool), out("einfo", K::Einfo)};
// agent travels as one nested record. Its eight members are spelled out in the target_run row of
// the send table, and packing them is the job of the record's own overload.
constexpr FlashField sTargetRun[] = {in("ti", K::Long), in("agent", K::Agent),
                                     in("einfo_set", K::Bool), out("einfo", K::Einfo)};
constexpr FlashField sTargetSetBp[] = {in("ti", K::Long),      in("address", K::Addr),
                                       in("bits", K::Num),     in("einfo_set", K::Bool),
                                       out("einfo", K::Einfo), out("id", K::Num)};
constexpr FlashField sTargetWrite[] = {in("ti", K::Long),   in("address", K::Addr),
                                       in("bits", K::Byte), in("data", K::Long),
                                       in("einfo_set", K::Bool), out("einfo", K::Einfo)};
// The three array writes differ in the kind of data alone: Bytes, Halves or Words. Their wire
// format is the same text, since elements travel as plain numbers, so the message name is what
// tells the element width.
constexpr FlashField sTargetWritearray8[] = {in("ti", K::Long),          in("address", K::Addr),
                                             in("data", K::Bytes),       in("instructions", K::Bool),
                                             in("blockwrite", K::Bool),  in("einfo_set", K::Bool),
                                             out("einfo", K::Einfo)};
constexpr FlashField sTargetWritearray16[] = {in("ti", K::Long),         in("address", K::Addr),
                                              in("data", K::Halves),     in("instructions", K::Bool),
                                              in("blockwrite", K::Bool), in("einfo_set", K::Bool),
                                              out("einfo", K::Einfo)};
constexpr FlashField sTargetWritearray32[] = {in("ti", K::Long),         in("address", K::Addr),
                                              in("data", K::Words),      in("instructions", K::Bool),
                                              in("blockwrite", K::Bool), in("einfo_set", K::Bool),
                                              out("einfo", K::Einfo)};
constexpr FlashField sUnlockBlocksEnabled[] = {in("bi", K::Long), out("unlock", K::Bool)};

// Takes the count from the array's type, so it can't drift from the fields. The result keeps a
// pointer to the array and copies nothing, which is why the arrays have to live as long as the
// program, as the ones above do.
template <size_t N>
constexpr FlashFieldList list(const FlashField (&fields)[N]) {
  return {fields, static_cast<int32_t>(N)};
}

// Ends in a space so that another field can be joined on directly, as in FD_EINFO "crc:%lnum% ".
// FD_ARRAY ends at its brace, so its users add the space themselves.
#define FD_EINFO "einfo:{id:%num% str:%str% } "
#define FD_ARRAY "{count:%num% data:*(count)[%num%] }"
// One text for the three target_writearray rows. An edit here has to be matched in all three
// sTargetWritearray lists.
#define FD_WRITEARRAY_SPEC \
  "ti:%lnum% address:{} data:" FD_ARRAY " instructions:%num% blockwrite:%num% einfo_set:%num% | " FD_EINFO
// Used by the get_blank_map and get_block_buffer rows, which also share the list sBlockBuffer.
#define FD_BLOCK_BUFFER_SPEC "bi:%lnum% block:%num% | buffer:" FD_ARRAY " bytes_copied:%num% "

}  // namespace

// Rows stand in byte order of their names, and the first number of a row equals its position. A
// row put in the middle therefore shifts the numbers of the rows after it and needs its field list
// at the same place in flashdriver_handled_fields. The bar stands before the first output and
// doesn't part inputs from outputs: in read_array, einfo_set comes after it yet is an input.
const STPMessageSpec flashdriver_handled_table[FLASHDRIVER_HANDLED_COUNT] = {
    {"asynchronous_erase", "bi:%lnum% | async:%num% ", 0, 1},
    {"blank_map",
     "bi:%lnum% block:%num% page_bytes:%num% | map:" FD_ARRAY " map_bytes:%num% einfo_set:%num% " FD_EINFO,
     1, 1},
    {"block_crc", "bi:%lnum% block:%num% einfo_set:%num% | " FD_EINFO "crc:%lnum% ", 2, 1},
    {"block_erase_done", "bi:%lnum% block:%num% einfo_set:%num% | " FD_EINFO "done:%num% ", 3, 1},
    {"block_erased", "bi:%lnum% block:%num% einfo_set:%num% | " FD_EINFO "erased:%num% ", 4, 1},
    {"copy_to_flash",
     "bi:%lnum% block:%num% buf_start_addr:{} buf_end_addr:{} flash_start_addr:{} einfo_set:%num% | " FD_EINFO,
     5, 1},
    {"detect",
     "base:{} bi:%lnum% | detected:%num% algorithms_selected:%num% geometry_selected:%num% option:%str% ",
     6, 1},
    {"driver_valid", "bi:%lnum% arch_info:" FD_ARRAY " | valid:%num% err_msg:%str% ", 7, 1},
    {"driver_version", "bi:%lnum% | str:%str% size:%num% einfo_set:%num% " FD_EINFO, 8, 1},
    {"find_chip_in_db",
     "ti:%lnum% bank:%num% | device_detected:%num% algorithms_in:%num% geometry_in:%num% "
     "algorithms_selected:%num% geometry_selected:%num% userdir:%str% sitedir:%str% "
     "sitedefaultdir:%str% ",
     9, 1},
    {"get_agent_size", "bi:%lnum% | size:%num% ", 10, 1},
    {"get_detect_rank", "| rank:%num% ", 11, 1},
    {"get_flash_type", "bi:%lnum% | ftype:%num% ", 12, 1},
    {"program_direct",
     "bi:%lnum% block:%num% buffer:" FD_ARRAY " start_addr:{} einfo_set:%num% | " FD_EINFO, 13, 1},
    {"read_array",
     "bi:%lnum% address:{} size:%num% | data:" FD_ARRAY " einfo_set:%num% " FD_EINFO, 14, 1},
    {"reset", "bi:%lnum% block:%num% einfo_set:%num% | " FD_EINFO, 15, 1},
    {"start_block_erase", "bi:%lnum% block:%num% einfo_set:%num% | " FD_EINFO, 16, 1},
    {"verify",
     "bi:%lnum% block:%num% buffer:" FD_ARRAY " einfo_set:%num% | " FD_EINFO "good:%num% ", 17, 1},
};

// Matched to flashdriver_handled_table by position alone. The compiler rejects an entry too many
// but can't see two swapped ones, which would make the engine treat the slots of one message as
// those of another. The two hBlockEinfo entries are positions 15 and 16, reset and
// start_block_erase.
const FlashFieldList flashdriver_handled_fields[FLASHDRIVER_HANDLED_COUNT] = {
    list(hAsynchronousErase), list(hBlankMap),     list(hBlockCrc),      list(hBlockEraseDone),
    list(hBlockErased),       list(hCopyToFlash),  list(hDetect),        list(hDriverValid),
    list(hDriverVersion),     list(hFindChipInDb), list(hGetAgentSize),  list(hGetDetectRank),
    list(hGetFlashType),      list(hProgramDirect), list(hReadArray),    list(hBlockEinfo),
    list(hBlockEinfo),        list(hVerify),
};

// Built like the handled table: byte order of the names, with the row's position as its first
// number. Byte order puts target_writearray16 and target_writearray32 ahead of target_writearray8.
// Rows without a bar have no outputs.
const STPMessageSpec flashdriver_send_table[FLASHDRIVER_SEND_COUNT] = {
    {"bank_clear", "bi:%lnum% ", 0, 1},
    {"block_erase_elapsed_s", "bi:%lnum% block:%num% | elapsed_s:%num% ", 1, 1},
    {"block_touched", "bi:%lnum% block:%num% | touched:%num% ", 2, 1},
    {"f2_block_address", "bi:%lnum% block:%num% | address:{} ", 3, 1},
    {"f2_block_count", "bi:%lnum% | count:%num% ", 4, 1},
    {"f2_block_offset", "bi:%lnum% block:%num% | offset:%num% ", 5, 1},
    {"f2_block_size", "bi:%lnum% block:%num% | size:%num% ", 6, 1},
    {"f2_block_valid", "bi:%lnum% block:%num% | valid:%num% ", 7, 1},
    {"f2_device_size", "bi:%lnum% | size:%num% ", 8, 1},
    {"get_agent_start_addr", "ti:%lnum% | addr:{} ", 9, 1},
    {"get_arch_info", "bi:%lnum% | arch_info:" FD_ARRAY " ", 10, 1},
    {"get_base_address", "bi:%lnum% | base_address:{} ", 11, 1},
    {"get_bi", "ti:%lnum% bank:%num% | bi:%lnum% ", 12, 1},
    {"get_blank_map", FD_BLOCK_BUFFER_SPEC, 13, 1},
    {"get_block_alignment", "ti:%lnum% | block_alignment:%num% ", 14, 1},
    {"get_block_buffer", FD_BLOCK_BUFFER_SPEC, 15, 1},
    {"get_block_erase_timeout_s", "bi:%lnum% | timeout_s:%num% ", 16, 1},
    {"get_chip_bits", "bi:%lnum% | chip_bits:%num% ", 17, 1},
    {"get_cpu_string", "ti:%lnum% | cpu_string:%str% ", 18, 1},
    {"get_device_bits", "bi:%lnum% | device_bits:%num% ", 19, 1},
    {"get_page_bytes", "bi:%lnum% block:%num% | page_bytes:%num% ", 20, 1},
    {"get_target_ram_bytes", "ti:%lnum% | bytes:%num% ", 21, 1},
    {"get_ti", "bi:%lnum% | ti:%lnum% ", 22, 1},
    {"get_timed_block", "bi:%lnum% | block:%num% ", 23, 1},
    {"is_bank_setup", "bi:%lnum% | setup:%num% ", 24, 1},
    {"is_big_endian", "ti:%lnum% | big_endian:%num% ", 25, 1},
    {"is_shadow_bank", "bi:%lnum% | shadow:%num% ", 26, 1},
    {"log_message", "ti:%lnum% str:%str% ", 27, 1},
    {"mark_bank_setup", "bi:%lnum% ", 28, 1},
    {"print_string", "ti:%lnum% bank:%num% str:%str% error:%num% verbose_only:%num% ", 29, 1},
    {"set_arch_info", "bi:%lnum% arch_info:" FD_ARRAY " ", 30, 1},
    {"set_big_endian", "ti:%lnum% big_endian:%num% ", 31, 1},
    {"set_block_buffer", "bi:%lnum% block:%num% buffer:" FD_ARRAY " | bytes_copied:%num% ", 32, 1},
    {"set_block_erase_timeout_s", "bi:%lnum% timeout_s:%num% ", 33, 1},
    {"set_device_ports", "bi:%lnum% device_width:%num% chip_width:%num% ", 34, 1},
    {"set_ebr",
     "bi:%lnum% i:%num% offset:%num% first_block:%num% block_count:%num% block_size:%num% "
     "valid:%num% page_bytes:%num% ",
     35, 1},
    {"set_erased_val", "bi:%lnum% e_val:%num% ", 36, 1},
    {"set_status_message", "status:%str% ", 37, 1},
    {"start_block_timer", "bi:%lnum% block:%num% ", 38, 1},
    {"svc_flash_version", "| version:%num% ", 39, 1},
    {"target_clear_bp", "ti:%lnum% bpid:%num% ", 40, 1},
    {"target_pad_addr32", "ti:%lnum% addr32:%num% | address:{} ", 41, 1},
    {"target_ptr_bits", "ti:%lnum% einfo_set:%num% | " FD_EINFO "bits:%num% ", 42, 1},
    {"target_read", "ti:%lnum% address:{} bits:%num% einfo_set:%num% | " FD_EINFO "val:%lnum% ", 43,
     1},
    {"target_readarray8",
     "ti:%lnum% address:{} size:%num% | data:" FD_ARRAY " einfo_set:%num% " FD_EINFO, 44, 1},
    {"target_regread", "ti:%lnum% regname:%str% einfo_set:%num% | " FD_EINFO "val:%lnum% ", 45, 1},
    {"target_regwrite",
     "ti:%lnum% regname:%str% data:%lnum% is_addr:%num% einfo_set:%num% | " FD_EINFO, 46, 1},
    {"target_run",
     "ti:%lnum% agent:{start_addr:{} finish_addr:{} agent_size:%num% safe_begin:{} "
     "safe_length:%num% wait_cycle_begin_off:%num% wait_cycle_size:%num% timeout_ms:%num% } "
     "einfo_set:%num% | " FD_EINFO,
     47, 1},
    {"target_set_bp", "ti:%lnum% address:{} bits:%num% einfo_set:%num% | " FD_EINFO "id:%num% ", 48,
     1},
    {"target_write",
     "ti:%lnum% address:{} bits:%num% data:%lnum% einfo_set:%num% | " FD_EINFO, 49, 1},
    {"target_writearray16", FD_WRITEARRAY_SPEC, 50, 1},
    {"target_writearray32", FD_WRITEARRAY_SPEC, 51, 1},
    {"target_writearray8", FD_WRITEARRAY_SPEC, 52, 1},
    {"unlock_blocks_enabled", "bi:%lnum% | unlock:%num% ", 53, 1},
};

// Follows flashdriver_send_table row by row; the names at the right are only comments and nothing
// checks them. For example, position 43 must be the list of target_read in both tables.
const FlashFieldList flashdriver_send_fields[FLASHDRIVER_SEND_COUNT] = {
    list(sBi),                    // bank_clear
    list(sBlockEraseElapsed),     // block_erase_elapsed_s
    list(sBlockTouched),          // block_touched
    list(sF2BlockAddress),        // f2_block_address
    list(sF2BlockCount),          // f2_block_count
    list(sF2BlockOffset),         // f2_block_offset
    list(sBlockSize),             // f2_block_size
    list(sF2BlockValid),          // f2_block_valid
    list(sF2DeviceSize),          // f2_device_size
    list(sGetAgentStartAddr),     // get_agent_start_addr
    list(sGetArchInfo),           // get_arch_info
    list(sGetBaseAddress),        // get_base_address
    list(sGetBi),                 // get_bi
    list(sBlockBuffer),           // get_blank_map
    list(sGetBlockAlignment),     // get_block_alignment
    list(sBlockBuffer),           // get_block_buffer
    list(sGetBlockEraseTimeout),  // get_block_erase_timeout_s
    list(sGetChipBits),           // get_chip_bits
    list(sGetCpuString),          // get_cpu_string
    list(sGetDeviceBits),         // get_device_bits
    list(sGetPageBytes),          // get_page_bytes
    list(sGetTargetRamBytes),     // get_target_ram_bytes
    list(sGetTi),                 // get_ti
    list(sGetTimedBlock),         // get_timed_block
    list(sIsBankSetup),           // is_bank_setup
    list(sIsBigEndian),           // is_big_endian
    list(sIsShadowBank),          // is_shadow_bank
    list(sLogMessage),            // log_message
    list(sBi),                    // mark_bank_setup
    list(sPrintString),           // print_string
    list(sSetArchInfo),           // set_arch_info
    list(sSetBigEndian),          // set_big_endian
    list(sSetBlockBuffer),        // set_block_buffer
    list(sSetBlockEraseTimeout),  // set_block_erase_timeout_s
    list(sSetDevicePorts),        // set_device_ports
    list(sSetEbr),                // set_ebr
    list(sSetErasedVal),          // set_erased_val
    list(sSetStatusMessage),      // set_status_message
    list(sBiBlock),               // start_block_timer
    list(sSvcFlashVersion),       // svc_flash_version
    list(sTargetClearBp),         // target_clear_bp
    list(sTargetPadAddr32),       // target_pad_addr32
    list(sTargetPtrBits),         // target_ptr_bits
    list(sTargetRead),            // target_read
    list(sTargetReadarray8),      // target_readarray8
    list(sTargetRegread),         // target_regread
    list(sTargetRegwrite),        // target_regwrite
    list(sTargetRun),             // target_run
    list(sTargetSetBp),           // target_set_bp
    list(sTargetWrite),           // target_write
    list(sTargetWritearray16),    // target_writearray16
    list(sTargetWritearray32),    // target_writearray32
    list(sTargetWritearray8),     // target_writearray8
    list(sUnlockBlocksEnabled),   // unlock_blocks_enabled
};

// ---------------------------------------------------------------------------
// The engine

namespace {

// An unchecked cast: T has to be exactly the type the caller stored for the field's kind. For a
// text, the slot holds the address of a char pointer and not the characters themselves.
template <class T>
T& at(void* const* values, int32_t i) {
  return *static_cast<T*>(values[i]);
}

// Tells the kinds that travel as a named struct in braces from those that are a single item. A new
// record kind has to be added here and in both switches below; if it is missing here, the scalar
// switch in flashFieldsPack drops it silently through its default.
bool isRecord(K kind) {
  return kind == K::Addr || kind == K::Bytes || kind == K::Halves || kind == K::Words ||
         kind == K::Einfo || kind == K::Agent;
}

// Writes just the members. The name and the braces come from the caller, so calling this on its
// own would put bare members into the enclosing level. The cast in each case selects the
// record_pack overload.
void packRecord(K kind, void* value, STPMessage* msg) {
  switch (kind) {
    case K::Addr: record_pack(static_cast<gadr*>(value), msg); break;
    case K::Bytes: record_pack(static_cast<CountedU1Array*>(value), msg); break;
    case K::Halves: record_pack(static_cast<CountedU2Array*>(value), msg); break;
    case K::Words: record_pack(static_cast<CountedU4Array*>(value), msg); break;
    case K::Einfo: record_pack(static_cast<FlashDriverEinfo*>(value), msg); break;
    case K::Agent: record_pack(static_cast<TargetRunAgent*>(value), msg); break;
    default: break;
  }
}

// Expects the reader to stand inside the struct already. flashFieldsUnpack also calls it for a
// lacking struct, with the reader at the end of the body.
void unpackRecord(K kind, void* value, STPMessage* msg) {
  switch (kind) {
    case K::Addr: record_unpack(static_cast<gadr*>(value), msg); break;
    case K::Bytes: record_unpack(static_cast<CountedU1Array*>(value), msg); break;
    case K::Halves: record_unpack(static_cast<CountedU2Array*>(value), msg); break;
    case K::Words: record_unpack(static_cast<CountedU4Array*>(value), msg); break;
    case K::Einfo: record_unpack(static_cast<FlashDriverEinfo*>(value), msg); break;
    case K::Agent: record_unpack(static_cast<TargetRunAgent*>(value), msg); break;
    default: break;
  }
}

}  // namespace

// Sets one half of the values to empty without freeing anything: a text pointer is overwritten
// with null and arrays are initialised anew. Run on storage that still owns memory, it would leak,
// so release such values first. With keepAddresses, address slots keep what the caller put there
// while the other kinds are still cleared.
void flashFieldsReset(const FlashFieldList& list, void* const* values, bool output,
                      bool keepAddresses) {
  for (int32_t i = 0; i < list.count; ++i) {
    const FlashField& f = list.fields[i];
    // A null slot means that the caller doesn't supply or want this field. The other engine
    // functions skip it in the same way, so it is neither sent, read, logged nor freed.
    if (f.output != output || values[i] == nullptr) continue;
    switch (f.kind) {
      case K::Num: at<int32_t>(values, i) = 0; break;
      case K::Bool: at<bool>(values, i) = false; break;
      case K::Byte: at<uint8_t>(values, i) = 0; break;
      case K::Half: at<uint16_t>(values, i) = 0; break;
      case K::Long: at<uint64_t>(values, i) = 0; break;
      case K::Text: at<char*>(values, i) = nullptr; break;
      case K::Addr:
        if (!keepAddresses) record_init(&at<gadr>(values, i));
        break;
      case K::Bytes: record_init(&at<CountedU1Array>(values, i)); break;
      case K::Halves: record_init(&at<CountedU2Array>(values, i)); break;
      case K::Words: record_init(&at<CountedU4Array>(values, i)); break;
      case K::Einfo: record_init(&at<FlashDriverEinfo>(values, i)); break;
      case K::Agent: at<TargetRunAgent>(values, i) = TargetRunAgent(); break;
    }
  }
}

// Appends the chosen half in list order. The list and the order of the spec text therefore have to
// agree for the body to have the documented layout.
void flashFieldsPack(const FlashFieldList& list, void* const* values, bool output,
                     STPMessage* msg) {
  for (int32_t i = 0; i < list.count; ++i) {
    const FlashField& f = list.fields[i];
    if (f.output != output || values[i] == nullptr) continue;
    if (isRecord(f.kind)) {
      asciiBeginNamedStruct(msg, f.name);
      // The closing call must follow on every path, otherwise the fields after this one would end
      // up inside the struct.
      packRecord(f.kind, values[i], msg);
      asciiEndStruct(msg);
      continue;
    }
    switch (f.kind) {
      // Negative numbers go out as their unsigned 32-bit pattern: -1 is sent as 4294967295, and
      // the cast in flashFieldsUnpack turns it back into -1.
      case K::Num: asciiPutNamedU32(msg, f.name, static_cast<uint32_t>(at<int32_t>(values, i))); break;
      case K::Bool: asciiPutNamedU32(msg, f.name, at<bool>(values, i) ? 1 : 0); break;
      case K::Byte: asciiPutNamedU32(msg, f.name, at<uint8_t>(values, i)); break;
      case K::Half: asciiPutNamedU32(msg, f.name, at<uint16_t>(values, i)); break;
      case K::Long: asciiPutNamedU64(msg, f.name, at<uint64_t>(values, i)); break;
      case K::Text: asciiPutNamedString(msg, f.name, at<const char*>(values, i)); break;
      // Record kinds have been dealt with above and don't get here.
      default: break;
    }
  }
}

// Bit i of the mask stands for field i, and shifting 1u by 32 or more is undefined, so longer
// lists would need a wider mask.
static_assert(FLASHDRIVER_MAX_FIELDS <= 32, "one bit per field in the lacking mask");

// Reads one half and returns a mask of the fields the body lacked, 0 when none was missing. Bits
// count positions in the whole list, not within the half: for target_read, einfo is field 4 and
// val is field 5, so a reply without val gives 32 and one without both gives 48. Slots are
// overwritten without being freed, so they must not own memory on entry.
uint32_t flashFieldsUnpack(const FlashFieldList& list, void* const* values, bool output,
                           STPMessage* msg) {
  uint32_t lacking = 0;
  for (int32_t i = 0; i < list.count; ++i) {
    const FlashField& f = list.fields[i];
    if (f.output != output || values[i] == nullptr) continue;
    if (isRecord(f.kind)) {
      // Filled by the opening call and handed to the closing one below. Each struct needs its own
      // pair, because the next field is looked up in the same message.
      int32_t saved = 0;
      asciiGetNamedStruct(msg, &saved, f.name);
      // A struct the body lacks (or that is cut at its brace) leaves the
      // reader at the body's end.
      const char* inside = asciiCursor(msg);
      // Only noted, not treated as a reason to stop: the fields after it are still read, and the
      // caller decides from the mask what the gap means.
      if (inside == nullptr || *inside == '\0') lacking |= 1u << i;
      unpackRecord(f.kind, values[i], msg);
      asciiEndGetStruct(msg, saved);
      continue;
    }
    // Found first, then read at the cursor, so that an absent item is told
    // apart from a 0 or a null text.
    const bool found = asciiFindField(msg, f.name) != nullptr;
    if (!found) lacking |= 1u << i;
    // One 64-bit read serves every number kind, and the switch narrows it. An absent number is
    // stored as 0, with its mask bit as the only sign. Texts are left out because they are read by
    // asciiGetString from the same cursor position.
    const uint64_t number = found && f.kind != K::Text ? asciiGetU64(msg) : 0;
    switch (f.kind) {
      case K::Num: at<int32_t>(values, i) = static_cast<int32_t>(number); break;
      // Any nonzero value in the low 32 bits counts as true, so 2 is true; the upper half is
      // ignored.
      case K::Bool: at<bool>(values, i) = static_cast<uint32_t>(number) != 0; break;
      // Keeps the low eight bits, so 256 is stored as 0 without a report.
      case K::Byte: at<uint8_t>(values, i) = static_cast<uint8_t>(number); break;
      case K::Half: at<uint16_t>(values, i) = static_cast<uint16_t>(number); break;
      case K::Long: at<uint64_t>(values, i) = number; break;
      // The slot takes over the string; flashFieldsRelease hands it to gen_free_ptr later. Null
      // stands for an absent item here, which the mask bit confirms.
      case K::Text: at<char*>(values, i) = found ? asciiGetString(msg) : nullptr; break;
      default: break;
    }
  }
  return lacking;
}

// Writes the chosen half as name:value pairs for the log, numbers in hex. It changes none of the
// values and does nothing without a log.
void flashFieldsPrint(const FlashFieldList& list, void* const* values, bool output, STPLog* log) {
  if (log == nullptr) return;
  bool first = true;
  for (int32_t i = 0; i < list.count; ++i) {
    const FlashField& f = list.fields[i];
    if (f.output != output || values[i] == nullptr) continue;
    // first is cleared by a printed field and not by the loop index, so skipped fields at the
    // start of a list leave no stray comma. Printing the outputs of target_read skips four inputs
    // and starts directly with einfo.
    if (!first) log->append(", ");
    first = false;
    log->append(f.name);
    log->append(":");
    switch (f.kind) {
      // The cast shows a negative number as its 32-bit pattern, so -1 is logged as the hex digits
      // of 0xffffffff.
      case K::Num: log->appendHex(static_cast<uint32_t>(at<int32_t>(values, i)), false); break;
      case K::Bool: log->appendHex(at<bool>(values, i) ? 1 : 0, false); break;
      case K::Byte: log->appendHex(at<uint8_t>(values, i), false); break;
      case K::Half: log->appendHex(at<uint16_t>(values, i), false); break;
      // Needs the 64-bit call; handles such as bi and ti would lose their upper half in the 32-bit
      // one.
      case K::Long: log->appendHex64(at<uint64_t>(values, i), false); break;
      case K::Text: {
        const char* text = at<const char*>(values, i);
        // A null text must not reach %s, so it is shown as an empty pair of quotes. In the log it
        // looks the same as an empty text.
        log->printf("\"%s\"", text != nullptr ? text : "");
        break;
      }
      case K::Addr: record_print(&at<gadr>(values, i), log); break;
      case K::Bytes: record_print(&at<CountedU1Array>(values, i), log); break;
      case K::Halves: record_print(&at<CountedU2Array>(values, i), log); break;
      case K::Words: record_print(&at<CountedU4Array>(values, i), log); break;
      case K::Einfo: record_print(&at<FlashDriverEinfo>(values, i), log); break;
      case K::Agent: record_print(&at<TargetRunAgent>(values, i), log); break;
    }
  }
}

// Frees the memory behind one half of the values. Use it on slots filled by flashFieldsUnpack or
// otherwise owning their memory; a text or array that merely borrows the caller's buffer must not
// be passed, since the buffer would be freed under its owner.
void flashFieldsRelease(const FlashFieldList& list, void* const* values, bool output) {
  for (int32_t i = 0; i < list.count; ++i) {
    const FlashField& f = list.fields[i];
    if (f.output != output || values[i] == nullptr) continue;
    switch (f.kind) {
      case K::Text: gen_free_ptr(&at<char*>(values, i)); break;
      // Initialising after the free leaves an empty array in place of a dangling pointer, so the
      // slot can be printed, filled or released again. The other array kinds and the error record
      // follow the same order.
      case K::Bytes: record_free(&at<CountedU1Array>(values, i)); record_init(&at<CountedU1Array>(values, i)); break;
      case K::Halves: record_free(&at<CountedU2Array>(values, i)); record_init(&at<CountedU2Array>(values, i)); break;
      case K::Words: record_free(&at<CountedU4Array>(values, i)); record_init(&at<CountedU4Array>(values, i)); break;
      case K::Einfo: record_free(&at<FlashDriverEinfo>(values, i)); record_init(&at<FlashDriverEinfo>(values, i)); break;
      // Numbers, addresses and the agent record are not freed here and keep their values.
      default: break;
    }
  }
}
