// Viewpathing: several directory trees (the nodes, named in NVPATH or, as
// (from, to) pairs, in NVSRPATH) seen as one. Node 0 is the writable tree; a
// file missing there is looked for in the lower nodes in order, and a file
// about to be written is first copied up into node 0, so lower nodes are
// never changed. The V_ calls are the library's file entry points; with the
// layer inactive each is the plain runtime call (opens retried on EINTR).
//
// Inside the layer '/' and '\\' compare as the same character. The state is
// process-wide and unguarded; the library is used from one thread. New
// strings belong to the caller (release with gen_free_hook).
#pragma once

#include <cstdint>
#include <cstdio>

struct gen_stat_record;

// Mode selection: 0 off, 1 SLOW (write-only opens copy up), 2 FAST.
void gen_viewpathing(int mode);

// File operations through the viewpath. Open flags and access modes are the
// platform's own (access: 0 existence, 2 write, 4 read; 1 is tested as 4).
int V_open(const char* path, int flags, int mode);
FILE* V_fopen(const char* path, const char* mode);
FILE* V_freopen(const char* path, const char* mode, FILE* stream);
int V_creat(const char* path, int mode);
int V_access(const char* path, int mode);
int V_access_nowrite(const char* path, int mode);
int V_stat(const char* path, gen_stat_record* status);
int V_chdir(const char* path);
int V_unlink(const char* path);

// Small operations.
int gen_fclose(FILE* stream);
void gen_set_stream_inherit(FILE* stream, bool inherit);
int vp_is_active();
const char* vp_get_nvpath();
char** gen_getviewpathnodes(int32_t* count, void* unused);
void vp_free();

// The runtime's calls without viewpathing (opens retried on EINTR).
int gen_raw_access(const char* path, int mode);
int gen_raw_chdir(const char* path);
int gen_raw_creat(const char* path, int mode);
int gen_raw_unlink(const char* path);
int gen_raw_open(const char* path, int flags, int mode);
FILE* gen_raw_fopen(const char* path, const char* mode);
FILE* gen_raw_freopen(const char* path, const char* mode, FILE* stream);
// gen_stat / gen_fstat that fail with ERANGE for sizes of 4 GiB and more.
int gen_stat_limit(const char* path, gen_stat_record* status);
int gen_fstat_limit(int fd, gen_stat_record* status);
int gen_raw_not_supported();

// Node mapping: new strings, or null when the path lies under no node.
char* vp_map_to_first_node(const char* path);
char* vp_find_in_next_node(const char* path);

// Canonical '/' forms, rewritten in place. V_compath returns its argument;
// V2_compath returns 0, or -1 with ENOENT for a path not beginning with '/'.
char* V_compath(char* path);
int V2_compath(char* path);

// The layer's inner steps, open for the library's own use and its tests.
// Lookup kinds: 0 read, 1 write with copy-up, 2 the name unchanged.
void V_get_vpath();
char* vp_node_path(const char* text);
char* vp_relative_to_root(const char* name);
char* vp_resolve(const char* name, int kind);
char* vp_resolve_pairs(const char* name);
int vp_copy_up(const char* name);
int vp_make_dir_like(const char* dir);
void vp_set_cwd(const char* name);
int vp_stat_nodes(const char* name, gen_stat_record* status);

// Test support: releases everything and returns the layer to its load-time
// state (inactive, SLOW, node list still to be read, no extra bits, no debug).
void vp_reset_for_tests();
