// Windows side of the process-runner child.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "proc_child_os.h"

void untranslated_standard_streams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}
