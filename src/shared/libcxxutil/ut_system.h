// The utility classes' process support in one include: command lines and
// argument vectors, pipes and children, the process runner, documents and
// child waits, and the scoped working directory.
#pragma once

#include "shared/libcxxutil/ut_cmdline.h"
#include "shared/libcxxutil/ut_command.h"
#include "shared/libcxxutil/ut_document.h"
#include "shared/libcxxutil/ut_pipe.h"
#include "shared/libcxxutil/ut_scopedchdir.h"
