/*
 * Turns command-line transport flags into client options, keeping header values out of error
 * messages. Add binds the flags to members and registers load, which runs once parsing is done and
 * fills headers_ through ReadHeaders, either from the --header arguments or from the file named in
 * the environment. Apply then copies the members out, so it must come after the parse. Failures
 * travel as Result values up to load, which turns them into usage errors.
 */
#include "transport_flags.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace norve::cli {
namespace {

// A header file is a few lines; anything much larger is not one.
constexpr std::size_t kMaxHeaderFile = 1 << 20;

// The writes go through a volatile pointer so the compiler cannot drop them as dead stores before
// the clear. Zeroing must come first, since clear sets the size to 0.
void wipe(std::string& text) noexcept {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = '\0';
  text.clear();
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Name: value" as a name and its value (spaces around the value dropped); the SDK checks both.
std::optional<std::pair<std::string, std::string>> headerOf(std::string_view line) {
  // Only the first colon splits, so "A: b:c" gives "A" and "b:c". An empty name is refused, an
  // empty value is not.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::pair{std::string(line.substr(0, colon)),
                   std::string(trimmed(line.substr(colon + 1)))};
}

// The whole file, wiped by the caller.
norve::Result<std::string> readSmallFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return norve::Error::Plain("cannot read " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  // Reading stops once the text passes the limit, so at most 1048576 + 4096 bytes are held. A file
  // of exactly 1048576 bytes is still accepted.
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() <= kMaxHeaderFile) {
    text.append(buffer, n);
  }
  // The error flag has to be read before fclose ends the stream.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  // The stack buffer holds file content too, so it is zeroed on success and failure alike.
  volatile char* b = buffer;
  for (std::size_t i = 0; i < sizeof buffer; ++i) b[i] = '\0';
  if (failed) {
    wipe(text);
    return norve::Error::Plain("cannot read " + path);
  }
  if (text.size() > kMaxHeaderFile) {
    wipe(text);
    return norve::Error::Plain(path + " is larger than " + std::to_string(kMaxHeaderFile) +
                               " bytes: not a header file");
  }
  return text;
}

}  // namespace

TransportFlags::~TransportFlags() {
  for (auto& [name, value] : headers_) wipe(value);
  for (std::string& argument : headerArguments_) wipe(argument);
}

void TransportFlags::Add(CLI::App* app) {
  app->add_option("--ca-file", caFile_,
                  "CA certificates (PEM) to trust for https, in place of the system's")
      ->type_name("FILE")
      ->envname("NORVE_CA_FILE");
  app->add_option(
         "--ca-path", caPath_,
         "Folder of hashed CA certificates (openssl rehash) to trust, in place of the system's")
      ->type_name("DIR");
  CLI::Option* cert =
      app->add_option("--cert", cert_, "Client certificate (PEM) for a server that asks for one")
          ->type_name("FILE");
  app->add_option("--cert-key", certKey_, "Its key (PEM), when it is not in the --cert file")
      ->type_name("FILE")
      ->needs(cert);
  // One value per --header keeps the words after it from being taken as more headers; take_all
  // collects the repeats.
  headerOption_ = app->add_option("--header", headerArguments_,
                                  "'Name: value' to send with every request, or @FILE for the "
                                  "lines of FILE (else of $NORVE_HEADERS_FILE); repeatable")
                      ->type_name("HEADER")
                      ->expected(1)
                      ->take_all();
  // The callback captures this, so the object must outlive the parse at the same address.
  app->final_callback([this] { load(); });
}

void TransportFlags::load() {
  if (headerOption_->count() > 0) {
    for (const std::string& argument : headerArguments_) {
      if (auto ok = ReadHeaders(argument, false, headers_); !ok) {
        throw CLI::ValidationError("--header", ok.error().text());
      }
    }
    // Any --header on the command line means the environment's file is not read at all.
    return;
  }
  const char* file = std::getenv("NORVE_HEADERS_FILE");
  if (file == nullptr || *file == '\0') return;
  if (auto ok = ReadHeaders(file, true, headers_); !ok) {
    throw CLI::ValidationError("NORVE_HEADERS_FILE", ok.error().text());
  }
}

norve::Result<void> TransportFlags::ReadHeaders(
    const std::string& argument, bool fromFile,
    std::vector<std::pair<std::string, std::string>>& headers) {
  // The "@" is expanded once: "@@a" reads the file "@a".
  if (!fromFile && argument.starts_with('@')) return ReadHeaders(argument.substr(1), true, headers);
  if (!fromFile) {
    auto header = headerOf(argument);
    // The argument itself is not shown: it may be a token given without its name.
    if (!header) return norve::Error::Plain("a header is 'Name: value' or @FILE");
    headers.push_back(std::move(*header));
    return {};
  }
  auto text = readSmallFile(argument);
  if (!text) return text.error();
  std::string_view rest = *text;
  // A bad line is remembered rather than returned at once, so the wipe below runs either way.
  // Headers from earlier lines stay in the vector.
  std::optional<norve::Error> failure;
  for (long line = 1; !rest.empty() && !failure; ++line) {
    const std::size_t end = rest.find('\n');
    std::string_view one = rest.substr(0, end);
    // Without a final line break, end is npos and end + 1 would wrap to 0, repeating the last line
    // forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    // Skipped lines still advance the count, so errors give the file's own line number. "#" marks
    // a comment only in the first column.
    if (trimmed(one).empty() || one.front() == '#') continue;  // blank lines and comments
    auto header = headerOf(one);
    if (!header) {
      failure = norve::Error::Plain(argument + " line " + std::to_string(line) +
                                    ": a header is 'Name: value'");
    } else {
      headers.push_back(std::move(*header));
    }
  }
  wipe(*text);
  if (failure) return *failure;
  return {};
}

void TransportFlags::Apply(norve::ClientOptions& options) const {
  options.CaFile = caFile_;
  options.CaPath = caPath_;
  options.ClientCertFile = cert_;
  options.ClientKeyFile = certKey_;
  options.Headers = headers_;
}

}  // namespace norve::cli
