// What every unit of the module is built with, checked where the compiler
// can see it. Reached from host/ref.h, host/text_table.h and
// settings/settings.h, so every unit includes it (scripts/check-includes
// checks that).
#pragma once

// No C++ exceptions: a daemon thread that wakes while the host finalises is
// ended with pthread_exit, whose forced unwinding would run the cleanups of
// every C++ frame on its stack (releasing references without the host's
// lock) and end the process at any noexcept frame. Without exception tables
// nothing runs there and the thread just ends. It also means no standard
// library allocation may be used: one that fails would abort the process
// instead of raising MemoryError. Host memory (PyMem_*, host objects) and
// `new (std::nothrow)` are what the module allocates with.
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#error "orbivane.tools.search must be built with -fno-exceptions (see src/host/build_rules.h)"
#endif
