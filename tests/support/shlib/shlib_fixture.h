// The small library the loading tests load: it uses nothing of the module but
// its export macro, and exports one plain C function, the switch-registration
// entry (which records every call it receives) and an accessor for that
// record.
#pragma once

#include <cstdint>

extern "C" {

// What GSwitch_SORegistrationCallback received, as copies.
struct ShlibFixtureRecord {
  int32_t calls;       // number of calls since the library was loaded
  const char* path;    // the last call's path (null when it passed none)
  int32_t argc;        // the last call's count
  const char* const* argv;  // copies of its argc entries (a null entry stays null)
};

typedef int32_t (*ShlibFixtureAnswerFn)(int32_t);
typedef const ShlibFixtureRecord* (*ShlibFixtureRecordFn)(void);

}  // extern "C"

// Export names.
inline constexpr const char* kShlibFixtureAnswer = "shlib_fixture_answer";
inline constexpr const char* kShlibFixtureRecord = "shlib_fixture_record";
