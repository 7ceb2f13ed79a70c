// Key files: what SaveSigner writes, and which files and modes LoadSigner accepts or refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "norve/signer.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

using norve::test::kSeed;
// The agent id of kSeed's public key.
constexpr const char* kAgent = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// A fresh directory, removed with everything in it at the end of the test.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and it holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "norve-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const char* name) const { return dir_ / name; }

  // The temporary stream closes at the end of its statement, so the content is on file before the
  // mode changes. Setting the mode with chmod gives exactly the requested bits, whatever the
  // umask, and lets a read-only file be filled first.
  static void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Reads in binary and to the end, so a trailing line break counts in comparisons.
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path dir_;
};

TEST_F(KeyFileTest, SavedFileHoldsTheSeedOwnerOnlyAndLoadsBack) {
  auto signer = norve::SignerFromSeed(kSeed);
  ASSERT_TRUE(signer);
  const fs::path path = file("agent.key");
  // Even a umask that would take the owner's bits away leaves the file readable by its owner.
  mode_t old = ::umask(0277);
  // The umask belongs to the whole process, so the result is only stored here and checked after
  // the old mask is back; a failing assertion returns early and would leave the mask in place for
  // later tests.
  auto saved = norve::SaveSigner(**signer, path);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().text();

  EXPECT_EQ(readFile(path), std::string(kSeed) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Creating with mode 0600 under umask 0277 would give 0400, so 0600 here shows that the saved
  // mode does not depend on the umask. The mask 07777 drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto loaded = norve::LoadSigner(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->PublicKey(), kAgent);

  // A generated identity survives the round trip as well.
  auto fresh = norve::GenerateSigner();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(norve::SaveSigner(**fresh, file("fresh.key")));
  auto back = norve::LoadSigner(file("fresh.key"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->PublicKey(), (*fresh)->PublicKey());
}

TEST_F(KeyFileTest, SaveNeverOverwritesOrWritesThroughALink) {
  auto signer = norve::SignerFromSeed(kSeed);
  ASSERT_TRUE(signer);
  const fs::path existing = file("existing.key");
  writeFile(existing, "keep me", 0600);
  const fs::path dangling = file("dangling.key");
  fs::create_symlink(file("target-that-does-not-exist"), dangling);

  // The link's target does not exist, so an ordinary creating open would follow the link and make
  // the target. Both paths must be refused with the same message, and the checks after the loop
  // confirm that nothing was touched.
  for (const fs::path& path : {existing, dangling}) {
    SCOPED_TRACE(path.string());
    auto r = norve::SaveSigner(**signer, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "norve: key file exists: " + path.string());
  }
  EXPECT_EQ(readFile(existing), "keep me");
  EXPECT_FALSE(fs::exists(file("target-that-does-not-exist")));

  // A missing parent directory is a different failure from an existing file, and its message
  // carries the system's reason.
  const fs::path nowhere = file("no-such-dir") / "agent.key";
  auto r = norve::SaveSigner(**signer, nowhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "norve: key file " + nowhere.string() + ": cannot create: No such file or directory");
}

TEST_F(KeyFileTest, LoadAcceptsOnlyTheSeedAndOneLineBreakReadableByTheOwnerAlone) {
  const std::string seed = kSeed;
  std::string notHex = seed;
  // Index 9 is reported as byte 10, because the messages count bytes from 1; index 1 below is
  // likewise byte 2.
  notHex[9] = 'g';
  std::string oddPair = seed;
  oddPair[1] = 'x';
  const struct {
    const char* name;
    // Length is judged before digits. With 63 digits and a newline the content is 64 bytes long,
    // passes the length check and fails at byte 64, the newline; the same 63 digits alone fail on
    // length. Two line breaks make 66 bytes, still an accepted length, so the complaint is about
    // the tail. The 130-byte file is reported as "67+", not by its full size.
    std::string content;
    // Any of the tested group or other bits is refused, even write without read (0602), while the
    // owner may have less than 0600, as 0400 shows.
    mode_t mode;
    std::string problem;  // empty: loads; otherwise what follows "norve: key file PATH"
  } cases[] = {
      {"seed and newline", seed + "\n", 0600, ""},
      {"seed alone", seed, 0600, ""},
      {"seed and CRLF", seed + "\r\n", 0600, ""},
      {"upper-case hex", "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60\n", 0600,
       ""},
      {"read-only for the owner", seed + "\n", 0400, ""},
      {"group may read", seed + "\n", 0640, " is accessible by others (mode 0640); chmod 600 PATH"},
      {"anyone may read", seed + "\n", 0644,
       " is accessible by others (mode 0644); chmod 600 PATH"},
      {"others may write", seed + "\n", 0602,
       " is accessible by others (mode 0602); chmod 600 PATH"},
      {"empty", "", 0600, ": must hold 64 hex characters and a line break, got 0 bytes"},
      {"one digit short", seed.substr(1) + "\n", 0600, ": byte 64 is not a hex digit"},
      {"63 digits", seed.substr(1), 0600,
       ": must hold 64 hex characters and a line break, got 63 bytes"},
      {"two line breaks", seed + "\n\n", 0600, ": unexpected bytes after the 64 hex characters"},
      {"a lone CR", seed + "\r", 0600, ": unexpected bytes after the 64 hex characters"},
      {"a trailing space", seed + " ", 0600, ": unexpected bytes after the 64 hex characters"},
      {"a NUL after the seed", seed + std::string(1, '\0'), 0600,
       ": unexpected bytes after the 64 hex characters"},
      {"a leading line break", "\n" + seed, 0600, ": byte 1 is not a hex digit"},
      {"a bad digit", notHex + "\n", 0600, ": byte 10 is not a hex digit"},
      {"a bad second digit of a pair", oddPair + "\n", 0600, ": byte 2 is not a hex digit"},
      {"a longer file", seed + "\n" + seed + "\n", 0600,
       ": must hold 64 hex characters and a line break, got 67+ bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = file("case.key");
    // The cases share one path, and a file left by the 0400 case could not be opened for writing
    // by an ordinary user.
    fs::remove(path);
    writeFile(path, c.content, c.mode);
    auto r = norve::LoadSigner(path);
    if (c.problem.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)->PublicKey(), kAgent);
      continue;
    }
    ASSERT_FALSE(r);
    std::string want = "norve: key file " + path.string() + c.problem;
    // The mode messages repeat the path in their chmod hint, so the table holds the word PATH,
    // four characters long, and the real path replaces it here.
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path.string());
    EXPECT_EQ(r.error().text(), want);
    // A piece from inside the seed must not appear in the message, since error texts end up in
    // logs; positions and byte counts are enough to find the problem.
    EXPECT_EQ(r.error().text().find(seed.substr(8, 16)), std::string::npos) << "content leaked";
  }
}

TEST_F(KeyFileTest, LoadNamesTheFileWhenItCannotBeRead) {
  const fs::path missing = file("missing.key");
  auto r = norve::LoadSigner(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "norve: key file " + missing.string() + ": cannot open: No such file or directory");

  // A directory exists and gets its own message, instead of the open failure that a missing file
  // gives.
  auto d = norve::LoadSigner(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "norve: key file " + dir_.string() + ": not a regular file");
}

}  // namespace
