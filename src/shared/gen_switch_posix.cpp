// Switch section and export lookup on ELF systems.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "shared/gen_switch_os.h"
#include "shared/genout.h"

// The linker brackets the section "gswitch" with these two symbols. Hidden,
// so that each image finds its own records; weak, so that an image without
// the section finds none.
extern "C" {
extern char __start_gswitch[] __attribute__((weak, visibility("hidden")));
extern char __stop_gswitch[] __attribute__((weak, visibility("hidden")));
}

const void* gswitch_os_find_section(const char* name, bool end) {
  // Only the switch section has linker-made bounds.
  if (std::strcmp(name, "gswitch") != 0) return nullptr;
  if (__start_gswitch == nullptr || __stop_gswitch == nullptr) return nullptr;
  return end ? __stop_gswitch : __start_gswitch;
}

namespace {

bool copy_name(const char* name, char* buffer, size_t size) {
  const size_t length = std::strlen(name);
  if (length == 0 || length >= size) return false;
  std::memcpy(buffer, name, length + 1);
  return true;
}

}  // namespace

// The image that holds this function: the main program (when the library is
// linked into it) is named by /proc/self/exe, a loaded module by its link-map
// name made absolute.
bool gswitch_os_module_file_name(char* buffer, size_t size) {
  Dl_info info{};
  void* extra = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&gswitch_os_module_file_name), &info, &extra,
              RTLD_DL_LINKMAP) == 0) {
    gen_error("Unable to determine module filename.\n");
    return false;
  }
  const auto* map = static_cast<const link_map*>(extra);
  const char* name = map != nullptr ? map->l_name : nullptr;
  if (name == nullptr || name[0] == '\0') {
    const ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
    if (length <= 0) {
      gen_error("Unable to determine module filename.\n");
      return false;
    }
    buffer[length] = '\0';
    return true;
  }
  char resolved[PATH_MAX];
  if (name[0] != '/' && realpath(name, resolved) != nullptr) name = resolved;
  if (!copy_name(name, buffer, size)) {
    gen_error("Unable to determine module filename.\n");
    return false;
  }
  return true;
}

void* gswitch_os_find_export(void* handle, const char* name) { return dlsym(handle, name); }
