/*
 * Keeps a registry of on/off switches, each a static GSwitch record whose compiled-in value can be
 * overridden. Registering a record enters it in a hash table and applies the environment and then
 * the .gsw file; GSwitch_Init registers the section's records, applies the command line and closes
 * registration. Records of one name share an owner through real_switch_ptr, and reads and writes
 * go to that owner. Switches from the command line or set by name are also kept as child arguments
 * and environment variables, which carry them to shared libraries and child processes.
 */
#include "shared/gen_switch.h"

#include <climits>
#include <cstring>

#include "shared/gen_path.h"
#include "shared/gen_readfile.h"
#include "shared/gen_switch_internal.h"
#include "shared/gen_switch_os.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

// Each compiled-in switch is defined in the unit that owns it, so its record
// names that file; the section gathers them all.
GSWITCH_DEFINE(SampleGSwitch, 0);

namespace {

// An entry of the switch file not yet matched to a switch.
struct PendingGsw {
  // Owned by the entry and freed with it.
  char* name;
  uint8_t value;
  PendingGsw* next;
};

// Every record registered so far with its compiled-in value, so that the test
// reset can give each one its load-time state back.
struct RegisteredRecord {
  // The record itself is static storage of another unit; only the node is freed.
  GSwitch* gsw;
  uint8_t compiled_value;
  RegisteredRecord* next;
};

constexpr size_t kModuleFileCapacity = 4096;
constexpr const char kUnknownModuleFile[] = "UNABLE_TO_LOAD_MODULE_FILENAME";

// All state is constant-initialised: a read from a static initialiser of
// another unit finds it ready.
constinit GSwitchDb registry{};
// Set before the section is walked, so the walk happens once.
constinit bool compiled_in_registered = false;
constinit bool gsw_file_read = false;
// Once true, registering a new record is an error and GSwitch_SetByName becomes usable.
constinit bool initialized = false;
constinit bool export_used = false;
// Kept in file order; what is left after the compiled-in switches are registered is unknown to the
// program.
constinit PendingGsw* pending_gsw_list = nullptr;
constinit GSwitchArg* child_args = nullptr;
// Last node of child_args, kept so that appending needs no walk; null exactly when the list is
// empty.
constinit GSwitchArg* child_args_tail = nullptr;
constinit RegisteredRecord* registered_records = nullptr;
constinit char module_file_name[kModuleFileCapacity] = {};
constinit bool module_file_known = false;
// When set, it takes the place of the cached module name.
constinit char* module_file_override = nullptr;

bool gsw_isspace(char c) { return gen_isspace(static_cast<unsigned char>(c)) != 0; }

// Printable and not blank: the characters a switch name is made of.
bool gsw_isname(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F;
}

// The assertion texts of this unit spell null as "((void *)0)" and name the
// record "gsw"; they are fixed output, kept as they stand.
GSwitch* owner_of(GSwitch* gsw) {
  GSwitch* owner = gsw->real_switch_ptr;
  gen_assert(owner != nullptr, "gsw->real_switch_ptr != ((void *)0)", "gen_switch", __LINE__, 0);
  // Falls back to the record itself, so callers get a usable pointer even if the assertion
  // returns.
  return owner != nullptr ? owner : gsw;
}

// The source changes only when the value does.
void set_value(GSwitch* owner, uint8_t value, int32_t source) {
  // A switch turned on by the environment and again by the .gsw file therefore still reports the
  // environment as its source.
  if (owner->value != value) {
    owner->value = value;
    owner->source = source;
  }
}

char* env_name_of(const char* name) { return gen_strcat2("TVK_GSW_", name); }

// Has to run before any override is applied, because it takes the current value as the compiled-in
// one.
void remember_registration(GSwitch* gsw) {
  auto* node = static_cast<RegisteredRecord*>(gen_calloc_hook(1, sizeof(RegisteredRecord)));
  node->gsw = gsw;
  node->compiled_value = gsw->value;
  node->next = registered_records;
  registered_records = node;
}

// Applies the switch file's entries for this owner, in file order, so that
// the last line wins; matched entries leave the pending list.
void apply_pending(GSwitch* owner) {
  // link points at the pointer that leads to the current entry, so the head and the inner entries
  // are unlinked the same way. It stays put after a removal, as it already leads to the next
  // entry.
  PendingGsw** link = &pending_gsw_list;
  while (*link != nullptr) {
    PendingGsw* entry = *link;
    gen_assert(entry->name != nullptr, "entry->name != ((void *)0)", "gen_switch", __LINE__, 0);
    if (gen_strequal(entry->name, owner->name)) {
      set_value(owner, entry->value, GSWITCH_SOURCE_GSW_FILE);
      *link = entry->next;
      gen_free_hook(entry->name);
      gen_free_hook(entry);
    } else {
      link = &entry->next;
    }
  }
}

// Takes over name. The entry goes to the end of the list because apply_pending relies on file
// order.
void append_pending(char* name, uint8_t value) {
  auto* entry = static_cast<PendingGsw*>(gen_calloc_hook(1, sizeof(PendingGsw)));
  entry->name = name;
  entry->value = value;
  PendingGsw** link = &pending_gsw_list;
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
}

// Reads the decimal value of a switch-file line as the runtime's "%d"
// scanning would (leading white space, an optional sign, digits), but with
// the result saturated at the int range instead of undefined. Returns false
// when no digit follows; *fits says whether the number fits an int.
bool scan_int(const char* p, int* out, bool* fits) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  // Accumulate towards the limit of the sign's side.
  const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
  // The value never exceeds the limit before a digit is added, so the 64-bit product cannot
  // overflow. For 9999999999 the tenth digit passes 2147483647; the value is held there and
  // further digits are only skipped.
  int64_t value = 0;
  *fits = true;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (*fits) {
      value = value * 10 + (*p - '0');
      if (value > limit) {
        *fits = false;
        value = limit;
      }
    }
  }
  *out = static_cast<int>(negative ? -value : value);
  return true;
}

// One line of the switch file: appended to the pending list when valid, else
// a warning and nothing.
void parse_gsw_line(char* line, int32_t line_number) {
  const char* p = line;
  while (gsw_isspace(*p)) ++p;
  if (*p == '\0' || *p == '#') return;
  const char* name_start = p;
  while (gsw_isname(*p)) ++p;
  // A blank must follow the name. In "FOO=1" the equals sign and the digit are name characters
  // too, so no value is left and the line is refused.
  if (!gsw_isspace(*p)) {
    gen_warning("Invalid switch format on line %d: %s\n", line_number, line);
    return;
  }
  char* name = gen_strndup(name_start, p - name_start);
  while (gsw_isspace(*p)) ++p;
  int value = 0;
  bool fits = true;
  if (!scan_int(p, &value, &fits)) {
    gen_warning("Invalid switch value format on line %d for switch %s\n", line_number, name);
    gen_free_hook(name);
    return;
  }
  // For a number that did not fit, the warning prints the saturated value.
  if (!fits || (value != 0 && value != 1)) {
    gen_warning("Invalid switch value %d on line %d for switch %s\n", value, line_number, name);
    gen_free_hook(name);
    return;
  }
  while (*p >= '0' && *p <= '9') ++p;
  while (gsw_isspace(*p)) ++p;
  // scan_int advanced its own copy of the pointer, so the digits were skipped again above to reach
  // the rest of the line.
  if (*p != '\0') {
    gen_warning("Trailing garbage after switch on line %d for switch %s\n", line_number, name);
    gen_free_hook(name);
    return;
  }
  append_pending(name, static_cast<uint8_t>(value));
}

// The rest of the argument after text is the switch name: "-TVKXFOO" turns FOO on. The Arg forms
// are what GSwitch_AddChildArg writes, and they pass unknown names without a warning.
struct SwitchPrefix {
  const char* text;
  uint8_t value;
  int32_t source;
  bool warn_unknown;
};

// Tested in this order, by prefix.
constexpr SwitchPrefix kSwitchPrefixes[] = {
    {"-TVKX", 1, GSWITCH_SOURCE_COMMAND_LINE, true},
    {"-TVKZ", 0, GSWITCH_SOURCE_COMMAND_LINE, true},
    {"-TVKArgX", 1, GSWITCH_SOURCE_COMMAND_LINE_ARG, false},
    {"-TVKArgZ", 0, GSWITCH_SOURCE_COMMAND_LINE_ARG, false},
};

const SwitchPrefix* switch_prefix_of(const char* arg) {
  for (const SwitchPrefix& prefix : kSwitchPrefixes) {
    if (std::strncmp(arg, prefix.text, std::strlen(prefix.text)) == 0) return &prefix;
  }
  return nullptr;
}

// Indexed by the source number, so the order must follow the GSWITCH_SOURCE values.
const char* const kSourceNames[] = {"Compiled In",  "Environment Variable", "GSW File",
                                    "Command Line", "Command Line Arg",     "Runtime"};

}  // namespace

// Folds ASCII capitals to small letters and wraps modulo 2^64. "Ab" and "aB" both give 97 * 37 +
// 98 = 3687.
uint64_t GSwitch_Hash(const char* name) {
  uint64_t hash = 0;
  if (name == nullptr) return hash;
  for (const char* p = name; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    hash = hash * 37u + c;
  }
  return hash;
}

GSwitch* GSwitch_DbFind(GSwitchDb* db, const char* name) {
  gen_assert(db != nullptr, "db != ((void *)0)", "gen_switch", __LINE__, 0);
  gen_assert(name != nullptr, "name != ((void *)0)", "gen_switch", __LINE__, 0);
  if (db == nullptr || name == nullptr) return nullptr;
  const uint64_t key = GSwitch_Hash(name);
  for (GSwitchEntry* entry = db->buckets[key % GSWITCH_DB_BUCKETS]; entry != nullptr;
       entry = entry->next) {
    // The key is compared first as a cheap filter; the name comparison decides, since different
    // names can share a hash.
    if (entry->key == key && gen_strequal(entry->gsw->name, name)) return entry->gsw;
  }
  return nullptr;
}

// Expects a name that is not yet present, so callers look it up with GSwitch_DbFind first. The
// table owns its entries but not the records they point to.
void GSwitch_DbInsert(GSwitchDb* db, GSwitch* gsw) {
  gen_assert(db != nullptr, "db != ((void *)0)", "gen_switch", __LINE__, 0);
  gen_assert(gsw != nullptr, "gsw != ((void *)0)", "gen_switch", __LINE__, 0);
  if (db == nullptr || gsw == nullptr) return;
  const uint64_t hash_val = GSwitch_Hash(gsw->name);
  GSwitchEntry** link = &db->buckets[hash_val % GSWITCH_DB_BUCKETS];
  for (; *link != nullptr; link = &(*link)->next) {
    GSwitchEntry* entry = *link;
    // The walk to the end of the chain doubles as a check that neither the hash nor the name is
    // there already.
    gen_assert(hash_val != entry->key && !gen_strequal(gsw->name, entry->gsw->name),
               "hash_val != entry->key && !gen_strequal(gsw->name, entry->gsw->name)", __FILE__,
               __LINE__, 0);
  }
  auto* entry = static_cast<GSwitchEntry*>(gen_calloc_hook(1, sizeof(GSwitchEntry)));
  entry->key = hash_val;
  entry->gsw = gsw;
  *link = entry;
}

// Compares paths without regard to ASCII case or slash direction, so "Src\A.cpp" equals
// "src/a.cpp". Null counts as an empty path.
int GSwitch_SameFile(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca == '\\') ca = '/';
    if (cb == '\\') cb = '/';
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + ('a' - 'A'));
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + ('a' - 'A'));
    if (ca != cb) return 0;
    if (ca == '\0') return 1;
  }
}

void GSwitch_Register(GSwitch* gsw) {
  gen_assert(gsw != nullptr, "gsw != ((void *)0)", "gen_switch", __LINE__, 0);
  if (gsw == nullptr) return;
  gen_assert(gsw->name != nullptr, "gsw->name != ((void *)0)", "gen_switch", __LINE__, 0);
  // A repeated call ends here, before the initialisation check, so GSwitch_Get and GSwitch_Set can
  // call this on every use.
  if (gsw->name == nullptr || gsw->registered) return;
  if (initialized) {
    gen_error_exit(1, "Switch %s being registered after initialization is complete.\n", gsw->name);
    return;
  }
  gsw->registered = 1;
  // Done before the owner lookup, so that duplicates are reset as well as owners.
  remember_registration(gsw);

  GSwitch* owner = GSwitch_DbFind(&registry, gsw->name);
  if (owner != nullptr) {
    // Whatever the verdict, the record reads through the owner, so that a
    // replaced exit hook that returns leaves no record without an owner.
    gsw->real_switch_ptr = owner;
    // The same file and line mean the same definition seen again, which is accepted silently.
    if (GSwitch_SameFile(gsw->file, owner->file)) {
      if (gsw->line != owner->line) {
        gen_error_exit(1,
                       "Error: GSwitch %s is defined on multiple lines of the same file: "
                       "%s#(%d,%d)\n",
                       gsw->name, owner->file, gsw->line, owner->line);
      }
    } else {
      gen_error_exit(1, "Error: GSwitch %s is defined in multiple files (%s, %s)\n", gsw->name,
                     gsw->file, owner->file);
    }
    // A duplicate stops here: the overrides were already applied to the owner.
    return;
  }

  GSwitch_DbInsert(&registry, gsw);
  gsw->real_switch_ptr = gsw;

  char* env_name = env_name_of(gsw->name);
  const char* env = gen_getenv(env_name, nullptr);
  gen_free_hook(env_name);
  // Only the exact texts "0" and "1" count; any other setting is ignored without a warning.
  if (env != nullptr && (std::strcmp(env, "0") == 0 || std::strcmp(env, "1") == 0)) {
    set_value(gsw, static_cast<uint8_t>(env[0] - '0'), GSWITCH_SOURCE_ENVIRONMENT);
  }

  // The file comes after the environment, so it wins when both name the switch. The command line
  // is applied later still, in GSwitch_Init.
  if (!gsw_file_read) GSwitch_ReadGswFile();
  apply_pending(gsw);
}

void GSwitch_RegisterCompiledIn() {
  if (compiled_in_registered) return;
  compiled_in_registered = true;
  const auto* start = static_cast<const unsigned char*>(GSwitch_FindSection("gswitch", false));
  const auto* end = static_cast<const unsigned char*>(GSwitch_FindSection("gswitch", true));
  if (start == nullptr || end == nullptr) return;
  // The records lie back to back as an array, and a remainder shorter than one record is not read.
  for (const unsigned char* p = start; p + sizeof(GSwitch) <= end; p += sizeof(GSwitch)) {
    auto* gsw = reinterpret_cast<GSwitch*>(const_cast<unsigned char*>(p));
    // Padding a linker may leave between contributions reads as a record
    // without a name.
    if (gsw->name == nullptr) continue;
    GSwitch_Register(gsw);
  }
}

void GSwitch_ReadGswFile() {
  if (gsw_file_read) return;
  // Set before the attempt, so a missing file is not looked for again at each registration.
  gsw_file_read = true;
  char* path = gen_replace_extension(GSwitch_GetModuleFileName(), ".gsw");
  FILE* stream = path != nullptr ? V_fopen(path, "rt") : nullptr;
  gen_free_hook(path);
  if (stream == nullptr) return;
  char* buffer = nullptr;
  int32_t size = 0;
  int32_t line_number = 0;
  while (char* line = gen_read_line(stream, &buffer, &size)) {
    ++line_number;
    parse_gsw_line(line, line_number);
  }
  // The one buffer serves all the lines, so it is released once, after the loop.
  gen_free_hook(buffer);
  gen_fclose(stream);
}

// The result belongs to this unit and must not be freed by the caller.
const char* GSwitch_GetModuleFileName() {
  if (module_file_override != nullptr) return module_file_override;
  if (!module_file_known) {
    // Set before the lookup, so a failure is remembered too and the placeholder text is kept.
    module_file_known = true;
    if (!gswitch_os_module_file_name(module_file_name, kModuleFileCapacity)) {
      std::memcpy(module_file_name, kUnknownModuleFile, sizeof kUnknownModuleFile);
    }
  }
  return module_file_name;
}

const void* GSwitch_FindSection(const char* name, bool end) {
  if (name == nullptr) return nullptr;
  return gswitch_os_find_section(name, end);
}

// Walks the headers of an image as it is mapped in memory, since the result is built from virtual
// addresses and not file offsets. Returns the section's first byte, or with end set the byte just
// past its virtual size; null when the headers or the name do not match.
const void* GSwitch_FindPeSection(const void* image_base, const char* name, bool end) {
  if (image_base == nullptr || name == nullptr) return nullptr;
  const size_t name_length = std::strlen(name);
  if (name_length > 8) return nullptr;
  const auto* base = static_cast<const unsigned char*>(image_base);
  // Reading byte by byte gives little-endian values without any need for alignment.
  auto read16 = [](const unsigned char* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); };
  auto read32 = [](const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  if (base[0] != 'M' || base[1] != 'Z') return nullptr;
  const unsigned char* pe = base + read32(base + 0x3C);
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return nullptr;
  const unsigned char* file_header = pe + 4;
  const uint32_t section_count = read16(file_header + 2);
  const uint32_t optional_size = read16(file_header + 16);
  // The section table follows the optional header, whose size differs between 32-bit and 64-bit
  // images and is therefore read from the file header.
  const unsigned char* section = file_header + 20 + optional_size;
  for (uint32_t i = 0; i < section_count; ++i, section += 40) {
    if (std::memcmp(section, name, name_length) != 0) continue;
    // A section name shorter than eight bytes is padded with zeros. Without this test "gswitch"
    // would also match a longer name that begins with it.
    if (name_length < 8 && section[name_length] != '\0') continue;
    const uint32_t virtual_size = read32(section + 8);
    const uint32_t virtual_address = read32(section + 12);
    return base + virtual_address + (end ? virtual_size : 0);
  }
  return nullptr;
}

// For FOO and false this appends "-TVKArgZFOO" and sets TVK_GSW_FOO to 0. Repeated names are
// appended again, so a receiver that reads in order ends with the latest value.
void GSwitch_AddChildArg(const char* name, bool value) {
  auto* node = static_cast<GSwitchArg*>(gen_calloc_hook(1, sizeof(GSwitchArg)));
  node->text = gen_strcat3("-TVKArg", value ? "X" : "Z", name);
  if (child_args_tail != nullptr) {
    child_args_tail->next = node;
  } else {
    child_args = node;
  }
  child_args_tail = node;
  char* env_name = env_name_of(name);
  gen_setenv(env_name, value ? "1" : "0");
  gen_free_hook(env_name);
}

// Each path that cannot give a value returns true. Before initialisation a read registers the
// record on demand, so static initialisers may call this.
bool GSwitch_Get(GSwitch* gsw) {
  gen_assert(gsw != nullptr, "gsw != ((void *)0)", "gen_switch", __LINE__, 0);
  if (gsw == nullptr) return true;
  if (!compiled_in_registered) GSwitch_RegisterCompiledIn();
  if (!initialized) {
    GSwitch_Register(gsw);
    if (!gsw->registered) return true;
    // Remembered on the owner so that a later GSwitch_Set can warn that an earlier reader may have
    // seen another value.
    owner_of(gsw)->used_before_init = 1;
  } else if (!gsw->registered) {
    gen_error("Unregistered switch %s is being used after switch initialization is complete.\n",
              gsw->name);
    return true;
  }
  GSwitch* owner = owner_of(gsw);
  owner->used = 1;
  return owner->value != 0;
}

// The warnings do not block the change. Unlike GSwitch_SetByName, this leaves the child arguments
// alone.
void GSwitch_Set(GSwitch* gsw, bool value) {
  gen_assert(gsw != nullptr, "gsw != ((void *)0)", "gen_switch", __LINE__, 0);
  if (gsw == nullptr) return;
  if (!compiled_in_registered) GSwitch_RegisterCompiledIn();
  if (!initialized) {
    GSwitch_Register(gsw);
    if (!gsw->registered) return;
  } else if (!gsw->registered) {
    gen_error(
        "Unregistered switch %s is being modified after switch initialization is complete.\n",
        gsw->name);
    return;
  }
  GSwitch* owner = owner_of(gsw);
  if (owner->used_before_init) {
    gen_warning("Attempting to modify switch %s that was used before being initialized.\n",
                owner->name);
  }
  if (owner->used) gen_warning("Changing switch %s which has been used in the past.\n", owner->name);
  set_value(owner, value ? 1 : 0, GSWITCH_SOURCE_RUNTIME);
}

int GSwitch_SetByName(const char* name, bool value, bool accept_unknown) {
  if (!initialized) {
    gen_error("Attempted to modify switch by name before initialization is done.\n");
    return 0;
  }
  if (name == nullptr || name[0] == '\0') return 0;
  GSwitch* owner = GSwitch_DbFind(&registry, name);
  if (owner != nullptr) {
    // Setting the value it already has gives no warning, even after the switch was used.
    if (owner->value != (value ? 1 : 0)) {
      if (owner->used) {
        gen_warning("Changing switch %s which has been used in the past.\n", owner->name);
      }
      set_value(owner, value ? 1 : 0, GSWITCH_SOURCE_RUNTIME);
    }
  } else if (!accept_unknown) {
    gen_warning("Unknown switch name %s, ignoring.\n", name);
    return 0;
  }
  // Reached for an unchanged value too, and for an unknown name when accept_unknown is set, so
  // children are told in both cases.
  GSwitch_AddChildArg(name, value);
  return 1;
}

GSwitch* GSwitch_FindByName(const char* name) {
  if (name == nullptr) return nullptr;
  return GSwitch_DbFind(&registry, name);
}

// Counts the owners, then fills a new array that the caller must free; the records in it stay with
// their units. The count is added to the incoming *num_switches, so the closing assertion holds
// only if that was 0.
GSwitch** GSwitch_List(int32_t* num_switches, GSwitch*** switches) {
  gen_assert(num_switches != nullptr, "num_switches != ((void *)0)", "gen_switch", __LINE__, 0);
  if (num_switches == nullptr) return nullptr;
  int32_t owners = 0;
  for (GSwitchEntry* head : registry.buckets) {
    for (GSwitchEntry* entry = head; entry != nullptr; entry = entry->next) ++owners;
  }
  *num_switches += owners;
  // At least one slot is allocated, so an empty registry still yields an array.
  const uint64_t slots = *num_switches > 0 ? static_cast<uint64_t>(*num_switches) : 1;
  auto** list = static_cast<GSwitch**>(gen_calloc_hook(slots, sizeof(GSwitch*)));
  int32_t found = 0;
  for (GSwitchEntry* head : registry.buckets) {
    for (GSwitchEntry* entry = head; entry != nullptr; entry = entry->next) {
      gen_assert(found < *num_switches, "found < *num_switches", "gen_switch", __LINE__, 0);
      if (found >= *num_switches) break;
      list[found++] = entry->gsw;
    }
  }
  gen_assert(found == *num_switches, "found == *num_switches", "gen_switch", __LINE__, 0);
  if (switches != nullptr) *switches = list;
  return list;
}

const char* GSwitch_SourceName(GSwitch* gsw) {
  if (gsw == nullptr) return "Unknown";
  // Duplicates hold no source of their own worth showing, so the owner's is reported.
  const GSwitch* owner = gsw->real_switch_ptr != nullptr ? gsw->real_switch_ptr : gsw;
  if (owner->source < 0 || owner->source > GSWITCH_SOURCE_RUNTIME) return "Unknown";
  return kSourceNames[owner->source];
}

void GSwitch_Init(int32_t* argc, char** argv) {
  if (initialized) return;
  // Must come before the loop below: each registration claims its file entries, and only then are
  // the remaining ones truly unknown.
  GSwitch_RegisterCompiledIn();

  while (pending_gsw_list != nullptr) {
    PendingGsw* entry = pending_gsw_list;
    pending_gsw_list = entry->next;
    gen_warning("Unknown switch specified in .gsw file: %s\n", entry->name);
    gen_free_hook(entry->name);
    gen_free_hook(entry);
  }

  if (argc != nullptr && argv != nullptr) {
    int32_t index = 0;
    while (index < *argc) {
      const char* arg = argv[index];
      // Scanning ends at "--", so what follows is left in place even if it looks like a switch.
      if (arg == nullptr || std::strcmp(arg, "--") == 0) break;
      const SwitchPrefix* prefix = switch_prefix_of(arg);
      if (prefix == nullptr) {
        ++index;
        continue;
      }
      const char* name = arg + std::strlen(prefix->text);
      if (name[0] == '\0') {
        gen_warning("No TVK XSwitch name specified, ignoring argument.\n");
      } else {
        GSwitch* owner = GSwitch_DbFind(&registry, name);
        if (owner != nullptr) set_value(owner, prefix->value, prefix->source);
        // Names unknown here are passed on as well, because a child or library may define them.
        GSwitch_AddChildArg(name, prefix->value != 0);
        if (owner == nullptr && prefix->warn_unknown) {
          gen_warning("No TVK switch found for %s, ignoring\n", name);
        }
      }
      // Closes the gap without advancing index, as the next argument now stands there. {"cc",
      // "-TVKXFOO", "a.c"} becomes {"cc", "a.c", null} with *argc 2. The removed string is not
      // freed; it stays with the caller.
      for (int32_t i = index; i + 1 < *argc; ++i) argv[i] = argv[i + 1];
      --*argc;
      argv[*argc] = nullptr;
    }
  }
  // Set last, because the registrations above would fail once it is true.
  initialized = true;
}

bool GSwitch_IsInitialized() { return initialized; }

GSwitchArg* GSwitch_GetChildArgs() { return child_args; }

// Builds a new vector with the child arguments right after the program name and returns how many
// were added. With two of them, {"cc", "a.c"} becomes {"cc", first, second, "a.c", null} and *argc
// goes from 2 to 4.
int32_t GSwitch_InsertChildArgs(int32_t* argc, char*** argv, bool release_old) {
  gen_assert(argc != nullptr, "argc != ((void *)0)", "gen_switch", __LINE__, 0);
  gen_assert(argv != nullptr, "argv != ((void *)0)", "gen_switch", __LINE__, 0);
  if (argc == nullptr || argv == nullptr) return 0;
  gen_assert(*argv != nullptr, "*argv != ((void *)0)", "gen_switch", __LINE__, 0);
  gen_assert(*argc >= 1, "*argc >= 1", "gen_switch", __LINE__, 0);
  if (*argv == nullptr || *argc < 1) return 0;
  gen_assert((*argv)[0] != nullptr, "*argv[0] != ((void *)0)", "gen_switch", __LINE__, 0);
  if ((*argv)[0] == nullptr) return 0;

  int32_t inserted = 0;
  for (GSwitchArg* node = child_args; node != nullptr; node = node->next) ++inserted;
  char** old = *argv;
  const int32_t old_count = *argc;
  auto** vector = static_cast<char**>(
      gen_calloc_hook(static_cast<uint64_t>(old_count) + inserted + 1, sizeof(char*)));
  int32_t out = 0;
  vector[out++] = old[0];
  for (GSwitchArg* node = child_args; node != nullptr; node = node->next) {
    // These are fresh copies, while the old strings are moved over as pointers and keep their
    // owner.
    vector[out++] = gen_strdup(node->text);
  }
  for (int32_t i = 1; i < old_count; ++i) vector[out++] = old[i];
  vector[out] = nullptr;
  // Frees only the old array, not its strings, so it must have come from the same allocator.
  if (release_old) gen_free_hook(old);
  *argv = vector;
  *argc = out;
  return inserted;
}

void GSwitch_RegisterSharedLibrary(const char* path, void* handle) {
  if (handle == nullptr) {
    gen_error("GSwitch_RegisterSharedLibrary:No shared object handle passed in.\n");
    return;
  }
  using Callback = void (*)(const char*, int, char**);
  auto callback = reinterpret_cast<Callback>(
      gswitch_os_find_export(handle, "GSwitch_SORegistrationCallback"));
  // A library without the export takes no switches, which is not an error.
  if (callback == nullptr) return;
  int32_t argc = 1;
  auto** argv = static_cast<char**>(gen_calloc_hook(2, sizeof(char*)));
  // Copied so that each string in the vector is owned here and the loop after the callback can
  // free them all alike.
  argv[0] = gen_strdup(GSwitch_GetModuleFileName());
  GSwitch_InsertChildArgs(&argc, &argv, true);
  callback(path, argc, argv);
  for (int32_t i = 0; i < argc; ++i) gen_free_hook(argv[i]);
  gen_free_hook(argv);
}

LPC2K_EXPORT void GSwitch_SORegistrationCallback(const char* path, int argc, char** argv) {
  // Only the first call has an effect; later ones return before touching the arguments.
  if (export_used) return;
  export_used = true;
  // A null vector is no arguments; otherwise the vector ends at its first
  // null entry even when argc claims more.
  int32_t count = 1;
  if (argv != nullptr) {
    while (count < argc && argv[count] != nullptr) ++count;
  }
  auto** vector = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count) + 1, sizeof(char*)));
  // The initialisation removes the switch arguments from the vector, so the
  // copies are released from a list of their own.
  auto** copies = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count), sizeof(char*)));
  // The path takes the place of argv[0], which is never read.
  copies[0] = vector[0] = gen_strdup(path != nullptr ? path : "");
  for (int32_t i = 1; i < count; ++i) copies[i] = vector[i] = gen_strdup(argv[i]);
  int32_t vector_count = count;
  try {
    GSwitch_Init(&vector_count, vector);
  } catch (...) {
    // Nothing unwinds into the host.
  }
  for (int32_t i = 0; i < count; ++i) gen_free_hook(copies[i]);
  gen_free_hook(copies);
  gen_free_hook(vector);
}

// Has to be called before the first registration to affect which .gsw file is read, as that file
// is read once.
void GSwitch_SetModuleFileNameForTests(const char* path) {
  gen_free_hook(module_file_override);
  module_file_override = gen_strdup(path);
}

// Returns the unit to its state before any registration, ready for another GSwitch_Init. The
// module name override and the environment variables set by GSwitch_AddChildArg remain.
void GSwitch_ResetForTests() {
  for (GSwitchEntry*& head : registry.buckets) {
    while (head != nullptr) {
      GSwitchEntry* entry = head;
      head = entry->next;
      gen_free_hook(entry);
    }
  }
  while (registered_records != nullptr) {
    RegisteredRecord* node = registered_records;
    registered_records = node->next;
    GSwitch* gsw = node->gsw;
    // Restores the saved value directly, since set_value would also record a source.
    gsw->value = node->compiled_value;
    gsw->real_switch_ptr = nullptr;
    gsw->used = 0;
    gsw->registered = 0;
    gsw->used_before_init = 0;
    gsw->source = GSWITCH_SOURCE_COMPILED_IN;
    gen_free_hook(node);
  }
  while (pending_gsw_list != nullptr) {
    PendingGsw* entry = pending_gsw_list;
    pending_gsw_list = entry->next;
    gen_free_hook(entry->name);
    gen_free_hook(entry);
  }
  while (child_args != nullptr) {
    GSwitchArg* node = child_args;
    child_args = node->next;
    gen_free_hook(node->text);
    gen_free_hook(node);
  }
  // Must be cleared with the list, or the next GSwitch_AddChildArg would write through a freed
  // node.
  child_args_tail = nullptr;
  compiled_in_registered = false;
  gsw_file_read = false;
  initialized = false;
  export_used = false;
  module_file_known = false;
}
