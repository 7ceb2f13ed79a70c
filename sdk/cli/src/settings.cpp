/*
 * Turns flags and environment variables into a server URL and a key path, and prepares the
 * directories for a new key file. The lookups share one helper that treats an empty variable as
 * unset, and a given flag wins over them. DefaultKeyPath is the last resort of KeyPath. Failures
 * come back as error results, not exceptions of this code's own.
 */
#include "settings.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace norve::cli {
namespace {

// A returned string has at least one character, which lets DefaultKeyPath call front() on it.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string ServerURL(const std::optional<std::string>& flag) {
  std::string url = flag ? *flag : env("NORVE_SERVER").value_or(kDefaultServer);
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

norve::Result<std::filesystem::path> DefaultKeyPath(bool forWriting) {
  // A relative value is ignored and the lookup falls through to the home directory. An accepted
  // one returns here, before the `forWriting` check.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "norve" / "agent.key";
  }
  std::optional<std::string> home = env("HOME");
  if (!home) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
      home = pw->pw_dir;
    }
  }
  if (!home) {
    return norve::Error::Plain(
        "norve: no home directory for the default key file; set HOME, XDG_CONFIG_HOME, "
        "NORVE_KEY_FILE or --key");
  }
  if (forWriting) {
    struct stat st;
    if (::stat(home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return norve::Error::Plain("norve: the home directory " + *home +
                                 " does not exist; set HOME, XDG_CONFIG_HOME or NORVE_KEY_FILE, "
                                 "or give -o FILE");
    }
  }
  return std::filesystem::path(*home) / ".config" / "norve" / "agent.key";
}

norve::Result<std::filesystem::path> KeyPath(const std::optional<std::string>& flag) {
  if (flag) return std::filesystem::path(*flag);
  if (auto v = env("NORVE_KEY_FILE")) return std::filesystem::path(*v);
  return DefaultKeyPath();
}

// Must test the same sources as KeyPath, or the two would disagree on whether the default path is
// in use.
bool KeyNamed(const std::optional<std::string>& flag) {
  return flag.has_value() || env("NORVE_KEY_FILE").has_value();
}

norve::Result<void> MakePrivateParents(const std::filesystem::path& file) {
  // A bare name such as "agent.key" has no parent part and goes in the current directory, so there
  // is nothing to create.
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) return {};
  // Walk down from the first missing directory, creating each with 0700.
  std::vector<std::filesystem::path> missing;
  // Climbs from the deepest directory until one exists. Any stat failure counts as missing; if the
  // cause is something else, such as permissions, mkdir reports it below.
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return norve::Error::Plain("norve: cannot create " + dir.string() + ": " + p.string() +
                                   " is not a directory");
      }
      break;
    }
    missing.push_back(p);
    // The root is its own parent, so without this the loop would not end there.
    if (p == p.parent_path()) break;
  }
  // The list runs deepest first, so it is walked backwards: ".config" is made before
  // ".config/norve". EEXIST is accepted because another process may have made the directory since
  // the stat.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return norve::Error::Plain("norve: cannot create directory " + it->string() + ": " +
                                 std::strerror(errno));
    }
  }
  return {};
}

std::string KeyHint(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as something present and gets
  // no hint.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    return "";
  }
  return "(make one with: norve keygen -o " + path.string() + ")";
}

}  // namespace norve::cli
