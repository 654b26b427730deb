// A library for the loading tests; see shlib_fixture.h.
#include "shlib_fixture.h"

#include <string>
#include <vector>

#include "shared/module_export.h"

namespace {

struct Received {
  int32_t calls = 0;
  bool has_path = false;
  std::string path;
  std::vector<std::string> args;
  // A null entry is stored as an empty string in args, so only this flag tells the two apart.
  std::vector<bool> present;
  std::vector<const char*> pointers;
  ShlibFixtureRecord record{};
};

Received& received() {
  static Received state;
  return state;
}

}  // namespace

// For example, 20 gives 41.
LPC2K_EXPORT int32_t shlib_fixture_answer(int32_t x) { return x * 2 + 1; }

LPC2K_EXPORT void GSwitch_SORegistrationCallback(const char* path, int argc, char** argv) {
  Received& r = received();
  ++r.calls;
  r.has_path = path != nullptr;
  r.path = path != nullptr ? path : "";
  // A negative argc counts as 0. With a null argv the entries remain, all marked absent.
  r.args.assign(argc > 0 ? static_cast<size_t>(argc) : 0, std::string());
  r.present.assign(r.args.size(), false);
  for (size_t i = 0; argv != nullptr && i < r.args.size(); ++i) {
    if (argv[i] == nullptr) continue;
    r.args[i] = argv[i];
    r.present[i] = true;
  }
  // Built only after args is complete, since assigning a string may move its characters.
  r.pointers.clear();
  for (size_t i = 0; i < r.args.size(); ++i) r.pointers.push_back(r.present[i] ? r.args[i].c_str() : nullptr);
}

// The record points into the shared state, so its path and argv hold only until the next
// registration call; a caller needing them longer must copy.
LPC2K_EXPORT const ShlibFixtureRecord* shlib_fixture_record(void) {
  Received& r = received();
  r.record.calls = r.calls;
  r.record.path = r.has_path ? r.path.c_str() : nullptr;
  r.record.argc = static_cast<int32_t>(r.args.size());
  r.record.argv = r.pointers.data();
  return &r.record;
}
