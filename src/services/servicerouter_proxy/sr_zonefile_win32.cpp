// Windows: the temporary directory is the user's own already; a process is
// this user's when its token names the same user as this process's token.
#include <windows.h>

#include <vector>

#include "services/servicerouter_proxy/sr_zonefile_os.h"
#include "shared/indgen_string.h"

namespace {

// The user of a process's token, kept in buffer; null when it cannot be read.
PSID token_user(HANDLE process, std::vector<unsigned char>* buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  PSID user = nullptr;
  if (size >= sizeof(TOKEN_USER)) {
    buffer->resize(size);
    if (GetTokenInformation(token, TokenUser, buffer->data(), size, &size)) {
      user = reinterpret_cast<TOKEN_USER*>(buffer->data())->User.Sid;
    }
  }
  CloseHandle(token);
  return user;
}

}  // namespace

char* sr_os_zone_directory(const char* tmpdir) { return gen_strdup(tmpdir); }

SrZoneFileKind sr_os_zone_file_kind(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return SrZoneFileKind::kMissing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return SrZoneFileKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return SrZoneFileKind::kNotAFile;
  return SrZoneFileKind::kOwnFile;
}

bool sr_os_process_of_user(int32_t pid) {
  if (pid <= 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                               static_cast<DWORD>(pid));
  if (process == nullptr) return false;  // gone, or not this user's to look at
  bool ours = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;  // still running
  if (ours) {
    std::vector<unsigned char> theirs;
    std::vector<unsigned char> mine;
    PSID theirUser = token_user(process, &theirs);
    PSID myUser = token_user(GetCurrentProcess(), &mine);
    ours = theirUser != nullptr && myUser != nullptr && EqualSid(theirUser, myUser);
  }
  CloseHandle(process);
  return ours;
}
