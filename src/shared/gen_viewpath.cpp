/*
 * Lays directory trees over one another: a name missing from node 0 is looked for at the same
 * relative path in the later nodes, and a file about to be changed is first copied up into node 0.
 * gen_viewpathing turns the layer on by reading the node list and current directory into the
 * shared state vp; without it the file operations go straight to the platform calls. With it they
 * expand '^' names and then either let resolve pick one name or probe the nodes in turn. In pairs
 * mode resolve maps names from one tree to its partner instead.
 */
#include "shared/gen_viewpath.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "shared/gen_dir.h"
#include "shared/gen_file.h"
#include "shared/gen_largefile.h"
#include "shared/gen_path.h"
#include "shared/gen_viewpath_os.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

namespace {

constexpr int kMaxNodes = 128;
constexpr int kMaxComponents = 128;
// An open is tried once and then again while it fails with EINTR.
constexpr int kOpenRetries = 10;
// A copy-up read or write failing with EINVAL is tried at most this often.
constexpr int kTransferTries = 3;
constexpr int kCopyBlock = 8192;
constexpr int64_t kStatSizeLimit = 0x100000000LL;
constexpr int32_t kTypeMask = 0xF000;
constexpr int32_t kTypeDirectory = 0x4000;

// kRead falls back to the lower nodes, kWrite copies a file up first, and kNone settles for the
// node 0 name without a search, because no old content is wanted.
enum LookupKind { kRead = 0, kWrite = 1, kNone = 2 };

// The process-wide viewpath state; constant-initialised to its load-time form.
struct ViewpathState {
  // Set by gen_viewpathing once there is a node and a current directory.
  bool active = false;
  // Nonzero makes even a plain truncating write copy the old file up first; 0 lets it go straight
  // to node 0.
  int slow = 1;
  bool debug = false;
  // The bit of value 1 keeps V_get_vpath from recording an alternate root.
  int32_t extra_bits = 0;
  // Cleared by the first read of the environment and not set again by vp_free, so a layer switched
  // off after that has no nodes when switched on again.
  bool list_unread = true;
  // Writable copy of the list, which V_get_vpath cuts into entries in place.
  char* list_text = nullptr;
  // Owned paths in search order. Outside pairs mode node 0 is the tree that receives changes and
  // the later ones are only read.
  char* nodes[kMaxNodes] = {};
  int32_t node_count = 0;
  char* node0_copy = nullptr;
  // Node 0 as spelled in the environment, kept when its full path reads differently, so that names
  // in either spelling are found under the root.
  char* alternate_root = nullptr;
  bool pairs = false;
  // Base for placing relative names; V_chdir keeps it in step with the process.
  char* cwd = nullptr;
};

constinit ViewpathState vp;

// errno as it was at construction is put back at destruction.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// A library string released at the end of its scope, errno untouched.
class Owned {
 public:
  explicit Owned(char* text = nullptr) : text_(text) {}
  ~Owned() { reset(nullptr); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  char* get() const { return text_; }
  void reset(char* text) {
    // Setting the pointer already held must not free it, and the release must not disturb an errno
    // the caller has yet to report.
    if (text_ != nullptr && text_ != text) {
      const int saved = errno;
      gen_free_hook(text_);
      errno = saved;
    }
    text_ = text;
  }
  char* release() {
    char* text = text_;
    text_ = nullptr;
    return text;
  }

 private:
  char* text_;
};

void vp_message(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  gen_message_sink(code, format, args);
  va_end(args);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_missing_error(int error) { return error == ENOENT || error == ENOTDIR; }

bool layer_on() { return vp.active && vp.node_count > 0; }

// Characters equal for the viewpath: letters without regard to case, and
// the two separators alike.
bool same_char_folded(char a, char b) {
  if (is_separator(a) && is_separator(b)) return true;
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool same_char_exact(char a, char b) { return a == b || (is_separator(a) && is_separator(b)); }

// The part of name below root, or null when name does not lie in root's
// tree. The root's own trailing separators may stand for the name's end or
// for the separator before the rest.
const char* below_root(const char* name, const char* root, bool fold) {
  if (name == nullptr || root == nullptr || root[0] == '\0') return nullptr;
  size_t i = 0;
  while (root[i] != '\0' && name[i] != '\0' &&
         (fold ? same_char_folded(root[i], name[i]) : same_char_exact(root[i], name[i]))) {
    ++i;
  }
  // The root has text left over, so name must end here: root "/a/b/" contains "/a/b", with an
  // empty rest.
  if (root[i] != '\0') {
    for (size_t k = i; root[k] != '\0'; ++k) {
      if (!is_separator(root[k])) return nullptr;
    }
    return name[i] == '\0' ? name + i : nullptr;
  }
  // Keeps "/a/bc" from counting as inside "/a/b". The root is not empty, so i is at least 1.
  if (name[i] != '\0' && !is_separator(name[i]) && !is_separator(root[i - 1])) return nullptr;
  const char* rest = name + i;
  while (is_separator(*rest)) ++rest;
  return rest;
}

// The root itself has an empty rest, written as "." so that it can be joined to another node.
char* rest_or_dot(const char* rest) { return gen_strdup(rest[0] == '\0' ? "." : rest); }

// '^' names: "^" is node 0 itself, "^/rest" is rest below node 0. Any other
// name, and every name in pairs mode or without nodes, is copied unchanged.
char* expand_caret(const char* name) {
  if (!layer_on() || vp.pairs || name[0] != '^') return gen_strdup(name);
  if (name[1] == '\0') return gen_strdup(vp.nodes[0]);
  // A name such as "^x" is an ordinary file name.
  if (!is_separator(name[1])) return gen_strdup(name);
  const char* rest = name + 1;
  while (is_separator(*rest)) ++rest;
  return gen_path_join(vp.nodes[0], rest);
}

bool exists_raw(const char* name) { return vp_os_access(name, 0) == 0; }

// A candidate is taken when it exists or when its test fails for a reason
// other than absence.
bool candidate_taken(const char* candidate) {
  // Cleared so that an error left by an earlier call cannot decide the test below.
  errno = 0;
  if (vp_os_access(candidate, 0) == 0) return true;
  return !is_missing_error(errno);
}

char* resolve(const char* name, int kind, bool create_in_top);

int open_retrying(const char* name, int flags, int mode) {
  int fd = -1;
  // Eleven calls at most; any result other than EINTR ends the loop at once.
  for (int attempt = 0; attempt <= kOpenRetries; ++attempt) {
    errno = 0;
    fd = vp_os_open(name, flags, mode);
    if (fd >= 0 || errno != EINTR) break;
  }
  return fd;
}

FILE* fopen_retrying(const char* name, const char* mode) {
  FILE* stream = nullptr;
  for (int attempt = 0; attempt <= kOpenRetries; ++attempt) {
    errno = 0;
    stream = vp_os_fopen(name, mode);
    if (stream != nullptr || errno != EINTR) break;
  }
  return stream;
}

FILE* freopen_retrying(const char* name, const char* mode, FILE* stream) {
  FILE* result = nullptr;
  for (int attempt = 0; attempt <= kOpenRetries; ++attempt) {
    errno = 0;
    result = vp_os_freopen(name, mode, stream);
    if (result != nullptr || errno != EINTR) break;
  }
  return result;
}

// gen_read / gen_write with EINVAL repeated a bounded number of times.
int32_t read_block(int fd, char* buffer) {
  int32_t count = -1;
  for (int attempt = 0; attempt < kTransferTries; ++attempt) {
    count = gen_read(fd, buffer, kCopyBlock);
    if (count >= 0 || errno != EINVAL) break;
  }
  return count;
}

int32_t write_block(int fd, const char* buffer, int32_t size) {
  int32_t count = -1;
  for (int attempt = 0; attempt < kTransferTries; ++attempt) {
    count = gen_write(fd, buffer, static_cast<uint64_t>(size));
    if (count >= 0 || errno != EINVAL) break;
  }
  return count;
}

// Read-write and append opens need the old content in place. O_WRONLY | O_TRUNC gives kNone in
// fast mode and kWrite in slow mode; O_WRONLY alone gives kWrite in both.
int kind_of_open_flags(int flags) {
  const int access = flags & (O_WRONLY | O_RDWR);
  if (access == O_RDWR || (flags & O_APPEND) != 0) return kWrite;
  if (access == O_WRONLY) {
    // Only a truncating write may skip the copy: anything else keeps (part
    // of) the old content and must see it.
    if (vp.slow != 0 || (flags & O_TRUNC) == 0) return kWrite;
    return kNone;
  }
  return kRead;
}

// "rb" gives kRead and "wb" gives kNone in fast mode; "a", "r+" and "w+" reach the default case
// and give kWrite, since '+' and 'a' may use old content.
int kind_of_fopen_mode(const char* mode) {
  bool writing = false;
  for (const char* p = mode; *p != '\0'; ++p) {
    switch (*p) {
      case 'b':
      case 'c':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'w':
        writing = true;
        break;
      default:
        return kWrite;
    }
  }
  if (!writing) return kRead;
  return vp.slow != 0 ? kWrite : kNone;
}

char* dirname_or_dot(const char* name) {
  char* dir = gen_dirname(name);
  return dir != nullptr ? dir : gen_strdup(".");
}

// Builds the component table shared by the two canonical forms.
struct Component {
  // Points into the caller's copy of the path, which must therefore outlive the table.
  const char* start;
  size_t length;
  char separator_before;
};

bool is_dot(const Component& c) { return c.length == 1 && c.start[0] == '.'; }
bool is_dotdot(const Component& c) { return c.length == 2 && c.start[0] == '.' && c.start[1] == '.'; }

// Writes root (0 or the root character), the components and, when not null,
// an unprocessed remainder into path; nothing written gives "." (or the
// root alone).
void write_components(char* path, char root, const Component* table, int count,
                      const char* remainder) {
  // The result fits the caller's buffer: components are joined by single separators, and the "."
  // for an empty result needs only the one character a nonempty path has.
  size_t out = 0;
  if (root != '\0') path[out++] = root;
  for (int i = 0; i < count; ++i) {
    if (i > 0) path[out++] = table[i].separator_before;
    std::memmove(path + out, table[i].start, table[i].length);
    out += table[i].length;
  }
  if (remainder != nullptr && remainder[0] != '\0') {
    if (count > 0) path[out++] = '/';
    const size_t length = std::strlen(remainder);
    std::memmove(path + out, remainder, length);
    out += length;
  }
  if (out == 0) path[out++] = '.';
  path[out] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Raw calls

int gen_raw_open(const char* path, int flags, int mode) {
  // The raw calls take the name as it stands, without '^' expansion or a search through the nodes.
  if (path == nullptr) return -1;
  return open_retrying(path, flags, mode);
}

FILE* gen_raw_fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  FILE* stream = fopen_retrying(path, mode);
  // Keeps child processes from inheriting the new stream's descriptor.
  if (stream != nullptr) gen_set_stream_inherit(stream, false);
  return stream;
}

FILE* gen_raw_freopen(const char* path, const char* mode, FILE* stream) {
  if (path == nullptr || mode == nullptr || stream == nullptr) return nullptr;
  return freopen_retrying(path, mode, stream);
}

int gen_raw_access(const char* path, int mode) { return path == nullptr ? -1 : vp_os_access(path, mode); }
int gen_raw_chdir(const char* path) { return path == nullptr ? -1 : vp_os_chdir(path); }
int gen_raw_creat(const char* path, int mode) { return path == nullptr ? -1 : vp_os_creat(path, mode); }
int gen_raw_unlink(const char* path) { return path == nullptr ? -1 : vp_os_unlink(path); }
int gen_raw_not_supported() { return -1; }

// A size of 4 GiB or more fails with ERANGE, although status has been filled in by then.
int gen_stat_limit(const char* path, gen_stat_record* status) {
  if (path == nullptr || status == nullptr) return -1;
  if (gen_stat(path, status) != 0) return -1;
  if (status->size >= kStatSizeLimit) {
    errno = ERANGE;
    return -1;
  }
  return 0;
}

int gen_fstat_limit(int fd, gen_stat_record* status) {
  if (fd < 0 || status == nullptr) return -1;
  if (gen_fstat(fd, status) != 0) return -1;
  if (status->size >= kStatSizeLimit) {
    errno = ERANGE;
    return -1;
  }
  return 0;
}

int gen_fclose(FILE* stream) {
  // Once the default exit has begun the runtime closes the streams itself.
  if (stream == nullptr || gen_exit_has_begun()) return 0;
  return std::fclose(stream);
}

void gen_set_stream_inherit(FILE* stream, bool inherit) {
  if (stream == nullptr) return;
  vp_os_set_fd_inherit(fileno(stream), inherit);
}

// ---------------------------------------------------------------------------
// State and mode selection

int vp_is_active() { return layer_on() ? 1 : 0; }

const char* vp_get_nvpath() { return gen_getenv("NVPATH", nullptr); }

char** gen_getviewpathnodes(int32_t* count, void*) {
  gen_error("[gen_getviewpathnodes]: not implemented");
  if (count != nullptr) *count = 0;
  return nullptr;
}

// Drops the nodes, texts and current directory but keeps the mode settings, pairs and list_unread.
void vp_free() {
  for (int32_t i = 0; i < vp.node_count; ++i) gen_free_ptr(&vp.nodes[i]);
  vp.node_count = 0;
  gen_free_ptr(&vp.list_text);
  gen_free_ptr(&vp.cwd);
  gen_free_ptr(&vp.node0_copy);
  gen_free_ptr(&vp.alternate_root);
  vp.active = false;
}

void vp_reset_for_tests() {
  vp_free();
  vp.slow = 1;
  vp.debug = false;
  vp.extra_bits = 0;
  vp.list_unread = true;
  vp.pairs = false;
}

// V_get_vpath runs before active is set, so nodes become full paths; with the layer on, text is
// copied unchanged.
char* vp_node_path(const char* text) {
  if (text == nullptr) return nullptr;
  if (vp.active) return gen_strdup(text);
  return gen_full_path(text);
}

void V_get_vpath() {
  if (!vp.list_unread) return;
  vp.list_unread = false;
  const char* value = gen_getenv("NVPATH", nullptr);
  if (value == nullptr) {
    value = gen_getenv("NVSRPATH", nullptr);
    if (value == nullptr) return;
    // NVSRPATH is consulted only when NVPATH is unset, and its entries are used two by two in
    // vp_resolve_pairs.
    vp.pairs = true;
  }
  // The whole value is kept: node paths are not cut to a fixed length.
  vp.list_text = gen_strdup(value);
  char* text = vp.list_text;
  char* first_text = nullptr;
  // Entries beyond 128 nodes are ignored.
  while (*text != '\0' && vp.node_count < kMaxNodes) {
    char* node_text = text;
    char* scan = text;
    // A single letter or digit, a colon and a separator are read as a drive prefix, whose colon
    // must not end the entry: "c:/a:d:/b" gives "c:/a" and "d:/b".
    if (gen_isalnum(static_cast<unsigned char>(scan[0])) && scan[1] == ':' && is_separator(scan[2])) {
      scan += 3;
    }
    while (*scan != '\0' && *scan != ':' && *scan != ';') ++scan;
    if (*scan != '\0') {
      *scan = '\0';
      text = scan + 1;
    } else {
      text = scan;
    }
    // An empty entry (";;" or a trailing ';') names no tree.
    if (node_text[0] == '\0') continue;
    char* node = vp_node_path(node_text);
    if (node == nullptr || node[0] == '\0') {
      gen_free_hook(node);
      continue;
    }
    vp.nodes[vp.node_count++] = node;
    if (vp.debug) gen_info("Adding viewpath node %d: %s", vp.node_count, node);
    if (vp.node_count == 1) {
      first_text = node_text;
      vp.node0_copy = gen_strdup(node);
      // Only an absolute entry can serve as a second spelling of node 0.
      if (gen_is_absolute_path(first_text) && std::strcmp(first_text, node) != 0) {
        if ((vp.extra_bits & 1) != 0) {
          if (vp.debug) gen_info("Ignoring alternate root: %s", first_text);
        } else {
          vp.alternate_root = gen_strdup(first_text);
          if (vp.debug) gen_info("Using alternate root: %s", first_text);
        }
      }
    }
  }
}

void gen_viewpathing(int mode) {
  // These settings come first because V_get_vpath uses both: one bit decides about the alternate
  // root, and the debug flag about its messages.
  const char* xsw = gen_getenv("TVK_VP_XSW", nullptr);
  if (xsw != nullptr) vp.extra_bits = gen_strtoul_int(xsw, nullptr, 10);
  if (gen_getenv("TVK_VP_DEBUG", nullptr) != nullptr) vp.debug = true;
  if (mode != 0 && gen_getenv("TVK_VP_OFF", nullptr) != nullptr) {
    mode = 0;
    if (vp.debug) {
      gen_info("Disabling viewpathing mode \n\tbecause environment variable (%s) is set.",
               "TVK_VP_OFF");
    }
  }
  // Read after the off switch, which has already turned the mode to 0 when it is set and so wins
  // over this one.
  if (mode == 2 && gen_getenv("TVK_VP_SLOW", nullptr) != nullptr) {
    mode = 1;
    if (vp.debug) {
      gen_info("Disabling FAST viewpathing mode \n\tbecause environment variable (%s) is set.",
               "TVK_VP_SLOW");
    }
  }
  if (mode == 1 || mode == 2) {
    if (mode == 1) {
      if (vp.debug) gen_info("Viewpathing support is ON (SLOW).");
      vp.slow = 1;
    } else {
      if (vp.debug) gen_info("Viewpathing support is ON (FAST).");
      vp.slow = 0;
    }
    // With the layer already on, the call only switches between slow and fast; nodes and current
    // directory stay.
    if (vp.active) return;
    ErrnoKeeper keep;
    V_get_vpath();
    if (vp.node_count > 0) {
      gen_free_ptr(&vp.cwd);
      vp.cwd = vp_os_getcwd();
      // Without a current directory relative names cannot be placed.
      if (vp.cwd != nullptr) vp.active = true;
    }
    return;
  }
  // A mode other than 0, 1 or 2 is reported and then turns the layer off like 0.
  if (mode != 0) gen_error("Illegal viewpath option passed to gen_viewpathing");
  if (vp.debug) gen_info("Viewpathing support is OFF.");
  vp_free();
}

// ---------------------------------------------------------------------------
// Canonical forms

char* V_compath(char* path) {
  if (path == nullptr) return nullptr;
  // An empty path grows to ".", so its buffer must have room for two characters.
  if (path[0] == '\0') {
    path[0] = '.';
    path[1] = '\0';
    return path;
  }
  // The result is written over path while the table still needs the old text. "/a/./b//../c"
  // becomes "/a/c".
  Owned copy(gen_strdup(path));
  const char* p = copy.get();
  Component table[kMaxComponents];
  int count = 0;
  const char root = p[0] == '/' ? '/' : '\0';
  while (*p == '/') ++p;
  const char* remainder = nullptr;
  while (*p != '\0') {
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    const Component c{start, static_cast<size_t>(p - start), '/'};
    while (*p == '/') ++p;
    if (is_dot(c)) continue;
    // ".." takes back the component before it, but not another "..": "../../a" stays as it is, and
    // so does a ".." right after the root.
    if (is_dotdot(c) && count > 0 && !is_dotdot(table[count - 1])) {
      --count;
      continue;
    }
    if (count == kMaxComponents) {
      gen_error("[V_compath]: too many directory components for \"%s\"", copy.get());
      // From the 129th kept component on, the text is appended as it stands instead of being
      // dropped.
      remainder = start;
      break;
    }
    table[count++] = c;
  }
  write_components(path, root, table, count, remainder);
  return path;
}

// Needs a leading '/' and folds only the first stretch of "." and ".." components. Once a plain
// name follows that stretch the rest is kept verbatim: "/a/../b/../c" becomes "/b/../c".
int V2_compath(char* path) {
  if (path == nullptr || path[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  Owned copy(gen_strdup(path));
  const char* p = copy.get() + 1;
  Component table[kMaxComponents];
  int count = 0;
  bool removed = false;
  bool verbatim = false;
  const char* remainder = nullptr;
  while (*p != '\0') {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    const Component c{start, static_cast<size_t>(p - start), '/'};
    if (!verbatim && is_dot(c)) {
      removed = true;
      continue;
    }
    if (!verbatim && is_dotdot(c)) {
      // The root is its own parent.
      if (count > 0) --count;
      removed = true;
      continue;
    }
    if (count == kMaxComponents) {
      gen_error("[V2_compath]: too many directory components for \"%s\"", copy.get());
      remainder = start;
      break;
    }
    table[count++] = c;
    if (removed) verbatim = true;
  }
  write_components(path, '/', table, count, remainder);
  return 0;
}

// ---------------------------------------------------------------------------
// Resolving names

char* vp_relative_to_root(const char* name) {
  // Gives a new string with the path below node 0, or null for a name outside it. With node 0
  // "/top" and current directory "/top/src", "../a.c" gives "a.c".
  if (name == nullptr || !layer_on()) return nullptr;
  Owned absolute;
  if (!gen_is_absolute_path(name)) {
    absolute.reset(gen_path_join(vp.cwd, name));
    V_compath(absolute.get());
    name = absolute.get();
  }
  const char* rest = below_root(name, vp.nodes[0], true);
  // Both roots are matched without regard to case, so the alternate one matters only for a really
  // different spelling.
  if (rest == nullptr && vp.alternate_root != nullptr) rest = below_root(name, vp.alternate_root, true);
  return rest == nullptr ? nullptr : rest_or_dot(rest);
}

// Nodes pair up as 0 with 1, 2 with 3. A name that has a path relative to the first of a pair is
// tried below the second, and the first candidate taken wins; an unpaired last node is skipped.
// Without a hit the absolute form comes back, even for a relative name.
char* vp_resolve_pairs(const char* name) {
  if (name == nullptr) return nullptr;
  Owned absolute(gen_path_is_absolute(name) ? gen_strdup(name) : gen_path_join(vp.cwd, name));
  for (int32_t i = 0; i + 1 < vp.node_count; i += 2) {
    Owned relative(gen_path_relative(vp.nodes[i], absolute.get(), false, 3));
    if (relative.get() == nullptr) continue;
    Owned candidate(gen_path_join(vp.nodes[i + 1], relative.get()));
    if (candidate_taken(candidate.get())) {
      if (vp.debug) gen_info("Located file: %s", candidate.get());
      return candidate.release();
    }
  }
  return absolute.release();
}

namespace {

// The name to use for an operation of the given kind. create_in_top: a
// read lookup that finds nothing names node 0, so a creating open never
// makes a file in a lower node.
char* resolve(const char* name, int kind, bool create_in_top) {
  // The result is a new string owned by the caller, with the layer off too.
  if (!layer_on()) return gen_strdup(name);
  if (vp.pairs) return vp_resolve_pairs(name);
  Owned expanded(expand_caret(name));
  if (kind == kWrite) {
    // A failed copy is not reported: the file may not exist in any node yet, and the open that
    // follows decides. The copy itself looks the name up as kRead, so it does not recurse into
    // this branch.
    if (!exists_raw(expanded.get())) vp_copy_up(expanded.get());
    return expanded.release();
  }
  // A file in node 0 hides the lower copies, so the search starts only when it is missing there.
  if (kind != kRead || exists_raw(expanded.get())) return expanded.release();
  Owned relative(vp_relative_to_root(expanded.get()));
  // A name outside node 0's tree has no counterpart in the lower nodes.
  if (relative.get() == nullptr) return expanded.release();
  Owned last;
  for (int32_t i = 1; i < vp.node_count; ++i) {
    Owned candidate(gen_path_join(vp.nodes[i], relative.get()));
    if (candidate_taken(candidate.get())) {
      if (vp.debug) gen_info("Located file: %s", candidate.get());
      return candidate.release();
    }
    // Keeps the latest miss, so that without a hit a plain read gets the last node's name.
    last.reset(candidate.release());
  }
  if (create_in_top || last.get() == nullptr) return expanded.release();
  return last.release();
}

}  // namespace

char* vp_resolve(const char* name, int kind) {
  if (name == nullptr) return nullptr;
  return resolve(name, kind, false);
}

int vp_make_dir_like(const char* dir) {
  if (dir == nullptr) return -1;
  gen_stat_record status{};
  int32_t mode = 0777;
  // Only the permission bits are taken over; when the stat fails, 0777 is requested.
  if (gen_stat(dir, &status) == 0) mode = status.mode & 07777;
  return gen_mkdir_exist_ok(dir, mode);
}

// Copies the file visible under name into node 0. A parent directory missing there is made first,
// provided the layer can see it in some node.
int vp_copy_up(const char* name) {
  if (name == nullptr) return -1;
  Owned dir(dirname_or_dot(name));
  if (!exists_raw(dir.get())) {
    if (V_access(dir.get(), 0) != 0) return -1;
    if (vp_make_dir_like(dir.get()) != 0) return -1;
  }
  const int binary = vp_os_binary_flag();
  // The source must be open before the target is created: once node 0 has the name, a read lookup
  // would find the new empty file instead of the lower copy.
  const int source = V_open(name, O_RDONLY | binary, 0);
  if (source < 0) return -1;
  gen_stat_record status{};
  // The mode read here is carried over to the copy: a source with 0444 asks for 0644.
  if (gen_fstat_limit(source, &status) != 0) {
    ErrnoKeeper keep;
    vp_os_close(source);
    return -1;
  }
  // Owner write only: a copy must not become writable for group or others.
  const int target = open_retrying(name, O_WRONLY | O_CREAT | binary, (status.mode & 07777) | 0200);
  if (target < 0) {
    ErrnoKeeper keep;
    vp_os_close(source);
    return -1;
  }
  char* buffer = static_cast<char*>(gen_calloc_hook(kCopyBlock, 1));
  bool failed = false;
  for (;;) {
    const int32_t count = read_block(source, buffer);
    if (count == 0) break;
    // A short write counts as a failure, since the copy would lack data.
    if (count < 0 || write_block(target, buffer, count) != count) {
      failed = true;
      break;
    }
  }
  {
    ErrnoKeeper keep;
    gen_free_hook(buffer);
  }
  if (!failed) {
    if (vp.debug) gen_info("Copied file to %s", name);
    vp_os_close(source);
    vp_os_close(target);
    return 0;
  }
  if (vp.debug) vp_message(102, "Unable to copy file to %s", name);
  // errno is held over the cleanup. The partial file has to go because in node 0 it would hide the
  // complete lower copy; it is closed first, as Windows does not normally delete an open file.
  ErrnoKeeper keep;
  vp_os_close(source);
  vp_os_close(target);
  vp_os_unlink(name);
  return -1;
}

// ---------------------------------------------------------------------------
// File operations

int V_open(const char* path, int flags, int mode) {
  if (path == nullptr) return -1;
  if (!layer_on()) return open_retrying(path, flags, mode);
  Owned name(resolve(path, kind_of_open_flags(flags), (flags & O_CREAT) != 0));
  return open_retrying(name.get(), flags, mode);
}

FILE* V_fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  // A null holder means that the layer is off and path is used as given.
  Owned name(layer_on() ? resolve(path, kind_of_fopen_mode(mode), false) : nullptr);
  FILE* stream = fopen_retrying(name.get() != nullptr ? name.get() : path, mode);
  if (stream != nullptr) gen_set_stream_inherit(stream, false);
  return stream;
}

FILE* V_freopen(const char* path, const char* mode, FILE* stream) {
  if (path == nullptr || mode == nullptr || stream == nullptr) return nullptr;
  Owned name(layer_on() ? resolve(path, kind_of_fopen_mode(mode), false) : nullptr);
  return freopen_retrying(name.get() != nullptr ? name.get() : path, mode, stream);
}

int V_creat(const char* path, int mode) {
  if (path == nullptr) return -1;
  // Group and others get no access: 0666 becomes 0600.
  mode &= 0600;
  if (!layer_on()) return vp_os_creat(path, mode);
  // Creating empties the file, so no old content has to be copied up and the node 0 name is
  // enough.
  Owned name(expand_caret(path));
  int fd = vp_os_creat(name.get(), mode);
  if (fd >= 0) return fd;
  const int error = errno;
  Owned dir(dirname_or_dot(name.get()));
  // The directory may exist only in a lower node; it is then made in node 0 and the create tried
  // once more. Otherwise the caller sees the first failure's errno.
  if (!exists_raw(dir.get()) && V_access(dir.get(), 0) == 0 && vp_make_dir_like(dir.get()) == 0) {
    return vp_os_creat(name.get(), mode);
  }
  errno = error;
  return -1;
}

namespace {

// Looks for a name that node 0 lacks in the lower nodes, in order: the first
// node where the probe succeeds or fails for another reason than a missing
// file decides. error is node 0's failure, kept when the name has no place
// under the root.
template <class Probe>
int search_lower_nodes(const char* name, int error, Probe probe) {
  // All lower candidates share this one relative path, so it is worked out once.
  Owned relative(vp_relative_to_root(name));
  if (relative.get() == nullptr) {
    errno = error;
    return -1;
  }
  for (int32_t i = 1; i < vp.node_count; ++i) {
    Owned candidate(gen_path_join(vp.nodes[i], relative.get()));
    // Each probe is judged by its own error, not by the one left from the node before.
    errno = 0;
    const int result = probe(candidate.get());
    if (result == 0 || !is_missing_error(errno)) return result;
  }
  return -1;
}

}  // namespace

int V_access(const char* path, int mode) {
  if (path == nullptr) return -1;
  // Execute permission is tested as read permission: mode 1 becomes 4, and 3 becomes 6.
  if ((mode & 1) != 0) mode = (mode & ~1) | 4;
  if (!layer_on()) return vp_os_access(path, mode);
  Owned name(expand_caret(path));
  errno = 0;
  int result = vp_os_access(name.get(), mode);
  // Any error other than a missing file, such as denied access, is final, because the file in node
  // 0 hides the others.
  if (result == 0 || !is_missing_error(errno)) return result;
  const int error = errno;
  if ((mode & 2) != 0) {
    // Writing will copy the file up, so a visible file counts as writable.
    if (V_access(name.get(), 0) == 0) return 0;
    errno = error;
    return -1;
  }
  return search_lower_nodes(name.get(), error,
                            [mode](const char* candidate) { return vp_os_access(candidate, mode); });
}

// Mode 3 becomes 1 here and then 4 in V_access, so it asks for read permission alone.
int V_access_nowrite(const char* path, int mode) { return V_access(path, mode & ~2); }

int V_stat(const char* path, gen_stat_record* status) {
  if (path == nullptr || status == nullptr) return -1;
  if (!layer_on()) return gen_stat_limit(path, status);
  Owned name(expand_caret(path));
  errno = 0;
  int result = gen_stat_limit(name.get(), status);
  // A file present in node 0 (even one too large to report) hides the
  // lower copies.
  if (result == 0 || !is_missing_error(errno)) return result;
  const int error = errno;
  return search_lower_nodes(name.get(), error,
                            [status](const char* candidate) { return gen_stat_limit(candidate, status); });
}

// A name with a leading '/' replaces the recorded directory; another is joined to it and cleaned.
// The new text is built before the old one is freed, because the join reads it.
void vp_set_cwd(const char* name) {
  if (name == nullptr) return;
  if (name[0] == '/' || vp.cwd == nullptr) {
    char* copy = gen_strdup(name);
    gen_free_ptr(&vp.cwd);
    vp.cwd = copy;
    return;
  }
  char* joined = gen_path_join(vp.cwd, name);
  V_compath(joined);
  gen_free_ptr(&vp.cwd);
  vp.cwd = joined;
}

// Differs from V_stat in having no size limit, in matching node 0 with regard to case, and in
// going on to the next node after any failure. When no node has the name, errno is that of the
// first stat.
int vp_stat_nodes(const char* name, gen_stat_record* status) {
  if (name == nullptr || status == nullptr) return -1;
  Owned expanded(expand_caret(name));
  int result = gen_stat(expanded.get(), status);
  if (result == 0 || !layer_on()) return result;
  const int error = errno;
  Owned absolute(expanded.get()[0] == '/' || expanded.get()[0] == '\\'
                     ? gen_strdup(expanded.get())
                     : gen_strcat3(vp.cwd, "/", expanded.get()));
  // V2_compath knows only '/' as a separator and insists on a leading one.
  for (char* p = absolute.get(); *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  if (V2_compath(absolute.get()) != 0) {
    errno = error;
    return -1;
  }
  const char* rest = below_root(absolute.get(), vp.nodes[0], false);
  if (rest == nullptr) {
    errno = error;
    return -1;
  }
  Owned relative(rest_or_dot(rest));
  for (int32_t i = 1; i < vp.node_count; ++i) {
    Owned candidate(gen_path_join(vp.nodes[i], relative.get()));
    if (gen_stat(candidate.get(), status) == 0) return 0;
  }
  errno = error;
  return -1;
}

// A directory found only in a lower node is made in node 0 and then entered, so that files created
// by relative name land in node 0.
int V_chdir(const char* path) {
  gen_reset_cwd();
  if (path == nullptr) return -1;
  if (!layer_on()) return vp_os_chdir(path);
  if (path[0] == '\0') return -1;
  Owned name(expand_caret(path));
  int result = vp_os_chdir(name.get());
  if (result == 0) {
    // Relative lookups start from vp.cwd, so it must follow each successful change.
    vp_set_cwd(name.get());
    return 0;
  }
  gen_stat_record status{};
  if (vp_stat_nodes(name.get(), &status) != 0) {
    errno = ENOENT;
    return -1;
  }
  // The name may belong to a plain file in a lower node; a directory made in node 0 would hide it.
  if ((status.mode & kTypeMask) != kTypeDirectory) {
    errno = ENOTDIR;
    return -1;
  }
  if (vp_make_dir_like(name.get()) != 0) {
    errno = EPERM;
    return -1;
  }
  result = vp_os_chdir(name.get());
  if (result == 0) vp_set_cwd(name.get());
  return result;
}

int V_unlink(const char* path) {
  if (path == nullptr) return -1;
  if (!layer_on()) return vp_os_unlink(path);
  Owned name(expand_caret(path));
  const int result = vp_os_unlink(name.get());
  if (result == 0) return 0;
  const int error = errno;
  gen_stat_record status{};
  // The layer sees the file but the plain stat of the same name does not, which tells a lower file
  // from one that node 0 could not delete.
  if (V_stat(name.get(), &status) == 0 && gen_stat_limit(name.get(), &status) != 0) {
    // The file lives in a lower node, which is never changed.
    errno = EPERM;
  } else {
    errno = error;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Node mapping

namespace {

// The part of path below node (case-sensitive prefix followed by a
// separator, or a node ending in one), or null.
const char* under_node(const char* path, const char* node) {
  const size_t length = std::strlen(node);
  if (length == 0) return nullptr;
  for (size_t i = 0; i < length; ++i) {
    // A path shorter than node fails here at its terminator, so the loop does not read past its
    // end.
    if (!same_char_exact(path[i], node[i])) return nullptr;
  }
  // With node "/base", "/base2/x" is not below it, and neither is "/base" itself.
  if (!is_separator(path[length]) && !is_separator(node[length - 1])) return nullptr;
  const char* rest = path + length;
  while (is_separator(*rest)) ++rest;
  return rest;
}

}  // namespace

// Translates a path from whichever node holds it into node 0 without testing that the file exists:
// with nodes "/top" and "/base", "/base/x/y.c" gives "/top/x/y.c". A path already in node 0 comes
// back as a copy, one outside the nodes gives null.
char* vp_map_to_first_node(const char* path) {
  if (path == nullptr || vp.node_count == 0) return nullptr;
  Owned node_path(vp_node_path(path));
  if (node_path.get() == nullptr) return nullptr;
  if (under_node(node_path.get(), vp.nodes[0]) != nullptr) return node_path.release();
  for (int32_t i = 1; i < vp.node_count; ++i) {
    const char* rest = under_node(node_path.get(), vp.nodes[i]);
    if (rest != nullptr) return gen_path_join(vp.nodes[0], rest);
  }
  return nullptr;
}

// Looks only one node further down than the node holding path, and only for an existing file. A
// path below several nested nodes gets a try for each of them; the last node has no successor and
// gives null.
char* vp_find_in_next_node(const char* path) {
  if (path == nullptr) return nullptr;
  for (int32_t i = 0; i + 1 < vp.node_count; ++i) {
    const char* rest = under_node(path, vp.nodes[i]);
    if (rest == nullptr) continue;
    Owned candidate(gen_path_join(vp.nodes[i + 1], rest));
    if (exists_raw(candidate.get())) return candidate.release();
  }
  return nullptr;
}
