// Everything of the norve SDK in one include.
//
//   #include <norve/norve.hpp>
#pragma once

// First, and alone: under C++17 its error is the only one.
#include "norve/language.hpp"

#ifndef NORVE_LANGUAGE_TOO_OLD
#include "norve/assertion.hpp"
#include "norve/client.hpp"
#include "norve/errors.hpp"
#include "norve/json.hpp"
#include "norve/query.hpp"
#include "norve/result.hpp"
#include "norve/signals.hpp"
#include "norve/signer.hpp"
#include "norve/types.hpp"
#include "norve/version.hpp"
#endif
