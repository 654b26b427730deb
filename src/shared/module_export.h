// Marks the module's exported C entry points. Everything else is hidden: the
// build compiles with hidden visibility and the Linux link applies a version
// script, so an accidental export fails the export-list test.
#pragma once

#if defined(_WIN32)
#define LPC2K_EXPORT extern "C" __declspec(dllexport)
#else
#define LPC2K_EXPORT extern "C" __attribute__((visibility("default")))
#endif
