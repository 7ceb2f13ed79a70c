// Key files: what SaveSigner writes, which files and modes LoadSigner accepts or refuses, and
// LoadOrCreateSigner's choice between the two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  // mkdtemp rewrites the six X characters in place, so the pattern has to be a writable string.
  // dir_ is set only once the directory exists; if it can't be made, the fatal assertion ends
  // SetUp and gtest skips the test body.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norve-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const char* name) const { return dir_ / name; }

  // The names in the directory: no temporary file may stay behind.
  std::set<std::string> names() const {
    // A set makes the comparison independent of the order in which the directory is listed.
    // Entries are listed by their own name, so a symlink shows up even when its target is missing.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename());
    return found;
  }

  // The temporary stream closes at the end of its statement, so the content is on file before
  // chmod runs. Setting the mode afterwards makes it exact whatever the umask, and lets a test ask
  // for a file its owner can't write, such as 0400.
  static void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Binary mode keeps line breaks as they are. A file that can't be opened reads as an empty
  // string.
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
  // Under this umask a file simply created with 0600 would end up as 0600 & ~0277 = 0400, so the
  // 0600 expected below can't come from the creation mode alone.
  auto saved = norve::SaveSigner(**signer, path);
  ::umask(old);
  // Asserted only after the umask is put back: it belongs to the whole process, and a fatal
  // failure returns from the test at once.
  ASSERT_TRUE(saved) << saved.error().text();

  EXPECT_EQ(readFile(path), std::string(kSeed) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto loaded = norve::LoadSigner(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The public key follows from the seed, so an equal key shows that the same seed was read back.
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
  // A check that follows links would find nothing at this path, yet the name is taken. Saving must
  // refuse it, and the missing target must not come into being either.
  fs::create_symlink(file("target-that-does-not-exist"), dangling);

  for (const fs::path& path : {existing, dangling}) {
    SCOPED_TRACE(path.string());
    auto r = norve::SaveSigner(**signer, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "norve: key file exists: " + path.string());
  }
  EXPECT_EQ(readFile(existing), "keep me");
  EXPECT_FALSE(fs::exists(file("target-that-does-not-exist")));
  EXPECT_EQ(names(), (std::set<std::string>{"existing.key", "dangling.key"}));

  // A missing parent directory is reported as a failure to create, with the system's error text,
  // and not as an existing file.
  const fs::path nowhere = file("no-such-dir") / "agent.key";
  auto r = norve::SaveSigner(**signer, nowhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "norve: key file " + nowhere.string() + ": cannot create: No such file or directory");
}

TEST_F(KeyFileTest, LoadAcceptsOnlyTheSeedAndOneLineBreakReadableByTheOwnerAlone) {
  const std::string seed = kSeed;
  // Messages count bytes from 1: the bad digit at index 9 is reported as byte 10, and the one at
  // index 1, the second half of the first pair, as byte 2.
  std::string notHex = seed;
  notHex[9] = 'g';
  std::string oddPair = seed;
  oddPair[1] = 'x';
  // Length is judged before content. 63 digits and a newline make 64 bytes, so the length passes
  // and the newline is named as byte 64, while 63 digits alone fail on length. The longest valid
  // file is 64 digits and CRLF, 66 bytes, so the 130 bytes of the last case are reported only as
  // "67+".
  const struct {
    const char* name;
    std::string content;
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
    // The cases share one path. A file left with mode 0400 by an earlier case could not be opened
    // for writing by an ordinary user, so each case starts without one.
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
    // The table is built before the path is used, so the chmod hint carries a placeholder that is
    // filled in here.
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path.string());
    EXPECT_EQ(r.error().text(), want);
    // Sixteen digits from the middle of the seed are searched for, so a message quoting only part
    // of the file is caught too.
    EXPECT_EQ(r.error().text().find(seed.substr(8, 16)), std::string::npos) << "content leaked";
  }
}

TEST_F(KeyFileTest, LoadNamesTheFileWhenItCannotBeRead) {
  const fs::path missing = file("missing.key");
  auto r = norve::LoadSigner(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "norve: key file " + missing.string() + ": cannot open: No such file or directory");

  // The path exists here, so the refusal rests on the file's type.
  auto d = norve::LoadSigner(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "norve: key file " + dir_.string() + ": not a regular file");
}

TEST_F(KeyFileTest, LoadOrCreateMakesTheFileOnceAndLoadsItAfter) {
  const fs::path path = file("agent.key");
  bool created = false;
  auto first = norve::LoadOrCreateSigner(path, &created);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(created);
  EXPECT_EQ(readFile(path), (*first)->Seed() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // created is still true from the first call, so the false expected below must have been written
  // by this one.
  auto again = norve::LoadOrCreateSigner(path, &created);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(created);
  EXPECT_EQ((*again)->PublicKey(), (*first)->PublicKey());
  auto plain = norve::LoadOrCreateSigner(path);  // `created` may be left out
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->PublicKey(), (*first)->PublicKey());
  EXPECT_EQ(names(), std::set<std::string>{"agent.key"});
}

TEST_F(KeyFileTest, LoadOrCreateNeverReplacesWhatIsThere) {
  const fs::path open = file("open.key");
  writeFile(open, std::string(kSeed) + "\n", 0644);
  const fs::path broken = file("broken.key");
  writeFile(broken, "not a key", 0600);
  const fs::path dangling = file("dangling.key");
  fs::create_symlink(file("elsewhere"), dangling);
  const fs::path nowhere = file("no-such-dir") / "agent.key";
  // The dangling link gives the loading error, as its name is already taken, while the missing
  // directory gives the creation error.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {open, "norve: key file " + open.string() +
                 " is accessible by others (mode 0644); chmod 600 " + open.string()},
      {broken, "norve: key file " + broken.string() +
                   ": must hold 64 hex characters and a line break, got 9 bytes"},
      {dangling,
       "norve: key file " + dangling.string() + ": cannot open: No such file or directory"},
      {nowhere,
       "norve: key file " + nowhere.string() + ": cannot create: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Starts as true so that the check below proves a failed call resets it.
    bool created = true;
    auto r = norve::LoadOrCreateSigner(c.path, &created);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(created);
  }
  EXPECT_EQ(readFile(open), std::string(kSeed) + "\n");
  EXPECT_EQ(readFile(broken), "not a key");
  EXPECT_EQ(names(), (std::set<std::string>{"open.key", "broken.key", "dangling.key"}));
}

TEST_F(KeyFileTest, LoadOrCreateFromManyThreadsAtOnceGivesEveryOneTheKeyOfTheFirstFile) {
  const fs::path path = file("agent.key");
  constexpr int kThreads = 16;
  // Both vectors get their full size before any thread starts, and each thread writes only its own
  // slot, so they need no lock. The shared counter does.
  std::vector<std::string> agents(kThreads);
  std::vector<std::string> errors(kThreads);
  int made = 0;
  std::mutex madeMutex;
  // Holds every thread until all 16 have arrived, so that the calls overlap as far as possible and
  // compete to create the file.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      bool created = false;
      auto r = norve::LoadOrCreateSigner(path, &created);
      if (!r) {
        errors[i] = r.error().text();
        return;
      }
      agents[i] = (*r)->PublicKey();
      std::lock_guard lock(madeMutex);
      made += created;
    });
  }
  // Results are read only after all threads have ended. The expectations also stay on the main
  // thread, which is why the workers just record their errors.
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(made, 1);
  auto onDisk = norve::LoadSigner(path);
  ASSERT_TRUE(onDisk) << onDisk.error().text();
  // A thread that failed left its entry empty, so it fails this comparison as well.
  for (const auto& agent : agents) EXPECT_EQ(agent, (*onDisk)->PublicKey());
  EXPECT_EQ(names(), std::set<std::string>{"agent.key"});
}

}  // namespace
