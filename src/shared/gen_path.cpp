/*
 * Takes paths apart, joins and compares them as plain character strings, mostly by scanning for
 * separators. Functions that build or compare whole paths rely on one in-place normaliser:
 * joining, relative paths and suffix matching run it on a fresh copy, so the caller's text stays
 * unchanged. The separator character is shared state that is read at each call, so changing it
 * affects later results but not strings already built. Functions that return const pointers mostly
 * point into their argument and are valid only as long as it is, while the others hand out new
 * blocks.
 */
#include "shared/gen_path.h"

#include <cctype>
#include <cstring>

#include "shared/gen_path_os.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char fold_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Zero-filled block for a string of length characters.
char* new_string(size_t length) { return static_cast<char*>(gen_calloc_hook(length + 1, 1)); }

// Removes one dot at most, so "o" and ".o" mean the same extension. Null passes through, which
// lets callers tell no extension (null) from an empty one.
const char* skip_leading_dot(const char* ext) { return (ext != nullptr && *ext == '.') ? ext + 1 : ext; }

// True when s begins with prefix, folding 'A'-'Z' only.
bool has_prefix_folded(const char* s, const char* prefix) {
  // If s is the shorter text, its terminator differs from the prefix character, so the loop stops
  // before reading past the end.
  for (; *prefix != '\0'; ++s, ++prefix) {
    if (fold_lower(*s) != fold_lower(*prefix)) return false;
  }
  return true;
}

const char* last_separator(const char* path) {
  const char* last = nullptr;
  for (const char* c = path; *c != '\0'; ++c) {
    if (is_separator(*c)) last = c;
  }
  return last;
}

// Edits a caller-owned string in place and never lengthens it. Everything before body_ (drive,
// server name, root slash) is out of reach of the collapsing steps, and length_ must match the
// terminator after every edit, which is why removals go through erase.
class CleanedPath {
 public:
  explicit CleanedPath(char* path) : path_(path), length_(std::strlen(path)) {}

  void run(bool host_form) {
    size_t prefix = 0;
    if (host_form) {
      // All later steps look for '/' alone, so backslashes are converted first and the chosen
      // separator is put back at the end.
      for (char* c = path_; *c != '\0'; ++c) {
        if (*c == '\\') *c = '/';
      }
      if (path_[0] == '/' && path_[1] == '/') {
        // A network root runs through the server name.
        const char* next = std::strchr(path_ + 2, '/');
        // For "//srv/a" the prefix is 5 and body_ becomes 6, so a ".." can never remove the server
        // name. With no further slash the whole text is prefix and nothing is left to collapse.
        prefix = next != nullptr ? static_cast<size_t>(next - path_) : length_;
      } else if (path_[0] != '\0' && std::isalpha(static_cast<unsigned char>(path_[0])) &&
                 path_[1] == ':') {
        // Upper-casing gives "c:/a" and "C:/a" one spelling. The prefix covers only the letter and
        // colon, so "C:a" stays unrooted and differs from "C:/a".
        path_[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(path_[0])));
        prefix = 2;
      }
    }
    const bool rooted = path_[prefix] == '/';
    body_ = rooted ? prefix + 1 : prefix;
    if (needs_collapsing()) {
      // Must be read before collapsing, which can leave a slash of its own: "a/b/.." shrinks to
      // "a/" and then loses the slash, while "a/b/../" ends as "a/" because the caller wrote one.
      const bool keep_trailing = length_ - body_ > 1 && path_[length_ - 1] == '/';
      collapse();
      // Only a rooted path may lose its leading ".."; in a relative path such as "../a" they carry
      // meaning and stay.
      if (rooted) drop_leading_parents();
      if (!keep_trailing && length_ - body_ > 1 && path_[length_ - 1] == '/') erase(length_ - 1, 1);
    }
    const char separator = gen_path_separator_char;
    if (host_form && separator != '/') {
      for (char* c = path_; *c != '\0'; ++c) {
        if (*c == '/') *c = separator;
      }
    }
  }

 private:
  static bool is_dot_or_slash(char c) { return c == '.' || c == '/'; }

  // Only a pair of neighbouring '.' or '/' can make a change; a leading "./"
  // alone stays as it is.
  bool needs_collapsing() const {
    // This is a cheap filter and may say yes without need: "a..b" passes it, but collapse then
    // changes nothing because it compares whole components.
    const char* scan = path_ + body_;
    if (scan[0] == '.' && scan[1] == '/') ++scan;
    for (; scan[0] != '\0' && scan[1] != '\0'; ++scan) {
      if (is_dot_or_slash(scan[0]) && is_dot_or_slash(scan[1])) return true;
    }
    return false;
  }

  bool is_dot(size_t at, size_t n) const { return n == 1 && path_[at] == '.'; }
  bool is_dot_dot(size_t at, size_t n) const {
    return n == 2 && path_[at] == '.' && path_[at + 1] == '.';
  }

  void erase(size_t at, size_t count) {
    // The extra 1 moves the terminator along with the tail.
    std::memmove(path_ + at, path_ + at + count, length_ - at - count + 1);
    length_ -= count;
  }

  size_t next_slash(size_t from) const {
    const char* slash = std::strchr(path_ + from, '/');
    return slash != nullptr ? static_cast<size_t>(slash - path_) : length_;
  }

  // Looks at a component together with the one after it and removes what cancels out. The order of
  // the tests matters, and most removals restart at body_, because a removal can bring an earlier
  // component next to a "..". For example "a/b/../../c" becomes "a//../c", then "a/../c", then
  // "/c" and finally "c".
  void collapse() {
    size_t cursor = body_;
    while (cursor < length_) {
      const size_t slash = next_slash(cursor);
      if (slash == length_) break;
      const size_t component_length = slash - cursor;
      const size_t next = slash + 1;
      const size_t next_end = next_slash(next);
      const size_t next_length = next_end - next;
      if (component_length == 0) {
        // An empty component is an extra slash, either written by the caller or left behind when a
        // name and its ".." were removed.
        erase(cursor, 1);
        cursor = body_;
      } else if (is_dot(next, next_length)) {
        // Drops the slash and the dot but keeps the cursor, so the same component is compared with
        // its new neighbour: "a/./b" becomes "a/b".
        erase(slash, 2);
      } else if (is_dot_dot(cursor, component_length)) {
        // A ".." that is still here had nothing before it to cancel, so it is stepped over.
        // Without this test "../.." would cancel itself to nothing.
        cursor = next;
      } else if (is_dot(cursor, component_length) && is_dot_dot(next, next_length)) {
        // "./.." must become "..". The general case below would treat the dot as a real directory
        // and remove both.
        erase(cursor, 2);
        cursor = body_;
      } else if (is_dot_dot(next, next_length)) {
        // Removes the name and its ".." but not the slash after them; that slash is an empty
        // component on the next pass.
        erase(cursor, next_end - cursor);
        cursor = body_;
      } else {
        cursor = next;
      }
    }
  }

  // Nothing lies above the root: "/.." and "/../" both become "/".
  void drop_leading_parents() {
    // Testing the character after the two dots protects names that merely begin with them, such as
    // "..a".
    while (path_[body_] == '.' && path_[body_ + 1] == '.' &&
           (path_[body_ + 2] == '/' || path_[body_ + 2] == '\0')) {
      erase(body_, path_[body_ + 2] == '/' ? 3 : 2);
    }
  }

  char* path_;
  size_t length_;
  size_t body_ = 0;
};

// The relative path between two normalised paths.
char* relative_of_normalized(const char* from, const char* target, int32_t max_up) {
  // Walks both paths together and remembers the text after the last separator they share. What
  // remains of from gives the levels to climb, and what remains of target is appended: from
  // "/a/b/c" to "/a/d" leaves "b/c" and "d", giving "../../d". Expects normalised input, since
  // each separator counts as a level.
  if (gen_is_absolute_path(from) == 0 || gen_is_absolute_path(target) == 0) return nullptr;
  const char* from_rest = nullptr;
  const char* target_rest = nullptr;
  for (size_t i = 0;; ++i) {
    const char a = from[i] == '\\' ? '/' : fold_lower(from[i]);
    const char b = target[i] == '\\' ? '/' : fold_lower(target[i]);
    if (a != b || a == '\0') {
      // When one path ends exactly where the other has a separator or also ends, the shorter one
      // is itself the common directory. From "/a" to "/a/b" leaves an empty from_rest and "b".
      if (a == '\0' && b == '\0') {
        from_rest = from + i;
        target_rest = target + i;
      } else if (a == '\0' && b == '/') {
        from_rest = from + i;
        target_rest = target + i + 1;
      } else if (b == '\0' && a == '/') {
        from_rest = from + i + 1;
        target_rest = target + i;
      }
      break;
    }
    // A separator in the very first place is no common directory.
    if (a == '/' && i != 0) {
      from_rest = from + i + 1;
      target_rest = target + i + 1;
    }
  }
  if (from_rest == nullptr) return nullptr;
  // Target lies at or below from, so no climbing is needed and max_up does not matter; identical
  // paths give ".".
  if (*from_rest == '\0') return gen_strdup(*target_rest != '\0' ? target_rest : ".");
  if (max_up == 0) return nullptr;
  const int32_t levels = gen_path_depth(from_rest);
  if (levels > max_up || gen_is_absolute_path(from_rest) != 0) return nullptr;
  char* up = gen_strdup("..");
  // The first ".." is already in place, so the loop starts at 1. Joining keeps the leading ".."
  // components, and an empty target_rest leaves them alone, as from "/a/b" to "/a".
  for (int32_t i = 1; i < levels; ++i) up = gen_path_join_free(up, "..");
  return gen_path_join_free(up, target_rest);
}

}  // namespace

char gen_set_path_separator(char ch) {
  if (ch == '/' || ch == '\\') gen_path_separator_char = ch;
  return ch;
}

char gen_get_path_separator() { return gen_path_separator_char; }

// Joining and resolving.

char* gen_path_join(const char* dir, const char* name) {
  // An absolute name replaces dir and is copied without normalising. A name starting with '~' is
  // the exception and is appended below dir, whereas gen_path_resolve lets "~" or "~/x" replace
  // it. A null name is not absolute, so name[0] is read only when there is a name.
  if ((gen_is_absolute_path(name) != 0 && name[0] != '~') || dir == nullptr || dir[0] == '\0') {
    return gen_strdup(name);
  }
  const size_t dir_length = std::strlen(dir);
  const size_t name_length = name != nullptr ? std::strlen(name) : 0;
  // Adding a second separator would do more than look untidy: "/" and "a" would give "//a", which
  // the normaliser reads as a network root.
  const bool insert = name_length > 0 && !is_separator(dir[dir_length - 1]);
  char* result = new_string(dir_length + (insert ? 1 : 0) + name_length);
  std::memcpy(result, dir, dir_length);
  if (insert) result[dir_length] = gen_path_separator_char;
  if (name_length > 0) std::memcpy(result + dir_length + (insert ? 1 : 0), name, name_length);
  gen_path_normalize(result);
  // Components can cancel completely, as "a" with "..", and an empty string would no longer name
  // the directory, so "." is returned instead.
  if (result[0] == '\0') {
    gen_free_hook(result);
    return gen_strdup(".");
  }
  return result;
}

char* gen_path_join_free(char* dir, const char* name) {
  char* result = gen_path_join(dir, name);
  // Released last because gen_path_join reads dir while building the result; the caller must not
  // use dir afterwards.
  gen_free_hook(dir);
  return result;
}

char* gen_path_resolve(const char* dir, const char* name) {
  // When only one part is used it is copied as it stands; normalising happens only if both parts
  // are joined.
  if (name == nullptr || name[0] == '\0') return gen_strdup(dir);
  if (dir == nullptr || dir[0] == '\0' || gen_is_absolute_path(name) != 0) return gen_strdup(name);
  return gen_path_join(dir, name);
}

char* gen_path_resolve_free(char* dir, const char* name) {
  char* result = gen_path_resolve(dir, name);
  gen_free_hook(dir);
  return result;
}

char* gen_path_resolve3(const char* a, const char* b, const char* c) {
  return gen_path_resolve_free(gen_path_resolve(a, b), c);
}

char* gen_path_join3(const char* a, const char* b, const char* c) {
  // Inner steps resolve and only the last one joins, so a null or empty last part still yields a
  // normalised path, and a last part such as "~/x" is appended rather than taken alone.
  return gen_path_join_free(gen_path_resolve(a, b), c);
}

char* gen_path_join4(const char* a, const char* b, const char* c, const char* d) {
  return gen_path_join_free(gen_path_resolve3(a, b, c), d);
}

// Normalising.

char* gen_path_clean(char* path, bool host_form) {
  if (path != nullptr) CleanedPath(path).run(host_form);
  return path;
}

char* gen_path_normalize(char* path) { return gen_path_clean(path, true); }

char* gen_path_normalize_slashes(char* path) { return gen_path_clean(path, false); }

// Absolute paths and components.

int gen_is_absolute_path(const char* p) {
  if (p == nullptr || p[0] == '\0') return 0;
  // Any character before the colon counts, not just a letter, and "C:a" is absolute here too.
  // Reading p[1] is within bounds because p[0] is not the terminator.
  if (is_separator(p[0]) || p[1] == ':') return 1;
  // "~" and "~/x" count as absolute but "~name" does not; the loose variant accepts all three.
  if (p[0] == '~' && (p[1] == '\0' || is_separator(p[1]))) return 1;
  return 0;
}

bool gen_path_is_absolute(const char* p) { return gen_is_absolute_path(p) != 0; }

int gen_is_absolute_path_loose(const char* p) {
  if (p == nullptr || p[0] == '\0') return 0;
  return (is_separator(p[0]) || p[0] == '~' || p[1] == ':') ? 1 : 0;
}

char* gen_path_first_component(const char* p) {
  if (p == nullptr) return nullptr;
  while (is_separator(*p)) ++p;
  const char* end = p;
  while (*end != '\0' && !is_separator(*end) && *end != ':') ++end;
  // The colon belongs to the component, so "C:/a" gives "C:", while "/usr/lib" gives "usr".
  if (*end == ':') ++end;
  return gen_strndup(p, end - p);
}

const char* gen_path_after_first(const char* p) {
  if (p == nullptr) return nullptr;
  const char* start = p;
  while (is_separator(*start)) ++start;
  for (const char* c = start; *c != '\0'; ++c) {
    // A separator is kept in the result but a colon is skipped: "a/b" gives "/b" and "C:x" gives
    // "x".
    if (is_separator(*c)) return c;
    if (*c == ':') return c + 1;
  }
  // With a single component, a path with leading separators yields its last one onwards ("/a"
  // gives "/a"), and one without them yields null.
  return start > p ? start - 1 : nullptr;
}

int32_t gen_path_depth(const char* p) {
  if (p == nullptr || p[0] == '\0') return 0;
  // A path that starts without a separator has one component before the first separator, so "a/b"
  // and "/a/b" both give 2. Doubled separators are counted one by one, so callers should normalise
  // first.
  int32_t count = is_separator(p[0]) ? 0 : 1;
  const char* last = p;
  for (const char* c = p; *c != '\0'; ++c) {
    if (is_separator(*c)) ++count;
    last = c;
  }
  // A trailing separator adds no level, so "a/b/" is 2; the lower bound keeps "/" at 1.
  if (count >= 2 && is_separator(*last)) --count;
  return count;
}

// Directory and base name.

char* gen_dirname(const char* path) {
  if (path == nullptr) return nullptr;
  const char* cut = nullptr;
  for (const char* c = path; *c != '\0'; ++c) {
    if (is_separator(*c) || *c == ':') cut = c;
  }
  if (cut == nullptr) return nullptr;
  // The cut character stays where dropping it would change the meaning: "/a" gives "/", "C:a"
  // gives "C:" and "C:/a" gives "C:/", but "a/b" gives "a". The first test also keeps cut[-1]
  // inside the string.
  const bool keep = cut == path || *cut == ':' || cut[-1] == ':';
  return gen_strndup(path, (cut - path) + (keep ? 1 : 0));
}

const char* gen_basename(const char* path) {
  if (path == nullptr) return nullptr;
  const char* last = last_separator(path);
  if (last != nullptr) return last + 1;
  if (is_ascii_letter(path[0]) && path[1] == ':') return path + 2;
  return path;
}

const char* gen_basename_colon(const char* path) {
  if (path == nullptr) return nullptr;
  const char* result = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (is_separator(*c) || *c == ':') result = c + 1;
  }
  return result;
}

int gen_is_bare_name(const char* name) {
  // Comparing pointers is enough, because gen_basename returns its argument itself only when it
  // found no separator or drive to skip.
  return (name != nullptr && name[0] != '\0' && gen_basename(name) == name) ? 1 : 0;
}

int gen_is_bare_name_colon(const char* name) {
  return (name != nullptr && name[0] != '\0' && gen_basename_colon(name) == name) ? 1 : 0;
}

int gen_basename_equals(const char* path, const char* name) {
  const char* base = gen_basename(path);
  // A path ending in a separator has an empty base name and matches nothing, not even an empty
  // name. Unlike gen_path_same, the comparison respects case.
  if (base == nullptr || base[0] == '\0' || name == nullptr) return 0;
  return std::strcmp(base, name) == 0 ? 1 : 0;
}

// Comparing paths.

int gen_path_same(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  // Running until both texts end makes a length difference show up as a mismatch against the
  // terminator. Separators are not folded, so "a/b" and "a\b" differ.
  for (; *a != '\0' || *b != '\0'; ++a, ++b) {
    if (fold_lower(*a) != fold_lower(*b)) return 0;
  }
  return 1;
}

int gen_path_equal(const char* a, const char* b) { return gen_strequal(a, b); }

int gen_path_is_inside(const char* dir, const char* path) {
  if (dir == nullptr || path == nullptr || !has_prefix_folded(path, dir)) return 0;
  const size_t length = std::strlen(dir);
  if (length > 0 && is_separator(dir[length - 1])) return 1;
  // The prefix must end at a component boundary, or "/ab" would count as inside "/a". The path
  // "/a" is not inside "/a".
  return is_separator(path[length]) ? 1 : 0;
}

int gen_path_is_child(const char* dir, const char* path) {
  if (dir == nullptr || path == nullptr || !has_prefix_folded(path, dir)) return 0;
  const size_t length = std::strlen(dir);
  const char* rest = path + length;
  // The boundary test is skipped for an empty dir, so a plain name counts as a child of "".
  if (length > 0 && !is_separator(dir[length - 1]) && !is_separator(*rest)) return 0;
  while (is_separator(*rest)) ++rest;
  if (*rest == '\0') return 0;
  // Any later separator means a deeper level, and even a trailing one rejects the path: "/a/b/" is
  // no child of "/a".
  for (; *rest != '\0'; ++rest) {
    if (is_separator(*rest) || *rest == ':') return 0;
  }
  return 1;
}

namespace {

// A normalised copy that begins with the separator character.
char* rooted_normalized_copy(const char* text) {
  // The leading separator makes suffix matching work on whole components: "b/c" becomes "/b/c",
  // which ends "/a/b/c" but not "/a/xb/c".
  char* copy = gen_path_normalize(gen_strdup(text));
  const char separator = gen_path_separator_char;
  if (copy[0] == separator) return copy;
  char* rooted = gen_strjoin_char("", separator, copy);
  gen_free_hook(copy);
  return rooted;
}

}  // namespace

int gen_path_suffix_match(const char* path, const char* suffix, bool case_sensitive) {
  if (path == nullptr || suffix == nullptr) return 0;
  char* whole = rooted_normalized_copy(path);
  char* tail_copy = rooted_normalized_copy(suffix);
  const char separator = gen_path_separator_char;
  // Leading "." and ".." components say nothing about which components must match.
  const char* tail = tail_copy;
  // Each step stops on the next separator, so tail still begins with one: "/../inc/x.h" becomes
  // "/inc/x.h". The start of the block stays in tail_copy, which is needed to release it.
  while (tail[0] == separator && tail[1] == '.') {
    if (tail[2] == separator) {
      tail += 2;
    } else if (tail[2] == '.' && tail[3] == separator) {
      tail += 3;
    } else {
      break;
    }
  }
  const size_t whole_length = std::strlen(whole);
  const size_t tail_length = std::strlen(tail);
  int result = 0;
  if (tail_length <= whole_length) {
    const char* end = whole + whole_length - tail_length;
    result = case_sensitive ? (std::strcmp(end, tail) == 0 ? 1 : 0) : gen_strequal(end, tail);
  }
  gen_free_hook(whole);
  gen_free_hook(tail_copy);
  return result;
}

// Relative paths.

char* gen_path_relative(const char* from, const char* target, bool try_full, int32_t max_up) {
  if (from == nullptr || target == nullptr) return nullptr;
  if (try_full) {
    // The paths are tried as given first, and full paths are requested only when that fails.
    // Passing false ends the recursion after one level.
    char* result = gen_path_relative(from, target, false, max_up);
    if (result != nullptr) return result;
    char* full_from = gen_full_path(from);
    char* full_target = gen_full_path(target);
    result = gen_path_relative(full_from, full_target, false, max_up);
    gen_free_hook(full_from);
    gen_free_hook(full_target);
    return result;
  }
  // Count levels on normalised copies: a "." or doubled separator in from is
  // no level to climb.
  char* clean_from = gen_path_normalize(gen_strdup(from));
  char* clean_target = gen_path_normalize(gen_strdup(target));
  char* result = relative_of_normalized(clean_from, clean_target, max_up);
  gen_free_hook(clean_from);
  gen_free_hook(clean_target);
  return result;
}

// Extensions.

const char* gen_get_extension(const char* path) {
  const char* base = gen_basename(path);
  if (base == nullptr) return nullptr;
  const char* dot = std::strrchr(base, '.');
  if (dot == nullptr) return nullptr;
  // The extension is normally the text after the last dot of the base name, so "a." gives an empty
  // text and not null. The steps below step back over one or two trailing numbers to look for "so"
  // or "sa"; "libx.so.1.2.3" has three and gives "3".
  const char* text = dot + 1;
  // A versioned shared-object name such as libx.so.1 or libx.so.1.2.
  if (!is_digit(text[0]) || text - path < 5) return text;
  const size_t length = std::strlen(path);
  if (!is_digit(path[length - 1])) return text;
  size_t run = length - 1;
  while (run > 3 && is_digit(path[run - 1])) --run;
  if (path[run - 1] != '.') return text;
  size_t point = run - 1;
  // A digit before the point means a second number. For "libx.so.1.2" the point moves from index 9
  // to 7, and the three characters before it are ".so".
  if (point > 0 && is_digit(path[point - 1])) {
    run = point - 1;
    while (run > 3 && is_digit(path[run - 1])) --run;
    if (run == 0 || path[run - 1] != '.') return text;
    point = run - 1;
  }
  if (point >= 3 && path[point - 3] == '.' && path[point - 2] == 's') {
    if (path[point - 1] == 'o') return "so";
    if (path[point - 1] == 'a') return "sa";
  }
  return text;
}

int gen_has_extension(const char* path, const char* ext) {
  const char* found = gen_get_extension(path);
  if (found == nullptr) return 0;
  if (ext == nullptr) return 1;
  return gen_strequal(found, skip_leading_dot(ext));
}

int32_t gen_stem_length(const char* name) {
  if (name == nullptr) return 0;
  // Searches the whole text, so a dot in a directory name would count; pass a base name, as
  // gen_same_stem does.
  const char* dot = std::strrchr(name, '.');
  return static_cast<int32_t>(dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name));
}

int gen_same_stem(const char* a, const char* b) {
  const char* base_a = gen_basename(a);
  const char* base_b = gen_basename(b);
  if (base_a == nullptr || base_b == nullptr) return 0;
  const int32_t length = gen_stem_length(base_a);
  if (length != gen_stem_length(base_b)) return 0;
  // The lengths are already equal, so memcmp stays within both names. "src/a.c" and "a.h" match;
  // case matters.
  return std::memcmp(base_a, base_b, static_cast<size_t>(length)) == 0 ? 1 : 0;
}

char* gen_replace_extension(const char* path, const char* ext) {
  const char* new_ext = skip_leading_dot(ext);
  if (path == nullptr) return gen_strdup(new_ext);
  // Searching only the base name keeps dots in directories intact: "a.b/c" with "o" gives
  // "a.b/c.o". A null ext removes the extension, while an empty one leaves a final dot.
  const char* dot = std::strrchr(gen_basename(path), '.');
  const size_t keep = dot != nullptr ? static_cast<size_t>(dot - path) : std::strlen(path);
  const size_t ext_length = new_ext != nullptr ? std::strlen(new_ext) : 0;
  char* result = new_string(keep + (new_ext != nullptr ? 1 + ext_length : 0));
  std::memcpy(result, path, keep);
  if (new_ext != nullptr) {
    result[keep] = '.';
    std::memcpy(result + keep + 1, new_ext, ext_length);
  }
  return result;
}

char* gen_add_extension(const char* path, const char* ext) {
  const char* new_ext = skip_leading_dot(ext);
  if (path == nullptr) return gen_strdup(new_ext);
  if (new_ext == nullptr) return gen_strdup(path);
  return gen_strjoin_char(path, '.', new_ext);
}

char* gen_basename_replace_extension(const char* path, const char* ext) {
  return gen_replace_extension(gen_basename(path), ext);
}

char* gen_symbol_file_name(const char* path) {
  return gen_replace_extension(path, gen_getenv("TORVASYM", ".sym"));
}

char* gen_path_derive(const char* dir, const char* file, const char* suffix, const char* ext) {
  // Without a file, ext serves as the complete name below dir and keeps its leading dot.
  if (file == nullptr) return gen_path_join(dir, ext);
  // Builds dir, stem, suffix and new extension in one block: "out", "src/a.c", "_1" and "o" give
  // "out/a_1.o". The directory and extension of file are dropped. The size computed here must
  // cover exactly the pieces copied below, plus the terminator that new_string adds.
  const bool with_dir = dir != nullptr && dir[0] != '\0';
  const size_t dir_length = with_dir ? std::strlen(dir) : 0;
  const char* base = gen_basename(file);
  const char* dot = std::strrchr(base, '.');
  const size_t stem_length = dot != nullptr ? static_cast<size_t>(dot - base) : std::strlen(base);
  const size_t suffix_length = suffix != nullptr ? std::strlen(suffix) : 0;
  const char* new_ext = skip_leading_dot(ext);
  const size_t ext_length = new_ext != nullptr ? std::strlen(new_ext) : 0;
  char* result = new_string(dir_length + (with_dir ? 1 : 0) + stem_length + suffix_length +
                            (new_ext != nullptr ? 1 + ext_length : 0));
  char* out = result;
  if (with_dir) {
    std::memcpy(out, dir, dir_length);
    out += dir_length;
    *out++ = gen_path_separator_char;
  }
  std::memcpy(out, base, stem_length);
  out += stem_length;
  if (suffix_length > 0) {
    std::memcpy(out, suffix, suffix_length);
    out += suffix_length;
  }
  if (new_ext != nullptr) {
    *out++ = '.';
    std::memcpy(out, new_ext, ext_length);
  }
  // A separator was added even if dir already ended in one, so "out/" gives "out//a.o" until this
  // step reduces it to "out/a.o". With a null dir the name is left as built.
  if (dir != nullptr) gen_path_normalize(result);
  return result;
}
