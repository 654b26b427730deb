// Feature switches: named on/off values compiled into the module as fixed
// 64-byte records in the section "gswitch", found there without any
// registration call. A switch starts at its compiled-in default; the
// environment ("TVK_GSW_" and the name), the ".gsw" file beside the module,
// the "-TVKX"/"-TVKZ"/"-TVKArgX"/"-TVKArgZ" arguments and run-time changes
// override it, in that order of precedence. Code reads a switch only through
// GSwitch_Get. Settings pass on to child processes (arguments and
// environment) and to loaded libraries; a host passes its own in through the
// export GSwitch_SORegistrationCallback.
//
// Everything a switch read touches before main (records, registry, flags) is
// constant-initialised, so a read from another unit's static initialiser is
// safe whatever the order of initialisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/module_export.h"

// The record, byte for byte as it lies in the section.
struct GSwitch {
  const char* name;
  uint8_t value;  // the compiled-in default until something overrides it
  uint8_t reserved0[7];
  GSwitch* real_switch_ptr;  // the owner of the value: this record or the first of its name
  uint8_t used;
  uint8_t registered;
  uint8_t used_before_init;
  uint8_t reserved1;
  int32_t source;  // GSwitchSource
  const char* file;
  int32_t line;
  uint8_t reserved2[20];
};
static_assert(sizeof(GSwitch) == 64, "switch records are 64 bytes back to back");
static_assert(offsetof(GSwitch, value) == 8);
static_assert(offsetof(GSwitch, real_switch_ptr) == 16);
static_assert(offsetof(GSwitch, used) == 24);
static_assert(offsetof(GSwitch, registered) == 25);
static_assert(offsetof(GSwitch, used_before_init) == 26);
static_assert(offsetof(GSwitch, source) == 28);
static_assert(offsetof(GSwitch, file) == 32);
static_assert(offsetof(GSwitch, line) == 40);

// Where a switch's value came from.
enum GSwitchSource : int32_t {
  GSWITCH_SOURCE_COMPILED_IN = 0,
  GSWITCH_SOURCE_ENVIRONMENT = 1,
  GSWITCH_SOURCE_GSW_FILE = 2,
  GSWITCH_SOURCE_COMMAND_LINE = 3,
  GSWITCH_SOURCE_COMMAND_LINE_ARG = 4,
  GSWITCH_SOURCE_RUNTIME = 5,
};

// One node of the child-argument list ("-TVKArgX"/"-TVKArgZ" and a name).
struct GSwitchArg {
  char* text;
  GSwitchArg* next;
};

// Places a record in the switch section. On ELF the linker keeps the records
// (used, retain) and brackets them with __start_gswitch/__stop_gswitch.
#if defined(_WIN32)
#define LPC2K_GSWITCH_SECTION __attribute__((section("gswitch"), used, aligned(8)))
#else
#define LPC2K_GSWITCH_SECTION __attribute__((section("gswitch"), used, retain, aligned(8)))
#endif

// Defines a compiled-in switch record named var whose switch name is the
// same text.
#define GSWITCH_DEFINE(var, default_value)                             \
  LPC2K_GSWITCH_SECTION constinit GSwitch var = {                      \
      .name = #var,                                                    \
      .value = (default_value) ? uint8_t{1} : uint8_t{0},              \
      .reserved0 = {},                                                 \
      .real_switch_ptr = nullptr,                                      \
      .used = 0,                                                       \
      .registered = 0,                                                 \
      .used_before_init = 0,                                           \
      .reserved1 = 0,                                                  \
      .source = 0,                                                     \
      .file = __FILE__,                                                \
      .line = __LINE__,                                                \
      .reserved2 = {}}

// The module's compiled-in switches, each defined in the unit that reads it
// (the sample in gen_switch.cpp; the service-router client's switch is
// declared with that client).
extern GSwitch FixOutOfOrderSTPTagFinding;
extern GSwitch RefTransportForDeliver;
extern GSwitch FixSocketActivityStarvation;
extern GSwitch FixNotifySocketActivityObjectSignal;
extern GSwitch ReportTVKLogStats;
extern GSwitch HostProcessorsEnvVariable;
extern GSwitch KestoLogArgsOnStartup;
extern GSwitch SampleGSwitch;

// Reading and changing.
bool GSwitch_Get(GSwitch* gsw);
void GSwitch_Set(GSwitch* gsw, bool value);
// 1 when set or passed on to children, 0 otherwise.
int GSwitch_SetByName(const char* name, bool value, bool accept_unknown);
// The owner record of the name, or null.
GSwitch* GSwitch_FindByName(const char* name);
// Adds the number of registered owners to *num_switches (the caller starts it
// at 0) and returns a new array (gen_calloc_hook) of them, also stored in
// *switches when that is not null.
GSwitch** GSwitch_List(int32_t* num_switches, GSwitch*** switches);
// Text of the owner's source: "Compiled In", "Environment Variable", ...
const char* GSwitch_SourceName(GSwitch* gsw);

// The one-time initialisation: registers the compiled-in records, reports the
// unknown switch-file entries and consumes the switch arguments (removing
// them from argv, whose slot after the last argument becomes null).
void GSwitch_Init(int32_t* argc, char** argv);
// Whether GSwitch_Init has completed.
bool GSwitch_IsInitialized();

// Child arguments: the first node of the list, or null.
GSwitchArg* GSwitch_GetChildArgs();
// Replaces *argv by a new vector: the first argument, copies of the child
// arguments, the remaining arguments and a null slot. The old array (not its
// strings) is released when release_old is set. Returns the number inserted.
int32_t GSwitch_InsertChildArgs(int32_t* argc, char*** argv, bool release_old);

// Passes this module's settings to a loaded library through its
// GSwitch_SORegistrationCallback export, when it has one.
void GSwitch_RegisterSharedLibrary(const char* path, void* handle);

// The entry through which a host passes its settings; runs once per process.
// A null argv counts as no arguments; the vector ends at its first null entry.
LPC2K_EXPORT void GSwitch_SORegistrationCallback(const char* path, int argc, char** argv);
