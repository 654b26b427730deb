// Root-path lists (see gen_rootlist.h).
#include "shared/gen_rootlist.h"

#include <cstring>

#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

namespace {

// Entries one parse takes at most; the arrays keep a few slots beyond that.
constexpr int32_t kMaxEntries = 128;
constexpr int32_t kGrowth = kMaxEntries + 10;

struct RootList {
  char** names;    // null-terminated once allocated
  char** aliases;  // parallel to names; null where there is no alias
  int32_t count;
  int32_t capacity;
  int32_t literal;  // the last parse stored entries unchanged
  bool follow_viewpath;
};

constinit RootList g_roots{nullptr, nullptr, 0, 0, 0, false};

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

void ensure_room() {
  // Room for a whole parse and the terminating null entries.
  if (g_roots.capacity - g_roots.count > kMaxEntries) return;
  const int32_t capacity = g_roots.count + kGrowth;
  g_roots.names = static_cast<char**>(
      gen_realloc_array(g_roots.names, static_cast<uint64_t>(capacity), sizeof(char*)));
  g_roots.aliases = static_cast<char**>(
      gen_realloc_array(g_roots.aliases, static_cast<uint64_t>(capacity), sizeof(char*)));
  for (int32_t i = g_roots.capacity; i < capacity; ++i) {
    g_roots.names[i] = nullptr;
    g_roots.aliases[i] = nullptr;
  }
  g_roots.capacity = capacity;
}

// Removes trailing separators while a character remains before them; the
// one after a drive letter stays, so that "C:\" keeps naming the root rather
// than the drive's current directory.
void strip_trailing_separators(char* entry) {
  size_t length = std::strlen(entry);
  while (length > 1 && is_separator(entry[length - 1])) {
    if (length == 3 && entry[1] == ':' && is_ascii_letter(entry[0])) break;
    entry[--length] = '\0';
  }
}

// Number of entries of text: its separators plus one, at most the limit.
int32_t entry_count(const char* text) {
  int32_t n = 1;
  for (const char* p = text; *p != '\0' && n < kMaxEntries; ++p) {
    if (*p == ';' || *p == ',') ++n;
  }
  return n;
}

// A name for the list: the entry made a full path, or the entry itself.
char* stored_name(const char* entry, bool full_paths) {
  if (!full_paths) return gen_strdup(entry);
  char* name = vp_node_path(entry);
  return name != nullptr ? name : gen_strdup(entry);
}

// Parses text into the list (set: full paths; add: entries unchanged, with
// reuse of existing roots when an index map is kept). Returns the number of
// roots added.
int32_t parse_root_list(const char* text, bool normalise, bool full_paths, int32_t* index_map) {
  g_roots.literal = 0;
  if (text == nullptr || text[0] == '\0') return 0;
  ensure_room();
  char* copy = gen_strdup(text);
  const int32_t start_count = g_roots.count;
  char* rest = copy;
  for (int32_t entry_index = 0; rest != nullptr && entry_index < kMaxEntries; ++entry_index) {
    char* entry = rest;
    char* end = std::strpbrk(rest, ";,");
    if (end != nullptr) {
      *end = '\0';
      rest = end + 1;
    } else {
      rest = nullptr;
    }
    strip_trailing_separators(entry);
    if (entry[0] == '\0') {
      if (index_map != nullptr) index_map[entry_index] = -2;
      continue;
    }
    int32_t slot = g_roots.count;
    if (!full_paths && index_map != nullptr) {
      const int32_t found = gen_find_string(g_roots.names, g_roots.count, entry, false);
      if (found >= 0) slot = found;
      index_map[entry_index] = found >= 0 ? found : -1;
    }
    if (!full_paths) g_roots.literal = 1;
    char* name = stored_name(entry, full_paths);
    char* alias =
        gen_is_absolute_path(entry) && std::strcmp(entry, name) != 0 ? gen_strdup(entry) : nullptr;
    if (normalise) gen_path_normalize(name);
    // A reused slot takes the new spelling of its root.
    gen_free_hook(g_roots.names[slot]);
    gen_free_hook(g_roots.aliases[slot]);
    g_roots.names[slot] = name;
    g_roots.aliases[slot] = alias;
    if (slot == g_roots.count) ++g_roots.count;
  }
  g_roots.names[g_roots.count] = nullptr;
  g_roots.aliases[g_roots.count] = nullptr;
  gen_free_hook(copy);
  return g_roots.count - start_count;
}

}  // namespace

int32_t gen_set_root_list(const char* text, bool normalise) {
  gen_free_root_list();
  parse_root_list(text, normalise, true, nullptr);
  return g_roots.count;
}

int32_t gen_add_root_list(const char* text, bool normalise, bool keep, int32_t** index_map_out,
                          int32_t* map_length_out) {
  if (!keep) gen_free_root_list();
  int32_t* map = nullptr;
  int32_t map_length = 0;
  if (index_map_out != nullptr && text != nullptr && text[0] != '\0') {
    map_length = entry_count(text);
    map = static_cast<int32_t*>(
        gen_calloc_hook(static_cast<uint64_t>(map_length), sizeof(int32_t)));
    for (int32_t i = 0; i < map_length; ++i) map[i] = -1;
  }
  const int32_t added = parse_root_list(text, normalise, false, map);
  if (index_map_out != nullptr) *index_map_out = map;
  if (map_length_out != nullptr) *map_length_out = map_length;
  return added;
}

void gen_free_root_list() {
  for (int32_t i = 0; i < g_roots.count; ++i) {
    gen_free_hook(g_roots.names[i]);
    gen_free_hook(g_roots.aliases[i]);
  }
  gen_free_ptr(&g_roots.names);
  gen_free_ptr(&g_roots.aliases);
  g_roots.count = 0;
  g_roots.capacity = 0;
}

int32_t gen_get_root_list(char*** names_out, char*** aliases_out) {
  if (names_out != nullptr) *names_out = g_roots.names;
  if (aliases_out != nullptr) *aliases_out = g_roots.aliases;
  return g_roots.count;
}

void gen_root_list_use_viewpath() { g_roots.follow_viewpath = true; }

bool gen_root_is_drive_path(const char* text) {
  if (text == nullptr || !is_ascii_letter(text[0])) return false;
  if (text[1] == ':' && text[2] == '\0') return true;
  const char* marker = std::strstr(text, ":\\");
  if (marker == nullptr) return false;
  for (const char* p = text; p < marker; ++p) {
    if (*p == '\\') return false;
  }
  return true;
}

char* gen_relative_to_root(const char* root, const char* path) {
  if (root == nullptr || path == nullptr) return nullptr;
  const bool fold = gen_root_is_drive_path(root);
  const char* r = root;
  const char* p = path;
  while (*r != '\0' && *p != '\0' && (fold ? fold_ascii(*r) == fold_ascii(*p) : *r == *p)) {
    ++r;
    ++p;
  }
  // A root written with a trailing separator (such as "C:\" or "/") has
  // already matched the separator that begins the rest of the path.
  const bool at_boundary = r != root && is_separator(r[-1]);
  while (is_separator(*r)) ++r;
  if (*r != '\0') return nullptr;
  if (*p != '\0') {
    if (!is_separator(*p) && !at_boundary) return nullptr;
    while (is_separator(*p)) ++p;
    if (*p != '\0') return gen_strdup(p);
  }
  return gen_strdup(".");
}

char* gen_relative_to_roots(const char* path, int32_t* index_out) {
  if (index_out != nullptr) *index_out = -1;
  if (path == nullptr) return nullptr;
  if (g_roots.follow_viewpath && vp_is_active()) {
    char* relative = vp_relative_to_root(path);
    if (relative != nullptr && index_out != nullptr) *index_out = 0;
    return relative;
  }
  if (g_roots.count == 0) return nullptr;
  char* joined = nullptr;
  if (!gen_is_absolute_path(path) && g_roots.literal == 0) {
    const char* cwd = gen_getcwd();
    if (cwd != nullptr) joined = gen_path_normalize(gen_path_join(cwd, path));
  }
  const char* subject = joined != nullptr ? joined : path;
  char* result = nullptr;
  for (int32_t i = 0; i < g_roots.count && result == nullptr; ++i) {
    result = gen_relative_to_root(g_roots.names[i], subject);
    if (result == nullptr && g_roots.aliases[i] != nullptr) {
      result = gen_relative_to_root(g_roots.aliases[i], subject);
    }
    if (result != nullptr && index_out != nullptr) *index_out = i;
  }
  gen_free_hook(joined);
  return result;
}
