// Reading text: a line of any length into a growing buffer, trimmed lines
// with comments, words, whole files, the first line of a small file, a file
// split into words, the kind of an archive, counting lines, copying a file
// into a stream and appending formatted text to a file.
//
// A reader's buffer is the caller's pair {block from the allocation hooks or
// null, 32-bit size}; the readers grow it and update both, and a returned line
// points into it until the next call with the same pair. Files are opened
// through viewpathing. New strings and vectors belong to the caller.
#pragma once

#include <cstdint>
#include <cstdio>

// Stream readers: null at end of file (or failure); the pair stays the caller's.
char* gen_read_line(FILE* stream, char** buffer, int32_t* size);
char* gen_read_trimmed_line(FILE* stream, char** buffer, int32_t* size, bool skip_empty,
                            bool strip_comments);
char* gen_read_word(FILE* stream, char** buffer, int32_t* size);
// A new buffer with the next line and its newline; "" at end of file; null
// for a null stream.
char* gen_read_line_alloc(FILE* stream);
// 1 other, 2 "!<arch>\n", 3 "<aiaff>\n", 4 "!<elfa>\n", 5 "!<arch64>\n",
// 6 a magic with CR LF (reported), 0 a magic's first four bytes only. The
// stream position is kept.
int gen_archive_kind(FILE* stream, const char* name);
int gen_is_elf_file(FILE* stream);

// Whole files.
int32_t gen_read_file_into(const char* path, void* buffer, int32_t count);
int gen_read_file(const char* path, char** buffer_out, int32_t* size_out);
char* gen_read_file_or_exit(const char* path);
char* gen_read_text_file_or_exit(const char* path);
char* gen_read_first_line_of_file(const char* path);
char* gen_read_first_line(const char* dir, const char* sub, const char* name,
                          const char* default_value);
char** gen_split_words(const char* text, int32_t* count_out);
char** gen_read_words(const char* path, int32_t* count_out);
void gen_free_words(char** vector, int32_t count);
int32_t gen_count_lines(const char* path);
int gen_copy_file_to_stream(const char* path, FILE* stream);
int gen_copy_text_file_to_stream(const char* path, FILE* stream);
// The text is formatted by the library's own engine.
int gen_append_printf(const char* path, const char* format, ...);
