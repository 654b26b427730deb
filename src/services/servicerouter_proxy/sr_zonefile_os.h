// Platform part of the zone file: where the file lives and whose it is.
#pragma once

// The directory for zone files inside tmpdir (a new text), or null with an
// error when it cannot be made safe for this user.
char* sr_os_zone_directory(const char* tmpdir);
// Whether an existing file belongs to this user (false when it is missing).
bool sr_os_owned_by_user(const char* path);
