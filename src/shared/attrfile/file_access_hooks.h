// The record through which the owner of an attribute file takes part in
// reading and writing it: macro names it defines, the command runner of the
// eval_cmd built-in, acceptance of each file before it is read, opening of
// files and a call before each node is written. Every field is optional; the
// call-throughs take a record that may be null and fall back to the default
// (nothing defined, no command runner, every file accepted, V_fopen).
#pragma once

#include <cstdint>
#include <cstdio>

struct FileAccessHooks {
  using ReleaseFn = void (*)(void* user);
  using IsDefinedFn = bool (*)(void* user, const char* name);
  using GetValueFn = const char* (*)(void* user, const char* name);
  using EvalCmdFn = char* (*)(void* user, const char* command);
  using AcceptFileFn = bool (*)(void* user, const char* fromFile, const char* path, int32_t depth);
  using OpenFn = FILE* (*)(void* user, const char* path, const char* mode);
  using BeforeWriteNodeFn = void (*)(void* user, FILE* stream, const char* prefix, bool flat);

  void* userData = nullptr;
  ReleaseFn releaseFn = nullptr;
  IsDefinedFn isDefinedFn = nullptr;
  GetValueFn getValueFn = nullptr;
  EvalCmdFn evalCmdFn = nullptr;
  AcceptFileFn acceptFileFn = nullptr;
  OpenFn openFn = nullptr;
  BeforeWriteNodeFn beforeWriteNodeFn = nullptr;

  FileAccessHooks() = default;
  FileAccessHooks(void* user, ReleaseFn release, IsDefinedFn isDefined, GetValueFn getValue,
                  EvalCmdFn evalCmd, AcceptFileFn acceptFile, OpenFn open,
                  BeforeWriteNodeFn beforeWriteNode)
      : userData(user),
        releaseFn(release),
        isDefinedFn(isDefined),
        getValueFn(getValue),
        evalCmdFn(evalCmd),
        acceptFileFn(acceptFile),
        openFn(open),
        beforeWriteNodeFn(beforeWriteNode) {}

  // Call-throughs; hooks may be null.
  static bool isDefined(const FileAccessHooks* hooks, const char* name);
  static const char* getValue(const FileAccessHooks* hooks, const char* name);
  // A new text (gen_free_hook) or null. There is no default command runner.
  static char* evalCommand(const FileAccessHooks* hooks, const char* command);
  static bool acceptFile(const FileAccessHooks* hooks, const char* fromFile, const char* path,
                         int32_t depth);
  static FILE* openFile(const FileAccessHooks* hooks, const char* path, const char* mode);
  static void beforeWriteNode(const FileAccessHooks* hooks, FILE* stream, const char* prefix,
                              bool flat);
  // Calls the release callback (when set); with deleteIt also deletes the
  // record, which must then come from new.
  static void release(FileAccessHooks* hooks, bool deleteIt);
};
