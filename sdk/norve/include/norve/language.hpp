// The language level norve needs: C++20 or later. Compiled with an earlier one (`-std=c++17`),
// `norve/norve.hpp` stops at a single error, "norve needs C++20 or later", instead of pages of
// errors about what C++17 lacks; any other norve header stops right after it. Every public header
// includes this one (through norve/export.hpp) before anything else of norve.
//
//   #include <norve/norve.hpp>   // built with -std=c++20, -std=c++23, -std=gnu++20, ...
#pragma once

/// The language level the compiler works to, as `__cplusplus` gives it (MSVC keeps that at
/// 199711L unless /Zc:__cplusplus is given; its _MSVC_LANG tells the truth).
#if defined(_MSVC_LANG) && _MSVC_LANG > __cplusplus
#define NORVE_CPLUSPLUS _MSVC_LANG
#else
#define NORVE_CPLUSPLUS __cplusplus
#endif

#if NORVE_CPLUSPLUS < 202002L
#error "norve needs C++20 or later"
/// Defined when the language level is too old; norve.hpp then includes nothing else.
#define NORVE_LANGUAGE_TOO_OLD 1
#endif
