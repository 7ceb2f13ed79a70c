// assert: validate, sign and send one assertion from the flags or one per line of a file.
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <charconv>
#include <cmath>

#include <norve/norve.hpp>

#include "assertion_reader.hpp"
#include "commands.hpp"
#include "escape.hpp"
#include "output.hpp"

namespace norve::cli {
namespace {

// Shown as the footer of the subcommand's help, so it is the contract that scripts rely on. The
// output forms are built by lineOutcome, and the member list repeats kAssertionMembers of the
// reader. A change in either place needs the same change here.
constexpr const char* kLinesHelp =
    "With --file, each line is one assertion in its JSON text form: the members \"subject\",\n"
    "\"predicate\", \"object\" ({\"type\":...,\"value\":...}), \"confidence\", \"source_hash\",\n"
    "\"parent_hash\", \"source_class\", \"visual_hash\", \"epoch\", \"lifecycle\", \"vector\" "
    "(and\n"
    "\"signatures\", which are replaced). A member not in this list (names are exact: no other\n"
    "letter case), a member given twice or a null value fails the line; a line without\n"
    "\"confidence\" has confidence 1, as without --confidence (the body sent always says it).\n"
    "Blank lines are skipped but counted; each line is taken as soon as it is complete. Lines\n"
    "are sent from one thread as calls in flight on one client's engine, at most --jobs at\n"
    "once (each on a connection of its own); the results come in input order:\n"
    "  LINE HASH            on standard output: the line was stored under HASH\n"
    "  LINE HASH duplicate  on standard output: the server already holds it under HASH (the\n"
    "                       hash is left out when the server does not name it)\n"
    "  LINE error: TEXT     on standard error: the line failed; the others go on\n"
    "So a run stopped half way can be run again whole: the lines stored before answer as\n"
    "duplicates with their hashes, and its receipts are those of a run never stopped. The exit\n"
    "status is 4 when any line failed because the server could not be reached or did not\n"
    "answer in time, else 1 when any line failed for good, else 3 when any line could not be\n"
    "read. With --dry-run the signed bodies are printed, one JSON text per line, and nothing\n"
    "is sent.\n";

// Splits on commas and keeps empty items, so a stray comma is an error and never a silently
// shorter vector. In "1,2," the last comma is at 3, start becomes 4, the item is empty and the
// call throws.
std::vector<float> parseVector(const std::string& text) {
  std::vector<float> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    float f = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), f);
    // Reaching the end of the item is required, so "0.5x" fails, and from_chars takes no leading
    // space, so "1, 2" fails too. A number too large for a float, such as 1e39, comes back as a
    // range error.
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
        !std::isfinite(f)) {
      throw CLI::ValidationError("--vector: \"" + item + "\" is not a finite 32-bit number");
    }
    out.push_back(f);
    // Tested after the push so that the last item is kept. Otherwise start may equal the text's
    // size, which substr still accepts and answers with an empty item.
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The body `Client::Assert` would post, signed now, with the same error texts.
norve::Result<std::string> signedBody(const norve::Signer& signer, norve::Assertion a) {
  auto signedAssertion = norve::SignAssertion(signer, std::move(a));
  if (!signedAssertion) return signedAssertion.error();
  auto body = norve::ToJSON(*signedAssertion);
  if (!body) return norve::Error::Wrap("norve: failed to marshal request: ", body.error());
  return body;
}

// The server already holds this agent's assertion with the same content.
bool duplicate(const norve::Error& e) {
  // Both the status and the code have to match: a 409 with another code remains a failure of the
  // line.
  const norve::APIError* api = e.api();
  return api != nullptr && api->StatusCode == 409 && api->Code == "DUPLICATE";
}

// "LINE HASH", "LINE HASH duplicate" (or "LINE duplicate" when the server names no hash) or
// "LINE error: TEXT" for the server's answer to one line.
Outcome lineOutcome(long line, const norve::Result<std::string>& hash) {
  const std::string number = std::to_string(line);
  if (!hash && duplicate(hash.error())) {
    const std::string& stored = hash.error().api()->Hash;
    return {number + (stored.empty() ? "" : " " + Field(stored)) + " duplicate\n", "", false};
  }
  if (!hash) {
    return {"", LineError(line, hash.error().text()), true, StatusOf(hash.error())};
  }
  return {number + " " + Field(*hash) + "\n", "", false};
}

// A line that could not be read as an assertion: input to mend, or, naming a member twice, a
// claim that the server would refuse as invalid.
Outcome unreadable(long line, const norve::Error& error) {
  return {"", LineError(line, error.text()), true, NamesAMemberTwice(error) ? kFailed : kBadInput};
}

// The number of lines of a regular file, for the progress line; nothing for anything else.
std::optional<long> countLines(const std::string& path) {
  // Standard input cannot be read ahead: counting its lines would use up what the run is about to
  // read.
  if (path == "-") return std::nullopt;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  struct stat st;
  // Asked of the opened handle, not of the path, so the answer is about the very file that is
  // counted. A pipe or a device has no total that could be learnt by reading it in advance.
  if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    return std::nullopt;
  }
  long lines = 0;
  char buf[1 << 16];
  // Starting with a line break makes an empty file count as 0 lines.
  char last = '\n';
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    last = buf[n - 1];
  }
  std::fclose(f);
  // A last line without a line break still counts: "a\nb" has one break and ends in b, which gives
  // 2, the same as "a\nb\n".
  return lines + (last != '\n');
}

}  // namespace

// Binds the options to this object's fields, which the parser fills later, so the object must
// outlive the parse. app_ and fileOption_ are kept because Check and Run ask them which options
// were given.
CLI::App* AssertCommand::Setup(CLI::App& app) {
  app_ = app.add_subcommand("assert", "Validate, sign and send assertions");
  CLI::App* sub = app_;
  sub->footer(std::string(kLinesHelp) + "\n" +
              EnvironmentHelp(kReadsServer | kReadsKey | kReadsTerm));
  connection_.Add(sub);
  // The order of this list matters, since two entries are picked by position below. Every option
  // in it describes a single assertion and is barred together with --file.
  std::vector<CLI::Option*> single = {
      sub->add_option("--subject", subject_, "Subject"),
      sub->add_option("--predicate", predicate_, "Predicate"),
      sub->add_option("--text", text_, "A text object"),
      sub->add_option("--object", object_, "An object of any type")
          ->expected(2)
          ->type_name("TYPE JSON")
          ->option_text("TYPE JSON"),  // without the parser's " x 2"
      sub->add_option("--confidence", confidence_, "0.0 to 1.0 (default 1)")
          ->check(CLI::Validator(
              [](std::string& text) -> std::string {
                // An empty return text accepts the value, any other text is the error. The end
                // test refuses trailing characters, as in "0.5x".
                double v = 0;
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
                // from_chars reads "nan" and "inf", which no claim can carry.
                if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
                  return "must be a number from 0.0 to 1.0, got " + text;
                }
                return "";
              },
              ""))
          ->type_name("NUMBER"),
      sub->add_option("--source-class", sourceClass_, "Source class, e.g. Clinical"),
      sub->add_option("--lifecycle", lifecycle_, "Lifecycle stage, e.g. Approved"),
      sub->add_option("--source-hash", sourceHash_, "Source hash, 64 hex characters"),
      sub->add_option("--parent-hash", parentHash_, "Parent assertion hash, 64 hex characters"),
      sub->add_option("--visual-hash", visualHash_, "Visual hash, 16 hex characters"),
      sub->add_option("--epoch", epoch_, "Epoch, 64 hex characters"),
      sub->add_option("--vector", vector_, "Embedding, e.g. 0.1,0.2,0.3")};
  // Positions 2 and 3 are --text and --object. An option inserted before them would move the
  // exclusion to the wrong pair, and Check could then set the object twice.
  single[2]->excludes(single[3]);
  sub->add_flag("--dry-run", dryRun_, "Print the signed body; send nothing");
  fileOption_ =
      sub->add_option("--file", file_, "One assertion per line (below), or - for standard input")
          ->type_name("FILE");
  for (CLI::Option* o : single) fileOption_->excludes(o);
  // The range check keeps zero and negative counts out of the batch options and the client's
  // connection count. --jobs without --file is refused by the parser.
  sub->add_option("--jobs", jobs_, "Lines of --file in flight at once, 1 to 256 (default 32)")
      ->check(CLI::Range(1, 256).description(""))
      ->type_name("N")
      ->needs(fileOption_);
  return sub;
}

// Has to run after the parse and before Run: it makes the rules the parser cannot express, and
// builds the assertion_ that runOne sends. With --file it returns early, as each line brings its
// own assertion.
void AssertCommand::Check() {
  if (fileOption_->count() > 0) {
    if (file_ == "-" && KeyFromStandardInput(connection_.Key())) {
      throw CLI::ValidationError("--key - and --file - cannot both read standard input");
    }
    return;
  }
  // Asks whether the option was present, not whether its value is empty, so --subject "" counts as
  // given.
  auto given = [&](const char* name) { return app_->count(name) > 0; };
  for (const char* name : {"--subject", "--predicate", "--source-hash"}) {
    if (!given(name)) throw CLI::ValidationError(std::string(name) + " is required");
  }
  if (!given("--text") && !given("--object")) {
    throw CLI::ValidationError("one of --text or --object is required");
  }
  auto builder = norve::NewAssertion(subject_, predicate_);
  if (given("--text")) builder.WithText(text_);
  if (given("--object")) {
    // With exceptions off, bad text gives a discarded value to test for. The argument must be JSON
    // itself: a string needs its own double quotes inside the shell's, and a bare abc is refused.
    // Both elements of object_ exist because the option expects exactly two.
    norve::Value value = norve::Value::parse(object_[1], nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) throw CLI::ValidationError("--object: the value is not valid JSON");
    builder.WithObject(object_[0], std::move(value));
  }
  builder.WithConfidence(confidence_).WithSourceHash(sourceHash_);
  // Optional members are set only when their option was given, so the others stay as the builder
  // leaves them instead of becoming empty strings.
  if (given("--source-class")) builder.WithSourceClass(sourceClass_);
  if (given("--lifecycle")) builder.WithLifecycle(lifecycle_);
  if (given("--parent-hash")) builder.WithParentHash(parentHash_);
  if (given("--visual-hash")) builder.WithVisualHash(visualHash_);
  if (given("--epoch")) builder.WithEpoch(epoch_);
  if (given("--vector")) builder.WithVector(parseVector(vector_));
  assertion_ = builder.Build();
}

int AssertCommand::Run() {
  return fileOption_->count() > 0 ? runLines() : runOne();
}

int AssertCommand::runOne() {
  auto signer = LoadKey(connection_.Key());
  if (!signer) return kBadInput;
  if (dryRun_) {
    // No client is made on this path, so nothing can be sent. The body is signed from a copy, as
    // signedBody takes the assertion by value.
    auto body = signedBody(*signer, assertion_);
    if (!body) return Fail(body.error());
    Stdout().Write(TerminalJson(*body) + "\n");
    return 0;
  }
  auto hash = connection_.MakeClient(signer).Assert(assertion_);
  if (!hash) return Fail(hash.error());
  Stdout().Write(OneLine(*hash) + "\n");
  return 0;
}

// Both modes share the reader, the options and the summary, and differ only in the work done for a
// line. The key is loaded before the input is opened, so a bad key ends the run before any line is
// read.
int AssertCommand::runLines() {
  auto signer = LoadKey(connection_.Key());
  if (!signer) return kBadInput;
  Input in;
  if (auto ok = in.Open(file_); !ok) return Fail(ok.error(), kBadInput);

  BatchOptions options;
  options.jobs = jobs_;
  options.progress = ::isatty(STDERR_FILENO) == 1;
  options.eraseLine = TerminalErases();
  options.sharedTerminal = OutputSharesTerminal();
  // Counting reads the whole file once more, so it is done only when a progress line will show the
  // total.
  if (options.progress) options.total = countLines(file_);
  LineReader reader(in.file(), kMaxText);
  BatchSummary summary;
  if (dryRun_) {
    // Signing only: on --jobs threads.
    const norve::Signer& key = *signer;
    // Can run on several threads at once. The calls share nothing but the key, through a const
    // reference, and each has its own assertion and body.
    LineWork sign = [&](long line, std::string_view text) -> Outcome {
      norve::Assertion a;
      if (auto ok = ReadAssertion(text, a, Reading::ToSign); !ok)
        return unreadable(line, ok.error());
      auto body = signedBody(key, std::move(a));
      if (!body) return {"", LineError(line, body.error().text()), true};
      return {TerminalJson(*body) + "\n", "", false};
    };
    summary = RunBatch(reader, sign, options, Stdout(), stderr);
  } else {
    // Every line a call in flight on the client's engine, one connection each: a call never
    // waits for a connection, so its time limit is its own exchange's.
    const norve::Client client =
        connection_.MakeClient(signer, static_cast<std::size_t>(std::max(1, jobs_)));
    // Each path must call done exactly once: at once for an unreadable line, otherwise when the
    // call ends. The text is parsed into the assertion before the call starts, so the completion
    // never touches the view. It holds line and done by value because this function has returned
    // by then, while client is held by reference and must outlive the batch.
    AsyncLineWork send = [&client](long line, std::string_view text,
                                   std::function<void(Outcome)> done) {
      norve::Assertion a;
      if (auto ok = ReadAssertion(text, a, Reading::ToSign); !ok)
        return done(unreadable(line, ok.error()));
      client.AssertAsync({}, std::move(a),
                         [line, done = std::move(done)](norve::Result<std::string> hash) {
                           done(lineOutcome(line, hash));
                         });
    };
    summary = RunBatchInFlight(reader, send, options, Stdout(), stderr);
  }
  // Lost output outranks everything else: without the receipts the caller cannot tell which lines
  // were stored, so the lines' own status is not used.
  if (summary.writeFailed) return kFailed;
  if (summary.readFailed) {
    Fail("norve: cannot read " + in.name() + ": " + reader.why());
    // Lines handled before the read broke keep their say: the worse of their status and bad input
    // is returned.
    return WorseStatus(summary.status, kBadInput);
  }
  return summary.status;
}

}  // namespace norve::cli
