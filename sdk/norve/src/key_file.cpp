// Key files: one signer's seed as 64 hex characters and a line break, readable by its owner only.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "norve/signer.hpp"
#include "norve_common/hex.hpp"
#include "sodium_ready.hpp"

namespace norve {
namespace {

constexpr std::size_t kSeedHexLength = 2 * crypto_sign_SEEDBYTES;

Error keyFileError(const std::filesystem::path& path, const std::string& what) {
  return Error::Plain("norve: key file " + path.string() + ": " + what, ErrorCode::InvalidArgument);
}

Error systemError(const std::filesystem::path& path, const char* action, int err) {
  return keyFileError(path, std::string(action) + ": " + std::strerror(err));
}

// Closes the descriptor on every path out.
struct FileDescriptor {
  int fd;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes the file at `path` when it goes out of scope, unless released.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Writes `line` to the new file `fd`, made readable and writable by its owner alone, and closes it.
bool writeSecretFile(FileDescriptor& file, const char* line, std::size_t size, int& err) {
  // The umask may have taken bits away from 0600; the owner still needs to read the file back.
  bool ok = ::fchmod(file.fd, 0600) == 0 && writeAll(file.fd, line, size) && ::fsync(file.fd) == 0;
  err = errno;
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  return ok;
}

Error existsError(const std::filesystem::path& path) {
  return Error::Plain("norve: key file exists: " + path.string(), ErrorCode::InvalidArgument);
}

// Creates the file in place: O_EXCL refuses anything already at `path`, a link included.
Result<void> createInPlace(const std::filesystem::path& path, const char* line, std::size_t size,
                           bool& exists) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.fd < 0) {
    exists = errno == EEXIST;
    return exists ? existsError(path) : systemError(path, "cannot create", errno);
  }
  int err = 0;
  if (!writeSecretFile(file, line, size, err)) {
    ::unlink(path.c_str());
    return systemError(path, "cannot write", err);
  }
  return {};
}

// Writes `line` to a file that must not exist yet; `exists` tells when something was there. The
// file appears whole or not at all: the line goes to a temporary file beside it, which is then
// linked to `path` (link never replaces anything, a link at `path` included), so that a reader
// never sees it half written. Where the file system has no hard links, or the temporary name
// would be too long, the file is created in place.
Result<void> writeNewFile(const std::filesystem::path& path, const char* line, std::size_t size,
                          bool& exists) {
  exists = false;
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  std::string name = ".";  // built by appending: g++ 12 misreads "." + string (-Wrestrict)
  name.append(path.filename().string()).append(".new-XXXXXX");
  std::string temporary = (parent / name).string();
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENAMETOOLONG) return createInPlace(path, line, size, exists);
    return systemError(path, "cannot create", errno);
  }
  RemoveOnExit cleanup{temporary};
  int err = 0;
  if (!writeSecretFile(file, line, size, err)) return systemError(path, "cannot write", err);
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) {
      exists = true;
      return existsError(path);
    }
    if (err != EPERM && err != EOPNOTSUPP && err != EXDEV && err != EMLINK)
      return systemError(path, "cannot create", err);
    if (auto made = createInPlace(path, line, size, exists); !made) return made;
  }
  // The new name survives a crash once its directory is on disk too.
  FileDescriptor directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.fd >= 0) ::fsync(directory.fd);
  return {};
}

// SaveSigner's work; `exists` tells when something was at `path` already.
Result<void> saveSigner(const std::uint8_t* seed, const std::filesystem::path& path, bool& exists) {
  exists = false;
  if (!detail::sodiumReady()) return keyFileError(path, "libsodium is unavailable");
  // A buffer of its own, wiped after the write: the seed is a secret, kept out of strings.
  char line[kSeedHexLength + 2];  // hex digits, line break, and sodium_bin2hex's NUL
  sodium_bin2hex(line, kSeedHexLength + 1, seed, crypto_sign_SEEDBYTES);
  line[kSeedHexLength] = '\n';
  auto ok = writeNewFile(path, line, kSeedHexLength + 1, exists);
  sodium_memzero(line, sizeof line);
  return ok;
}

}  // namespace

Result<void> SaveSigner(const Signer& signer, const std::filesystem::path& path) {
  bool exists = false;
  return saveSigner(signer.privateKey, path, exists);
}

Result<std::shared_ptr<const Signer>> LoadOrCreateSigner(const std::filesystem::path& path,
                                                         bool* created) {
  if (created) *created = false;
  // Anything at `path`, a dangling link included, is loaded (and refused when it is no key file).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return LoadSigner(path);
  auto signer = GenerateSigner();
  if (!signer) return signer;
  bool exists = false;
  if (auto saved = saveSigner((*signer)->privateKey, path, exists); !saved) {
    // Another process made the file in the meantime: its key is the one to use.
    if (exists) return LoadSigner(path);
    return saved.error();
  }
  if (created) *created = true;
  return signer;
}

Result<std::shared_ptr<const Signer>> LoadSigner(const std::filesystem::path& path) {
  if (!detail::sodiumReady()) return keyFileError(path, "libsodium is unavailable");
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) return systemError(path, "cannot open", errno);

  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return systemError(path, "cannot read", errno);
  if (!S_ISREG(st.st_mode)) return keyFileError(path, "not a regular file");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error::Plain("norve: key file " + path.string() + " is accessible by others (mode " +
                        mode + "); chmod 600 " + path.string());
  }

  // One byte more than the longest valid file tells a longer one apart.
  char text[kSeedHexLength + 3];
  std::size_t size = 0;
  while (size < sizeof text) {
    ssize_t n = ::read(file.fd, text + size, sizeof text - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      sodium_memzero(text, sizeof text);
      return systemError(path, "cannot read", err);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }

  std::uint8_t seed[crypto_sign_SEEDBYTES];
  const std::string_view digits(text, std::min(size, kSeedHexLength));
  const bool hex = size >= kSeedHexLength && common::HexDecodeInto(digits, seed);
  // 1-based offset of the first byte that is not a hex digit.
  const std::size_t badByte = hex ? 0 : common::FirstHexFault(digits) + 1;
  std::string_view rest(text, size);
  rest.remove_prefix(std::min(size, kSeedHexLength));
  bool tailOk = rest.empty() || rest == "\n" || rest == "\r\n";
  sodium_memzero(text, sizeof text);

  // Only lengths and offsets are reported: the content is a secret.
  auto result = [&]() -> Result<std::shared_ptr<const Signer>> {
    if (size < kSeedHexLength || size > kSeedHexLength + 2) {
      return keyFileError(path, "must hold 64 hex characters and a line break, got " +
                                    std::to_string(size) + (size > kSeedHexLength + 2 ? "+" : "") +
                                    " bytes");
    }
    if (!hex) return keyFileError(path, "byte " + std::to_string(badByte) + " is not a hex digit");
    if (!tailOk) return keyFileError(path, "unexpected bytes after the 64 hex characters");
    return std::shared_ptr<const Signer>(new Signer(seed));
  }();
  sodium_memzero(seed, sizeof seed);
  return result;
}

}  // namespace norve
