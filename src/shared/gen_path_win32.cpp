#include "shared/gen_path_os.h"

// The start-up initialisation will set this through gen_set_path_separator;
// until that exists the platform's own separator is the initial value.
constinit char gen_path_separator_char = '\\';
