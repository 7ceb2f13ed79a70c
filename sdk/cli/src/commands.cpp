#include "commands.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include <norve/norve.hpp>

#include "batch.hpp"
#include "line_reader.hpp"
#include "settings.hpp"
#include "skeptic_table.hpp"

namespace norve::cli {
namespace {

// The longest line or document read: well above the largest body a server takes.
constexpr std::size_t kMaxLine = 16u << 20;

// The error's text on one line: a server's or a file's text cannot drive the terminal.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", OneLine(text).c_str());
  return 1;
}

int fail(const norve::Error& e) {
  return fail(e.text());
}

norve::Client makeClient(const Connection& c, std::shared_ptr<const norve::Signer> signer,
                         std::size_t connections = 64) {
  norve::ClientOptions options;
  options.MaxConnections = connections;
  if (c.timeoutSeconds) {
    options.Timeout =
        std::chrono::milliseconds(static_cast<long long>(std::ceil(*c.timeoutSeconds * 1000.0)));
  }
  return norve::NewClient(ServerURL(c.server), std::move(signer), options);
}

// The signer of the key file; on failure the error is printed (with a hint when there is no
// file at all) and nothing is returned.
std::shared_ptr<const norve::Signer> loadKey(const std::optional<std::string>& key) {
  auto path = KeyPath(key);
  if (!path) {
    fail(path.error());
    return nullptr;
  }
  auto signer = norve::LoadSigner(*path);
  if (!signer) {
    fail(signer.error());
    if (std::string hint = KeyHint(*path); !hint.empty())
      std::fprintf(stderr, "%s\n", OneLine(hint).c_str());
    return nullptr;
  }
  return *signer;
}

// What `Client::Assert` would post, signed now, with the same error texts.
norve::Result<std::string> signedBody(const norve::Signer& signer, norve::Assertion a) {
  if (auto ok = a.Validate(); !ok) return ok.error();
  auto message = norve::CanonicalMessage(a);
  if (!message) return norve::Error::Wrap("norve: failed to sign assertion: ", message.error());
  a.Signatures = {signer.CreateSignature(*message)};
  auto body = norve::ToJSON(a);
  if (!body) return norve::Error::Wrap("norve: failed to marshal request: ", body.error());
  return body;
}

// An input file, or standard input for "-"; closed when it goes.
struct Input {
  std::FILE* file = nullptr;
  bool owned = false;
  std::string name;
  ~Input() {
    if (owned && file) std::fclose(file);
  }
};

norve::Result<void> open(const std::string& path, Input& in) {
  in.name = path == "-" ? "standard input" : path;
  if (path == "-") {
    in.file = stdin;
    return {};
  }
  in.file = std::fopen(path.c_str(), "rb");
  if (!in.file) {
    return norve::Error::Plain("norve: cannot open " + path + ": " + std::strerror(errno));
  }
  in.owned = true;
  return {};
}

// The number of lines of a regular file, for the progress line; nothing for anything else.
std::optional<long> countLines(const std::string& path) {
  if (path == "-") return std::nullopt;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  struct stat st;
  if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    return std::nullopt;
  }
  long lines = 0;
  char buf[1 << 16];
  char last = '\n';
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    last = buf[n - 1];
  }
  std::fclose(f);
  return lines + (last != '\n');
}

std::string lineError(long line, const std::string& text) {
  return std::to_string(line) + " error: " + OneLine(text) + "\n";
}

Outcome verifyOne(long line, std::string_view text) {
  Outcome o;
  norve::Assertion a;
  if (auto ok = norve::FromJSON(text, a); !ok) {
    return {"", lineError(line, ok.error().text()), true};
  }
  if (a.Signatures.empty()) return {"", lineError(line, "the assertion has no signatures"), true};
  auto message = norve::CanonicalMessage(a);
  for (const norve::SignatureEntry& entry : a.Signatures) {
    auto ok =
        message ? norve::VerifySignature(*message, entry) : norve::Result<void>(message.error());
    if (ok) {
      o.out += "ok " + OneLine(entry.AgentID) + "\n";
    } else {
      o.out += "bad " + OneLine(entry.AgentID) + ": " + OneLine(ok.error().text()) + "\n";
      o.failed = true;
    }
  }
  return o;
}

Outcome canonicalOne(long line, std::string_view text) {
  norve::Assertion a;
  if (auto ok = norve::FromJSON(text, a); !ok) {
    return {"", lineError(line, ok.error().text()), true};
  }
  auto message = norve::CanonicalMessage(a);
  if (!message) return {"", lineError(line, message.error().text()), true};
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, message->data(), message->size());
  return {std::string(hex) + "\n", "", false};
}

// Runs `work` on each assertion of the input: one JSON document (which may span lines), or JSON
// lines. The input is a document when its first line that is not blank is not a JSON value on its
// own, like the "{" that opens a pretty-printed assertion.
int offline(const std::string& path, Outcome (*work)(long, std::string_view)) {
  Input in;
  if (auto ok = open(path, in); !ok) return fail(ok.error());
  LineReader reader(in.file, kMaxLine);
  Line first;
  bool found = false;
  while (!found && reader.Next(first)) {
    found = first.tooLong || first.text.find_first_not_of(" \t\r") != std::string::npos;
  }
  if (reader.failed()) return fail("norve: cannot read " + in.name);
  if (!found) return fail("norve: no assertion in " + in.name);

  long failed = 0;
  auto print = [&](const Outcome& o) {
    std::fwrite(o.out.data(), 1, o.out.size(), stdout);
    std::fwrite(o.err.data(), 1, o.err.size(), stderr);
    failed += o.failed;
  };
  if (first.tooLong) {
    print({"",
           lineError(first.number, "line is longer than " + std::to_string(kMaxLine) + " bytes"),
           true});
  } else if (!norve::Value::accept(first.text)) {
    std::string document = first.text + "\n";
    reader.TakeBuffered(document);
    if (document.size() > kMaxLine || !ReadAll(in.file, kMaxLine, document)) {
      return fail("norve: " + in.name + " is unreadable or larger than " +
                  std::to_string(kMaxLine) + " bytes");
    }
    print(work(first.number, document));
    std::fflush(stdout);
    return failed > 0 ? 1 : 0;
  } else {
    print(work(first.number, first.text));
  }
  std::fflush(stdout);
  auto summary = RunBatch(reader, kMaxLine, work, {}, stdout, stderr);
  if (summary.readFailed) return fail("norve: cannot read " + in.name);
  return failed + summary.failed > 0 ? 1 : 0;
}

}  // namespace

int Keygen(const std::optional<std::string>& output, bool force) {
  std::filesystem::path path;
  if (output) {
    path = *output;
  } else {
    auto p = DefaultKeyPath();
    if (!p) return fail(p.error());
    path = *p;
  }
  if (auto ok = MakePrivateParents(path); !ok) return fail(ok.error());
  auto signer = norve::GenerateSigner();
  if (!signer) return fail(signer.error());
  if (!force) {
    if (auto ok = norve::SaveSigner(**signer, path); !ok) {
      std::error_code ec;
      bool exists =
          std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
      return fail(ok.error().text() + (exists ? " (use --force to replace it)" : ""));
    }
  } else {
    // A new file beside the old one, then one rename: the old key stays whole until the new one is.
    unsigned char tag[8];
    randombytes_buf(tag, sizeof tag);
    char hex[17];
    sodium_bin2hex(hex, sizeof hex, tag, sizeof tag);
    std::filesystem::path temporary = path;
    temporary += std::string(".new-") + hex;
    if (auto ok = norve::SaveSigner(**signer, temporary); !ok) return fail(ok.error());
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
      int err = errno;
      std::remove(temporary.c_str());
      return fail("norve: cannot replace " + path.string() + ": " + std::strerror(err));
    }
  }
  std::printf("%s\n", (*signer)->PublicKey().c_str());
  return 0;
}

int Id(const std::optional<std::string>& key) {
  auto signer = loadKey(key);
  if (!signer) return 1;
  std::printf("%s\n", signer->PublicKey().c_str());
  return 0;
}

int AssertOne(const Connection& connection, const norve::Assertion& assertion, bool dryRun) {
  auto signer = loadKey(connection.key);
  if (!signer) return 1;
  if (dryRun) {
    auto body = signedBody(*signer, assertion);
    if (!body) return fail(body.error());
    std::printf("%s\n", body->c_str());
    return 0;
  }
  auto hash = makeClient(connection, signer).Assert(assertion);
  if (!hash) return fail(hash.error());
  std::printf("%s\n", hash->c_str());
  return 0;
}

int AssertLines(const Connection& connection, const std::string& input, int jobs, bool dryRun) {
  auto signer = loadKey(connection.key);
  if (!signer) return 1;
  Input in;
  if (auto ok = open(input, in); !ok) return fail(ok.error());

  // --jobs is the number of calls in flight, and so of connections.
  const norve::Client client =
      makeClient(connection, signer, static_cast<std::size_t>(std::max(1, jobs)));
  const norve::Signer& key = *signer;
  LineWork work = [&](long line, std::string_view text) -> Outcome {
    norve::Assertion a;
    a.Confidence = 1.0;  // as `norve assert` without --confidence
    if (auto ok = norve::FromJSON(text, a); !ok)
      return {"", lineError(line, ok.error().text()), true};
    if (dryRun) {
      auto body = signedBody(key, std::move(a));
      if (!body) return {"", lineError(line, body.error().text()), true};
      return {*body + "\n", "", false};
    }
    auto hash = client.Assert(std::move(a));
    if (!hash) return {"", lineError(line, hash.error().text()), true};
    return {std::to_string(line) + " " + OneLine(*hash) + "\n", "", false};
  };

  BatchOptions options;
  options.jobs = jobs;
  options.progress = ::isatty(STDERR_FILENO) == 1;
  if (options.progress) options.total = countLines(input);
  // Sending, all lines go out from one thread as calls in flight on the client's engine.
  AsyncLineWork send = [&](long line, std::string_view text, std::function<void(Outcome)> done) {
    norve::Assertion a;
    a.Confidence = 1.0;
    if (auto ok = norve::FromJSON(text, a); !ok) {
      return done({"", lineError(line, ok.error().text()), true});
    }
    client.AssertAsync({}, std::move(a), [line, done](norve::Result<std::string> hash) {
      if (!hash) return done({"", lineError(line, hash.error().text()), true});
      done({std::to_string(line) + " " + OneLine(*hash) + "\n", "", false});
    });
  };
  LineReader reader(in.file, kMaxLine);
  auto summary = dryRun ? RunBatch(reader, kMaxLine, work, options, stdout, stderr)
                        : RunBatchInFlight(reader, kMaxLine, send, options, stdout, stderr);
  if (summary.readFailed) return fail("norve: cannot read " + in.name);
  return summary.failed > 0 ? 1 : 0;
}

int Skeptic(const Connection& connection, const std::string& subject, const std::string& predicate,
            bool json) {
  // The query only needs an agent id: the named key when there is one, else a passing identity.
  std::shared_ptr<const norve::Signer> signer;
  if (KeyNamed(connection.key)) {
    signer = loadKey(connection.key);
    if (!signer) return 1;
  } else {
    auto fresh = norve::GenerateSigner();
    if (!fresh) return fail(fresh.error());
    signer = *fresh;
  }
  auto result = makeClient(connection, signer).Skeptic({subject, predicate});
  if (!result) return fail(result.error());
  if (json) {
    auto text = norve::ToJSON(*result);
    if (!text) return fail(text.error());
    std::printf("%s\n", text->c_str());
  } else {
    std::fputs(SkepticTable(*result).c_str(), stdout);
  }
  return 0;
}

int Verify(const std::string& input) {
  return offline(input, verifyOne);
}

int Canonical(const std::string& input) {
  return offline(input, canonicalOne);
}

}  // namespace norve::cli
