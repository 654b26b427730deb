// Platform part of the zone file: where the file lives, what stands at its
// path, and whether the router it names runs as this user.
#pragma once

#include <cstdint>

// The directory for zone files inside tmpdir (a new text), or null with an
// error when it cannot be made safe for this user.
char* sr_os_zone_directory(const char* tmpdir);

// What stands at a zone file's path; only kOwnFile may be read. A link is
// not followed.
enum class SrZoneFileKind { kMissing, kOwnFile, kLink, kNotAFile, kOtherUsers };
SrZoneFileKind sr_os_zone_file_kind(const char* path);

// Whether pid is a running process of this user; an id of 0 or less never
// is. A process of another user does not stand for a live router here,
// even though it runs.
bool sr_os_process_of_user(int32_t pid);
