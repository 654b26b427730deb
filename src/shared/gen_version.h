// The module's version stamps and numbers: four fixed-size text stamps
// (product, customer, build directory, version control) that a tool may fill
// in after the build, each beside a template copy so that the module can tell
// whether it was; the major, minor and patch numbers and a version text from
// the product stamp; the release sequence number; the stamp words.
//
// Stamp kinds: 0 the what-string form (with its "@(#)" marker), 1 the plain
// text, 2 (product only) the text after the maker's name, 3 the filled-in
// text or null. Every text returned belongs to the library.
#pragma once

#include <cstdint>

const char* get_version_stamp(int kind);
const char* get_customer_stamp(int kind);
const char* get_directory_stamp(int kind);
const char* get_vcinfo_stamp(int kind);

// The stamp from position skip on when its body differs from the template's
// (both bodies follow a four-character marker), else null.
const char* gen_stamp_if_filled(const char* stamp, const char* stamp_template, int skip);

int gen_version_major(int* minor, int* patch);
int gen_version_major_only();
// Each call overwrites the text of the previous one.
const char* gen_version_text(bool prefixed);
int gen_sequence_number();
int32_t get_stamp_word(int index);

// The rules behind the functions above, applied to a given product text
// (the kind-2 text): the numbers it yields (true when the parse succeeded;
// on failure major is 7), and its version text into buffer.
bool gen_parse_version_numbers(const char* product_text, int* major, int* minor, int* patch);
const char* gen_format_version_text(const char* product_text, bool prefixed, char* buffer,
                                    int32_t capacity);
// The release sequence number of a release name.
int gen_release_sequence(const char* release_name);

// Test support: forgets the cached version numbers and sequence number.
void gen_version_reset_for_tests();
