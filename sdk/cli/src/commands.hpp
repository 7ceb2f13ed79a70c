// The subcommands of `norve`, each run after its arguments are parsed and checked. Each returns
// the exit status: 0 success, 1 the operation failed (its error text is on standard error).
#pragma once

#include <optional>
#include <string>

#include <norve/assertion.hpp>

namespace norve::cli {

/// Where to find the server and the key, and the time limit of each exchange.
struct Connection {
  std::optional<std::string> server;
  std::optional<std::string> key;
  std::optional<double> timeoutSeconds;
};

int Keygen(const std::optional<std::string>& output, bool force);
int Id(const std::optional<std::string>& key);

/// One assertion from the flags: signed and sent (its hash printed), or with `dryRun` the signed
/// body printed and nothing sent.
int AssertOne(const Connection& connection, const norve::Assertion& assertion, bool dryRun);

/// One assertion per line of `input` ("-" for standard input), sent by `jobs` threads sharing one
/// client; "LINE HASH" per stored line in input order, "LINE error: TEXT" on standard error.
int AssertLines(const Connection& connection, const std::string& input, int jobs, bool dryRun);

int Skeptic(const Connection& connection, const std::string& subject, const std::string& predicate,
            bool json);

/// Checks every signature entry of each assertion in `input` offline.
int Verify(const std::string& input);
/// Prints each assertion's canonical message in hex.
int Canonical(const std::string& input);

}  // namespace norve::cli
