// POSIX side of the process-runner child: streams are untranslated already.
#include "proc_child_os.h"

void untranslated_standard_streams() {}
