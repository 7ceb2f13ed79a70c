// The flags for a real deployment: the CA to trust, a client certificate, and headers of the
// user's own (a token for the server or a gateway in front of it), read from the command line or
// from a file so that secrets stay out of argv and `ps`.
//
//   norve skeptic --server https://assertions.example --ca-file ca.pem
//       --header @/run/secrets/norve-headers --subject ... --predicate ...
//
// where the file holds one "Name: value" a line ("Authorization: Bearer ...").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <norve/client.hpp>
#include <norve/result.hpp>

namespace norve::cli {

/// --ca-file (else $NORVE_CA_FILE), --ca-path, --cert, --cert-key, and --header, repeatable:
/// 'Name: value' or @FILE (else the lines of $NORVE_HEADERS_FILE).
class TransportFlags {
 public:
  TransportFlags() = default;
  TransportFlags(const TransportFlags&) = delete;
  TransportFlags& operator=(const TransportFlags&) = delete;
  /// Wipes the header values: they may be secrets.
  ~TransportFlags();

  /// Adds the flags to `app`; the headers are read once `app` is parsed, and a header file that
  /// cannot be read, or a line that is not 'Name: value', is a usage error naming the file and
  /// the line (never a value).
  void Add(CLI::App* app);
  /// Puts what was given into `options`.
  void Apply(norve::ClientOptions& options) const;

  /// Reads one --header argument (or, with `fromFile`, the file it names) into `headers`.
  static norve::Result<void> ReadHeaders(const std::string& argument, bool fromFile,
                                         std::vector<std::pair<std::string, std::string>>& headers);

 private:
  void load();

  std::string caFile_, caPath_, cert_, certKey_;
  std::vector<std::string> headerArguments_;
  CLI::Option* headerOption_ = nullptr;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace norve::cli
