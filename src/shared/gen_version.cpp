/*
 * Lays out the version stamps as blank-padded text at compile time and hands out pointers into
 * them at run time. The product text after the maker's name feeds both the number parse and the
 * version text, so the two follow whatever the stamp holds. The numbers are parsed on first
 * request and then cached. The sequence number is cached as well; it comes from a file in the site
 * configuration directory or, failing that, from the release name.
 */
#include "shared/gen_version.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "shared/gen_format.h"
#include "shared/gen_readfile.h"
#include "shared/indconfig.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

// Build data. A build may pass its own texts; these are the defaults.
#ifndef LPC2K_PRODUCT_MAKER
#define LPC2K_PRODUCT_MAKER "lpc2kflash developers"
#endif
#ifndef LPC2K_PRODUCT_NAME
#define LPC2K_PRODUCT_NAME "lpc2kflash"
#endif
#ifndef LPC2K_PRODUCT_VERSION
#define LPC2K_PRODUCT_VERSION "1.0.0"
#endif
#ifndef LPC2K_BUILD_HOST
#define LPC2K_BUILD_HOST "localhost"
#endif
#ifndef LPC2K_BUILD_USER
#define LPC2K_BUILD_USER "builder"
#endif
#ifndef LPC2K_VCS_LOCATION
#define LPC2K_VCS_LOCATION "lpc2kflash/main"
#endif
#ifndef LPC2K_VCS_CHANGE
#define LPC2K_VCS_CHANGE "0"
#endif
#ifndef LPC2K_RELEASE_NAME
#define LPC2K_RELEASE_NAME "v50"
#endif

namespace {

constexpr size_t kBodyLength = 379;
constexpr size_t kMarkerLength = 4;

// A stamp: "@(#)" and a blank-padded body, or a template: the body alone.
// Both are plain writable data, so that nothing folds their contents in at
// build time and a tool may fill a stamp space in the file afterwards.
struct StampText {
  // 384 bytes: marker, body and terminator. A template leaves the last four at zero.
  char text[kMarkerLength + kBodyLength + 1];
};

constexpr size_t text_length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// The source tree this file was built from: __FILE__ less "src/shared/...".
constexpr size_t tree_length(const char* file) {
  // Only lengths are compared, not the tail's text. For "/w/src/shared/gen_version.cpp" it is 29 -
  // 26 - 1 = 2, which leaves "/w"; the extra 1 drops the separator. A path no longer than the tail
  // is kept whole.
  const size_t n = text_length(file);
  constexpr const char kTail[] = "src/shared/gen_version.cpp";
  constexpr size_t tail = sizeof kTail - 1;
  return n > tail ? n - tail - 1 : n;
}

constexpr StampText make_stamp(bool marker, const char* a, const char* b = "", const char* c = "",
                               const char* d = "", const char* e = "", const char* f = "",
                               size_t f_length = static_cast<size_t>(-1)) {
  // Text beyond the limit is cut and a short body is filled with blanks, so each stamp has the
  // same length and gen_stamp_if_filled can compare position by position.
  StampText stamp{};
  size_t used = 0;
  const size_t limit = (marker ? kMarkerLength : 0) + kBodyLength;
  auto put = [&](const char* part, size_t length) {
    for (size_t i = 0; i < length && part[i] != '\0' && used < limit; ++i) stamp.text[used++] = part[i];
  };
  if (marker) put("@(#)", kMarkerLength);
  for (const char* part : {a, b, c, d, e}) put(part, text_length(part));
  // The default f_length is the largest size_t, so the copy then stops at the terminator; a
  // smaller value cuts the text, as for the tree part of __FILE__.
  put(f, f_length);
  while (used < limit) stamp.text[used++] = ' ';
  stamp.text[used] = '\0';
  return stamp;
}

constexpr char kMakerPrefix[] = LPC2K_PRODUCT_MAKER ", ";

constinit StampText product_stamp =
    make_stamp(true, kMakerPrefix, LPC2K_PRODUCT_VERSION " " LPC2K_PRODUCT_NAME);
constinit StampText product_template = make_stamp(false, kMakerPrefix, "[Version] " LPC2K_PRODUCT_NAME);
// Stamp and template hold the same body, so kind 3 gives null until the stamp is overwritten. The
// other three stamps differ from their templates from the start.
constinit StampText customer_stamp = make_stamp(true, "[Customer version stamp space]");
constinit StampText customer_template = make_stamp(false, "[Customer version stamp space]");
constinit StampText directory_stamp =
    make_stamp(true, "[Directory] ", LPC2K_BUILD_HOST, ":", "", "", __FILE__, tree_length(__FILE__));
constinit StampText directory_template = make_stamp(false, "[Directory]");
constinit StampText vcinfo_stamp = make_stamp(true, "[VCInfo] ", LPC2K_VCS_LOCATION, " change ",
                                              LPC2K_VCS_CHANGE, " user " LPC2K_BUILD_USER);
constinit StampText vcinfo_template = make_stamp(false, "[VCInfo]");

// With the default maker text the prefix has 23 characters, so the skip is 4 + 23 = 27 and kind 2
// starts at "1.0.0 lpc2kflash".
constexpr int kProductSkip = static_cast<int>(kMarkerLength + sizeof kMakerPrefix - 1);

// Ten words, most significant byte first; index 0 is the last word: the
// version packed as major, minor, patch bytes, and the release sequence.
constinit unsigned char stamp_words[40] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 149, 0, 1, 0, 0,
};

constinit int version_major = 0;
constinit int version_minor = 0;
constinit int version_patch = 0;
constinit int sequence_cache = -1;
constinit char version_text_buffer[160] = {};

const char* stamp_of_kind(const StampText& stamp, const StampText& stamp_template, int kind,
                          int kind2_skip) {
  switch (kind) {
    case 1:
      return stamp.text + kMarkerLength;
    case 2:
      // Stamps without a kind 2 pass a skip of 0 and get the kind 0 text, marker included, as
      // unknown kinds do.
      if (kind2_skip > 0) return stamp.text + kind2_skip;
      return stamp.text;
    case 3:
      return gen_stamp_if_filled(stamp.text, stamp_template.text,
                                 kind2_skip > 0 ? kind2_skip : static_cast<int>(kMarkerLength));
    default:
      return stamp.text;
  }
}

int non_negative(int value) { return value < 0 ? 0 : value; }

void trim_trailing_blanks(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

// The first line of name in dir as a number above 0, or 0.
int sequence_from(const char* dir, const char* name, bool* present) {
  char* line = gen_read_first_line(dir, nullptr, name, nullptr);
  *present = line != nullptr;
  // present tells an unreadable file from one without a usable number; both give 0.
  const int value = line != nullptr ? gen_strtoul_int(line, nullptr, 10) : 0;
  gen_free_hook(line);
  return value > 0 ? value : 0;
}

}  // namespace

const char* get_version_stamp(int kind) { return stamp_of_kind(product_stamp, product_template, kind, kProductSkip); }
const char* get_customer_stamp(int kind) { return stamp_of_kind(customer_stamp, customer_template, kind, 0); }
const char* get_directory_stamp(int kind) { return stamp_of_kind(directory_stamp, directory_template, kind, 0); }
const char* get_vcinfo_stamp(int kind) { return stamp_of_kind(vcinfo_stamp, vcinfo_template, kind, 0); }

// The stamp is compared from behind its marker, but the template from its first character, since
// templates carry no marker. The returned pointer lies inside stamp.
const char* gen_stamp_if_filled(const char* stamp, const char* stamp_template, int skip) {
  if (stamp == nullptr || stamp_template == nullptr) return nullptr;
  const char* body = stamp + kMarkerLength;
  for (size_t i = 0; i < kBodyLength; ++i) {
    const char s = body[i];
    const char t = stamp_template[i];
    if (s == '\0') {
      // A stamp that ends early counts as filled only when the template
      // still has text to come.
      for (size_t j = i; j < kBodyLength && stamp_template[j] != '\0'; ++j) {
        // Blanks left in the template do not count, so a stamp that merely lost its padding is
        // still unfilled.
        if (stamp_template[j] != ' ') return stamp + skip;
      }
      return nullptr;
    }
    if (s != t) return stamp + skip;
  }
  return nullptr;
}

bool gen_parse_version_numbers(const char* product_text, int* major, int* minor, int* patch) {
  const char* digit = product_text;
  while (digit != nullptr && *digit != '\0' && !(*digit >= '0' && *digit <= '9')) ++digit;
  char* end = nullptr;
  const int value = (digit != nullptr && *digit != '\0') ? non_negative(gen_strtoul_int(digit, &end, 0)) : 0;
  // Null text, text without digits and a leading zero value all end here.
  if (value == 0) {
    *major = 7;
    return false;
  }
  *major = value;
  if (end != nullptr && *end == '.') {
    *minor = non_negative(gen_strtoul_int(end + 1, &end, 0));
    if (end != nullptr && *end == '.') *patch = non_negative(gen_strtoul_int(end + 1, &end, 0));
  }
  return true;
}

// The result need not be buffer: without the prefix, nonblank product text comes back itself,
// padding included, and buffer stays unwritten.
const char* gen_format_version_text(const char* product_text, bool prefixed, char* buffer,
                                    int32_t capacity) {
  if (buffer == nullptr || capacity <= 0) return nullptr;
  if (product_text != nullptr && gen_is_blank_string(product_text) == 0) {
    if (!prefixed) return product_text;
    if (gen_strncaseprefix(product_text, "Version ", 8) != 0) {
      // "Version 5.2" becomes "V5.2". At most 120 characters are taken, and the stamp's blank
      // padding is cut afterwards.
      gen_snprintf(buffer, static_cast<size_t>(capacity), "V%-0.120s", product_text + 8);
      trim_trailing_blanks(buffer);
      return buffer;
    }
  }
  int major = 0;
  int minor = 0;
  int patch = 0;
  // Null or blank text also gets here and yields "Version 7.0" or "V7.0"; the default stamp yields
  // "V1.0", as a patch of 0 is left out.
  gen_parse_version_numbers(product_text, &major, &minor, &patch);
  const char* lead = prefixed ? "V" : "Version ";
  if (patch == 0) {
    gen_snprintf(buffer, static_cast<size_t>(capacity), "%s%d.%d", lead, major, minor);
  } else {
    gen_snprintf(buffer, static_cast<size_t>(capacity), "%s%d.%d.%d", lead, major, minor, patch);
  }
  return buffer;
}

int gen_version_major(int* minor, int* patch) {
  // The parse leaves a major above 0 even when it fails, so it runs once.
  if (version_major <= 0) {
    // Kind 2 skips the maker's name, whose digits would otherwise be read first: the default one
    // contains a 2.
    gen_parse_version_numbers(get_version_stamp(2), &version_major, &version_minor, &version_patch);
  }
  if (minor != nullptr) *minor = version_minor;
  if (patch != nullptr) *patch = version_patch;
  return version_major;
}

int gen_version_major_only() { return gen_version_major(nullptr, nullptr); }

const char* gen_version_text(bool prefixed) {
  return gen_format_version_text(get_version_stamp(2), prefixed, version_text_buffer,
                                 sizeof version_text_buffer);
}

int gen_release_sequence(const char* release_name) {
  if (gen_streq(release_name, "v50") != 0) return 149;
  if (gen_streq(release_name, "v54") != 0) return 219;
  return 1000000;
}

int gen_sequence_number() {
  // -1 marks an empty cache; a stored value is above 0.
  if (sequence_cache != -1) return sequence_cache;
  const char* dir = gen_getsitedefaultconfigdir(2);
  int value = 0;
  if (dir != nullptr) {
    bool present = false;
    value = sequence_from(dir, ".comp_sequence", &present);
    // The second file is read only when the first is absent. A first file without a positive
    // number leads straight to the release name's number.
    if (!present) value = sequence_from(dir, ".sequence", &present);
  }
  sequence_cache = value > 0 ? value : gen_release_sequence(LPC2K_RELEASE_NAME);
  return sequence_cache;
}

int32_t get_stamp_word(int index) {
  if (index < 0 || index > 9) return -1;
  // Index 0 is the last four bytes: 0, 1, 0, 0 gives 0x00010000, version 1.0. Index 1 gives 149.
  const unsigned char* word = stamp_words + 4 * (9 - index);
  return static_cast<int32_t>((static_cast<uint32_t>(word[0]) << 24) | (static_cast<uint32_t>(word[1]) << 16) |
                              (static_cast<uint32_t>(word[2]) << 8) | word[3]);
}

void gen_version_reset_for_tests() {
  version_major = 0;
  version_minor = 0;
  version_patch = 0;
  sequence_cache = -1;
}
