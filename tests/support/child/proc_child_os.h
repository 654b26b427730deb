// What the process-runner child needs of the platform; defined in
// proc_child_posix.cpp and proc_child_win32.cpp.
#pragma once

// Standard input and output pass bytes as they are (no CR LF translation).
void untranslated_standard_streams();
