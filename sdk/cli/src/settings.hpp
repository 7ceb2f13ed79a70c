// Where the command finds its server and its key: a flag, else the environment, else the default.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <norve/result.hpp>
#include <norve/signer.hpp>

namespace norve::cli {

inline constexpr const char* kDefaultServer = "http://127.0.0.1:3000";

/// `flag` when given, else $NORVE_SERVER when set and not empty, else the local default; one
/// trailing "/" is taken off, since the API paths that follow begin with one.
std::string ServerURL(const std::optional<std::string>& flag);

/// $XDG_CONFIG_HOME/norve/agent.key when that is an absolute path, else ~/.config/norve/agent.key
/// (the home directory from $HOME, else the password database). `forWriting` also asks that the
/// home directory exist: a key is never the reason a home directory gets made.
norve::Result<std::filesystem::path> DefaultKeyPath(bool forWriting = false);

/// `flag` when given, else $NORVE_KEY_FILE when set and not empty, else `DefaultKeyPath()`.
norve::Result<std::filesystem::path> KeyPath(const std::optional<std::string>& flag);

/// Whether a key was named explicitly (flag or environment) rather than by the default path.
bool KeyNamed(const std::optional<std::string>& flag);

/// Creates the missing directories above `file` with mode 0700; existing ones are left as they are.
norve::Result<void> MakePrivateParents(const std::filesystem::path& file);

/// A line for the user when there is no key file at `path` ("" when there is something).
std::string KeyHint(const std::filesystem::path& path);

}  // namespace norve::cli
