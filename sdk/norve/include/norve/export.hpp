// What the norve library exports. The library is built with hidden visibility, so that only its
// public interface is part of the shared library's ABI; every public header declares that
// interface between NORVE_API_BEGIN and NORVE_API_END, after its own includes:
//
//   #include "norve/export.hpp"
//
//   NORVE_API_BEGIN
//   namespace norve {
//   ...
//   }  // namespace norve
//   NORVE_API_END
//
// A region rather than a mark on each declaration: whatever a header gains is exported with it,
// and the libraries it includes keep their own visibility.
#pragma once

// Every public header includes this one, so the language level is checked here. Under it, the rest
// of a header would fail for want of C++20: a missing include ends the compilation at once.
#include "norve/language.hpp"
#ifdef NORVE_LANGUAGE_TOO_OLD
#include <norve-needs-cxx20-or-later>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define NORVE_API_BEGIN _Pragma("GCC visibility push(default)")
#define NORVE_API_END _Pragma("GCC visibility pop")
#else
#define NORVE_API_BEGIN
#define NORVE_API_END
#endif
