// The package as users get it. Each test installs this build into a prefix of its own, then looks
// at it the way an outside project does: the files in place, the quickstart built with
// find_package and with pkg-config, and run against the installed norve-devserver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunProgram;

const fs::path kSource = NORVE_SOURCE_DIR;
const fs::path kQuickstart = kSource / "sdk/examples/quickstart";
// One string, because CMake takes it whole as CMAKE_CXX_FLAGS while the pkg-config test splits it
// with Words. With -Werror, a warning in the quickstart fails its build.
const std::string kWarnings = "-Wall -Wextra -Wpedantic -Werror";

// A file that cannot be opened reads as "" and raises nothing; the callers' searches for expected
// text then fail and show it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at runs of whitespace, so the newline that ends pkg-config's output leaves no empty word.
// Quotes and backslashes get no treatment: a flag with a space inside would come apart.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Runs a step of the test; a failure shows the command's own output.
std::string Step(const std::vector<std::string>& argv,
                 const testsupport::Environment& environment = std::nullopt) {
  auto run = RunProgram(argv, 300s, environment);
  std::string command;
  for (const auto& a : argv) command += a + " ";
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
  // compile in a function that returns a string. A failed step therefore marks the test and lets
  // it go on to the next one.
  EXPECT_EQ(run.exitStatus, 0) << command << "\n" << run.out << run.err;
  // Standard output alone is returned, so callers can compare it exactly; what the command wrote
  // to standard error appears just in the failure message.
  return run.out;
}

class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder bears the test's name without its suite, so two tests sharing NORVE_WORK_DIR need
    // different names or they would wipe each other's files.
    work_ =
        fs::path(NORVE_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clearing happens at the start, not at the end: a finished test's files stay for inspection,
    // and files of an earlier run cannot stand in for something the install no longer provides. An
    // absent folder is no error here.
    fs::remove_all(work_);
    fs::create_directories(work_);
    prefix_ = work_ / "prefix";
    Step({CMAKE_PROGRAM, "--install", NORVE_BINARY_DIR, "--prefix", prefix_.string()});
  }

  // NORVE_INSTALL_LIBDIR has to be relative: joining an absolute path with `/` would discard
  // prefix_ and point at the system's directory. The same holds for the other NORVE_INSTALL_
  // directories.
  fs::path Lib() const { return prefix_ / NORVE_INSTALL_LIBDIR; }

  // pkg-config searches PKG_CONFIG_PATH ahead of its built-in directories, so this prefix's
  // package is found before a norve installed on the machine.
  testsupport::Environment PkgConfigEnvironment() const {
    return testsupport::EnvironmentWithout({"PKG_CONFIG_"},
                                           {"PKG_CONFIG_PATH=" + (Lib() / "pkgconfig").string()});
  }

  // Runs the quickstart twice against a fresh installed server: the first run makes the key
  // file and stores both claims, the second loads the key and finds them stored.
  void RunQuickstart(const fs::path& program) {
    // Port 0 lets the kernel pick a free port, so tests can run side by side; the port it chose is
    // read from the server's own line below.
    testsupport::BackgroundProgram server(
        {(prefix_ / NORVE_INSTALL_BINDIR / "norve-devserver").string(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.Started());
    std::smatch port;
    // Kept in a variable because `port` holds iterators into the string, which must outlive it.
    std::string line = server.WaitForLine("listening on");
    // A failing ASSERT leaves this helper alone, not the test that called it. Both callers make it
    // their last statement, so nothing runs on after a failure.
    ASSERT_TRUE(std::regex_search(line, port, std::regex(R"(127\.0\.0\.1:(\d+))")))
        << server.Stderr();
    const std::string url = "http://127.0.0.1:" + port[1].str();
    const fs::path key = work_ / "agent.key";

    auto first = RunProgram({program.string(), url, key.string()}, 60s);
    ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
    // The match points into first.out, so `first` must stay unchanged until agent[1] is compared
    // with the second run's output.
    std::smatch agent;
    ASSERT_TRUE(std::regex_search(first.out, agent, std::regex("agent ([0-9a-f]{64}), key saved")))
        << first.out;
    EXPECT_NE(first.out.find("norve " NORVE_VERSION_EXPECTED ";"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("asserted \"no_effect\": "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("asserted \"loss\": "), std::string::npos) << first.out;
    EXPECT_TRUE(std::regex_search(first.out,
                                  std::regex("Semaglutide / muscle_effect: \\w+, conflict score")))
        << first.out;
    // One agent made both claims, so each value has one supporter. The newline at the end of the
    // pattern keeps "1 supporting agent" from matching a plural; the percentage is left open.
    for (const char* value : {"no_effect", "loss"}) {
      EXPECT_TRUE(std::regex_search(first.out,
                                    std::regex(std::string("\n  \"") + value +
                                               "\" +[0-9.]+% of the weight, 1 supporting agent\n")))
          << first.out;
    }

    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
    // writable by its owner alone. A usual umask of 022 would by itself leave 0644, so the program
    // has to restrict the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = RunProgram({program.string(), url, key.string()}, 60s);
    ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("agent " + agent[1].str() + ", key loaded"), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("already stored \"no_effect\""), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("already stored \"loss\""), std::string::npos) << second.out;

    // With no arguments: the server from NORVE_SERVER, a new key in ./quickstart.key, so that
    // both values now have two agents behind them.
    auto third =
        RunProgram({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", work_.string(), program.string()},
                   60s, testsupport::EnvironmentWithout({"NORVE_"}, {"NORVE_SERVER=" + url}));
    // The shell got the folder as $0 and the program as $1, so neither path needs quoting inside
    // the script, and the relative key file lands in work_.
    ASSERT_EQ(third.exitStatus, 0) << third.out << third.err;
    EXPECT_NE(third.out.find("key saved to quickstart.key"), std::string::npos) << third.out;
    // The first two runs shared a key and count as one agent; the third run's new key adds
    // another: 1 + 1 = 2.
    for (const char* value : {"no_effect", "loss"}) {
      EXPECT_TRUE(std::regex_search(
          third.out, std::regex(std::string("\n  \"") + value +
                                "\" +[0-9.]+% of the weight, 2 supporting agents\n")))
          << third.out;
    }
    fs::remove(work_ / "quickstart.key");
  }

  fs::path work_;
  // Lies inside work_, so clearing that folder in SetUp removes the former install too.
  fs::path prefix_;
};

TEST_F(InstalledPackage, HoldsTheLibraryItsHeadersItsPackageFilesAndTheCommands) {
  for (const char* file : {"norve/norve.hpp", "norve/client.hpp", "norve/version.hpp"})
    EXPECT_TRUE(fs::is_regular_file(prefix_ / NORVE_INSTALL_INCLUDEDIR / file)) << file;
  // fs::exists follows symbolic links, so a libnorve.so that points at nothing counts as missing.
  EXPECT_TRUE(fs::exists(Lib() / (NORVE_SHARED ? "libnorve.so" : "libnorve.a")));
  for (const char* file : {"norveConfig.cmake", "norveConfigVersion.cmake", "norveTargets.cmake"})
    EXPECT_TRUE(fs::is_regular_file(Lib() / "cmake/norve" / file)) << file;

  // The version header carries the project's version, number by number.
  const std::string version = ReadFile(prefix_ / NORVE_INSTALL_INCLUDEDIR / "norve/version.hpp");
  std::smatch parts;
  const std::string expected = NORVE_VERSION_EXPECTED;
  // regex_match must cover the whole string: "1.4.2" gives the parts "1", "4" and "2", while
  // "1.4.2-rc1" would stop the test here.
  ASSERT_TRUE(std::regex_match(expected, parts, std::regex(R"((\d+)\.(\d+)\.(\d+))")));
  EXPECT_NE(version.find("#define NORVE_VERSION_STRING \"" + expected + "\""), std::string::npos)
      << version;
  const char* names[] = {"MAJOR", "MINOR", "PATCH"};
  // parts[0] is the whole match, hence i + 1. The newline after the number keeps an expected 1
  // from matching a header that says 12.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(version.find("#define NORVE_VERSION_" + std::string(names[i]) + " " +
                           parts[i + 1].str() + "\n"),
              std::string::npos)
        << version;
  }

  // pkg-config: the same version, the installed include directory, and no language standard
  // forced on the user.
  auto env = PkgConfigEnvironment();
  EXPECT_EQ(Step({PKG_CONFIG_PROGRAM, "--modversion", "norve"}, env), expected + "\n");
  auto cflags = Words(Step({PKG_CONFIG_PROGRAM, "--cflags", "norve"}, env));
  // Both sides are resolved before comparing, as a package file may spell the directory with "..":
  // "/p/lib/pkgconfig/../../include" equals "/p/include". canonical throws if the installed
  // directory is absent; weakly_canonical accepts flags that name missing directories.
  const fs::path include = fs::canonical(prefix_ / NORVE_INSTALL_INCLUDEDIR);
  EXPECT_TRUE(std::any_of(cflags.begin(), cflags.end(), [&](const std::string& flag) {
    return flag.starts_with("-I") && fs::weakly_canonical(flag.substr(2)) == include;
  })) << ::testing::PrintToString(cflags);
  for (const auto& flag : cflags) EXPECT_FALSE(flag.starts_with("-std")) << flag;

  // Programs: the local server (and the norve command); the examples stay out of bin.
  EXPECT_TRUE(fs::is_regular_file(prefix_ / NORVE_INSTALL_BINDIR / "norve-devserver"));
  // The names allowed in bin, not a list of required ones: the loop walks what was installed, so a
  // stray program fails while an absent "norve" passes.
  const std::set<std::string> commands = {"norve", "norve-devserver"};
  for (const auto& entry : fs::directory_iterator(prefix_ / NORVE_INSTALL_BINDIR))
    EXPECT_TRUE(commands.contains(entry.path().filename().string())) << entry.path();
  // The command's completion scripts where bash-completion and zsh look, and its man page.
  const fs::path data = prefix_ / NORVE_INSTALL_DATADIR;
  const std::string bash = ReadFile(data / "bash-completion/completions/norve");
  EXPECT_NE(bash.find("complete -F _norve norve"), std::string::npos) << bash;
  // rfind from position 0 can match just at the start, which makes this a prefix test. zsh's
  // completion system reads the #compdef tag from a file's first line.
  EXPECT_EQ(ReadFile(data / "zsh/vendor-completions/_norve").rfind("#compdef norve\n", 0), 0u);
  if (NORVE_MAN_PAGE) {
    const fs::path page = prefix_ / NORVE_INSTALL_MANDIR / "man1/norve.1.gz";
    // -dc writes the text to standard output and leaves the installed file as it is; a missing
    // page makes gzip fail, which Step reports.
    const std::string roff = Step({"/bin/gzip", "-dc", page.string()});
    for (const char* want : {".TH NORVE 1 ", ".SS \"norve assert\"", ".SH EXIT STATUS"})
      EXPECT_NE(roff.find(want), std::string::npos) << want;
    // The local server's page, made the same way from its own help.
    const fs::path serverPage = prefix_ / NORVE_INSTALL_MANDIR / "man1/norve-devserver.1.gz";
    const std::string serverRoff = Step({"/bin/gzip", "-dc", serverPage.string()});
    // roff writes a literal hyphen as "\-", so "--listen" stands in the page as "\-\-listen"; the
    // backslashes are doubled for C++.
    for (const char* want : {".TH NORVE-DEVSERVER \"1\"", "\\-\\-listen"})
      EXPECT_NE(serverRoff.find(want), std::string::npos) << want;
  }
}

TEST_F(InstalledPackage, QuickstartBuildsWithFindPackageAndRuns) {
  const fs::path build = work_ / "build";
  // The build folder lies in work_, so the source tree gets no generated files. No shell is
  // involved, so the flags with their spaces remain one argument.
  Step({CMAKE_PROGRAM, "-S", kQuickstart.string(), "-B", build.string(),
        "-DCMAKE_PREFIX_PATH=" + prefix_.string(), "-DCMAKE_CXX_COMPILER=" CXX_PROGRAM,
        "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS=" + kWarnings});
  Step({CMAKE_PROGRAM, "--build", build.string()});
  // Expects a single-configuration generator, such as Makefiles or Ninja, which puts the program
  // directly in the build folder.
  RunQuickstart(build / "quickstart");
}

TEST_F(InstalledPackage, QuickstartBuildsWithPkgConfigUnderALaterStandardAndRuns) {
  auto flags =
      Words(Step({PKG_CONFIG_PROGRAM, "--cflags", "--libs", "norve"}, PkgConfigEnvironment()));
  const fs::path program = work_ / "quickstart";
  // Among several -std options the compiler obeys the last, and the package's flags come later on
  // this line. A standard in them would override this one, which is why the test above refuses it.
  std::vector<std::string> compile = {CXX_PROGRAM, "-std=c++2b", "-O1"};
  for (const auto& w : Words(kWarnings)) compile.push_back(w);
  compile.push_back((kQuickstart / "main.cpp").string());
  // The libraries follow main.cpp because the linker resolves from left to right: a static archive
  // named before the code that uses it would contribute nothing.
  compile.insert(compile.end(), flags.begin(), flags.end());
  // The prefix is not on the loader's search path, so a program linked to the shared library needs
  // its directory recorded to start. A static build has nothing to look up.
  if (NORVE_SHARED) compile.push_back("-Wl,-rpath," + Lib().string());
  compile.insert(compile.end(), {"-o", program.string()});
  Step(compile);
  RunQuickstart(program);
}

// The library's names carry nlohmann/json's namespace, which JSON_DIAGNOSTICS=1 changes: a project
// compiled so is told when it configures, not by undefined references when it links.
TEST_F(InstalledPackage, AProjectWithAnotherJsonNamespaceIsStoppedWhenItConfigures) {
  const fs::path project = work_ / "diagnostics";
  fs::create_directories(project);
  // The temporary stream closes at the end of the statement, so the file is complete before cmake
  // reads it. An empty DEFINITIONS is false to if(), so the plain case adds no definition.
  std::ofstream(project / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.25)\n"
                                               "project(diagnostics LANGUAGES CXX)\n"
                                               "if(DEFINITIONS)\n"
                                               "  add_compile_definitions(${DEFINITIONS})\n"
                                               "endif()\n"
                                               "find_package(norve CONFIG REQUIRED)\n"
                                               "add_executable(app app.cpp)\n"
                                               "target_link_libraries(app PRIVATE norve::norve)\n";
  // Never compiled here, as the cases stop after configuring, but add_executable needs its source
  // file to exist.
  std::ofstream(project / "app.cpp")
      << "#include <norve/norve.hpp>\nint main() { return norve::GenerateSigner() ? 0 : 1; }\n";
  const std::vector<std::string> configure = {CMAKE_PROGRAM, "-S", project.string(),
                                              "-DCMAKE_PREFIX_PATH=" + prefix_.string(),
                                              "-DCMAKE_CXX_COMPILER=" CXX_PROGRAM};
  const struct {
    const char* what;
    std::string flag;
    // Whether configuring should succeed. JSON_DIAGNOSTICS=0 is expected to pass, so the value
    // decides, not the mere presence of the definition.
    bool found;
  } cases[] = {
      {"plain", "-DDEFINITIONS=", true},
      {"diagnostics in the flags", "-DCMAKE_CXX_FLAGS=-DJSON_DIAGNOSTICS=1", false},
      {"diagnostics as a definition", "-DDEFINITIONS=JSON_DIAGNOSTICS=1", false},
      {"diagnostics off", "-DDEFINITIONS=JSON_DIAGNOSTICS=0", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto argv = configure;
    // A build folder for each case, build0 to build3: CMake's cache keeps -D values, so in a
    // shared folder the flags of the second case would still apply to the third and fourth.
    argv.insert(argv.end(), {"-B", (project / ("build" + std::to_string(i++))).string(), c.flag});
    // Called directly rather than through Step, which would count the expected failures as errors.
    auto run = RunProgram(argv, 300s);
    // CMake wraps long messages and indents them, so runs of whitespace become one space before
    // the search for the sentence. Both streams are joined because errors go to standard error.
    std::string out = std::regex_replace(run.out + run.err, std::regex("\\s+"), " ");
    if (c.found) {
      EXPECT_EQ(run.exitStatus, 0) << out;
      continue;
    }
    EXPECT_NE(run.exitStatus, 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("this project sees "
                                                  "nlohmann::json_abi_diag_v[0-9_]+, so its "
                                                  "programs would not link against norve")))
        << out;
  }
}

// Configures that may find only the SDK's own dependencies: anything else asked for fails them.
TEST(LibraryOnly, AsksForNothingBeyondTheSdkDependencies) {
  // Shares NORVE_WORK_DIR with the fixture's folders, so no InstalledPackage test may be called
  // library_only. This test installs nothing; it configures the source tree itself.
  const fs::path work = fs::path(NORVE_WORK_DIR) / "library_only";
  fs::remove_all(work);
  fs::create_directories(work / "parent");
  // add_subdirectory demands the second argument, a build folder, when the source lies outside the
  // parent's own tree, as it does here.
  std::ofstream(work / "parent/CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.25)\n"
         "project(parent LANGUAGES CXX)\n"
         "add_subdirectory(\""
      << kSource.string()
      << "\" norve)\n"
         "add_executable(quickstart \""
      << (kQuickstart / "main.cpp").string()
      << "\")\n"
         "target_link_libraries(quickstart PRIVATE norve::norve)\n";

  // With such a variable ON, an optional find_package reports the package as not found and a
  // REQUIRED one stops the configure, even where the package is installed.
  std::vector<std::string> refused;
  for (const char* package : {"OpenSSL", "Boost", "GTest", "benchmark", "CLI11", "SQLite3", "ZLIB"})
    refused.push_back(std::string("-DCMAKE_DISABLE_FIND_PACKAGE_") + package + "=ON");
  // The first case switches the extras off by hand; the second passes no NORVE_ option, so it
  // shows what a project gets by merely adding the SDK.
  struct Case {
    std::string what;
    std::vector<std::string> args;
  } cases[] = {
      {"top level, extras off",
       {"-S", kSource.string(), "-B", (work / "top").string(), "-DNORVE_BUILD_TESTS=OFF",
        "-DNORVE_BUILD_BENCHMARKS=OFF", "-DNORVE_BUILD_PROGRAMS=OFF"}},
      {"added by another project, defaults",
       {"-S", (work / "parent").string(), "-B", (work / "parent-build").string()}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {CMAKE_PROGRAM, "-DCMAKE_CXX_COMPILER=" CXX_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), refused.begin(), refused.end());
    std::string out = Step(argv);
    // A lookup that tolerates a missing package would let the configure pass, so its messages are
    // searched as well. This relies on Step returning standard output alone: CMake's warning about
    // unused variables can name CMAKE_DISABLE_FIND_PACKAGE_GTest, and it goes to standard error.
    EXPECT_EQ(out.find("GTest"), std::string::npos) << out;
  }
}

}  // namespace
