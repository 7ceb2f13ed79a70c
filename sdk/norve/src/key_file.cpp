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

// Writes `line` to a file that must not exist yet; a failure after creating it removes it again.
Result<void> writeNewFile(const std::filesystem::path& path, const char* line, std::size_t size) {
  // O_EXCL also refuses a symbolic link, dangling or not, so nothing is written through one.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.fd < 0) {
    if (errno == EEXIST)
      return Error::Plain("norve: key file exists: " + path.string(), ErrorCode::InvalidArgument);
    return systemError(path, "cannot create", errno);
  }
  // The umask may have taken bits away from 0600; the owner still needs to read the file back.
  bool ok = ::fchmod(file.fd, 0600) == 0 && writeAll(file.fd, line, size) && ::fsync(file.fd) == 0;
  int err = errno;
  if (ok) {
    int fd = file.fd;
    file.fd = -1;
    ok = ::close(fd) == 0;
    err = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return systemError(path, "cannot write", err);
  }
  return {};
}

}  // namespace

Result<void> SaveSigner(const Signer& signer, const std::filesystem::path& path) {
  if (!detail::sodiumReady()) return keyFileError(path, "libsodium is unavailable");
  // A buffer of its own, wiped after the write: the seed is a secret, kept out of strings.
  char line[kSeedHexLength + 2];  // hex digits, line break, and sodium_bin2hex's NUL
  sodium_bin2hex(line, kSeedHexLength + 1, signer.privateKey, crypto_sign_SEEDBYTES);
  line[kSeedHexLength] = '\n';
  auto ok = writeNewFile(path, line, kSeedHexLength + 1);
  sodium_memzero(line, sizeof line);
  return ok;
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
