/*
 * Forwards each request to the matching callback, passing userData first, or takes a default when
 * the record or that callback is null. Both are tested on each call, so a callback may be set or
 * cleared between calls.
 */
#include "shared/attrfile/file_access_hooks.h"

#include "shared/gen_viewpath.h"

bool FileAccessHooks::isDefined(const FileAccessHooks* hooks, const char* name) {
  if (hooks == nullptr || hooks->isDefinedFn == nullptr) return false;
  return hooks->isDefinedFn(hooks->userData, name);
}

const char* FileAccessHooks::getValue(const FileAccessHooks* hooks, const char* name) {
  if (hooks == nullptr || hooks->getValueFn == nullptr) return nullptr;
  return hooks->getValueFn(hooks->userData, name);
}

char* FileAccessHooks::evalCommand(const FileAccessHooks* hooks, const char* command) {
  if (hooks == nullptr || hooks->evalCmdFn == nullptr) return nullptr;
  return hooks->evalCmdFn(hooks->userData, command);
}

// Unlike isDefined, this answers true without a callback, so that a record which leaves the field
// unset does not block reading.
bool FileAccessHooks::acceptFile(const FileAccessHooks* hooks, const char* fromFile,
                                 const char* path, int32_t depth) {
  if (hooks == nullptr || hooks->acceptFileFn == nullptr) return true;
  return hooks->acceptFileFn(hooks->userData, fromFile, path, depth);
}

FILE* FileAccessHooks::openFile(const FileAccessHooks* hooks, const char* path, const char* mode) {
  if (hooks == nullptr || hooks->openFn == nullptr) return V_fopen(path, mode);
  return hooks->openFn(hooks->userData, path, mode);
}

void FileAccessHooks::beforeWriteNode(const FileAccessHooks* hooks, FILE* stream,
                                      const char* prefix, bool flat) {
  if (hooks == nullptr || hooks->beforeWriteNodeFn == nullptr) return;
  hooks->beforeWriteNodeFn(hooks->userData, stream, prefix, flat);
}

// The callback runs before the delete because it is read from the record. The field is not
// cleared, so a record kept with deleteIt false must not be released twice unless its callback
// allows that.
void FileAccessHooks::release(FileAccessHooks* hooks, bool deleteIt) {
  if (hooks == nullptr) return;
  if (hooks->releaseFn != nullptr) hooks->releaseFn(hooks->userData);
  if (deleteIt) delete hooks;
}
