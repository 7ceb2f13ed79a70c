// keygen and id: key files and their agent ids.
#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <norve/norve.hpp>

#include "norve_common/hex.hpp"

#include "commands.hpp"
#include "output.hpp"
#include "settings.hpp"

namespace norve::cli {
namespace {

bool keyExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Prints the agent id; false when it could not be delivered.
bool printId(const norve::Signer& signer) {
  return Stdout().Write(signer.PublicKey() + "\n") && Stdout().Flush();
}

}  // namespace

CLI::App* KeygenCommand::Setup(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("keygen", "Make a new key file and print its agent id");
  outputOption_ = sub->add_option("-o,--output", output_,
                                  "Key file (default: the default key path); missing directories "
                                  "are made, owner only")
                      ->type_name("FILE");
  sub->add_flag("--force", force_, "Replace an existing key file");
  sub->footer(EnvironmentHelp(kReadsKeyPath));
  return sub;
}

void KeygenCommand::Check() {
  if (outputOption_->count() > 0 && output_.empty()) {
    throw CLI::ValidationError("-o: the key file's name is empty");
  }
  if (outputOption_->count() > 0 && output_ == "-") {
    throw CLI::ValidationError(
        "-o -: a key is written to a file, never to standard output (./- names a file called -)");
  }
}

int KeygenCommand::Run() {
  std::filesystem::path path;
  if (outputOption_->count() > 0) {
    std::error_code ec;
    if (output_.back() == '/' || std::filesystem::is_directory(output_, ec)) {
      return Fail("norve: " + output_ + " is a directory; -o names the key file to write");
    }
    path = output_;
  } else {
    auto p = DefaultKeyPath(/*forWriting=*/true);
    if (!p) return Fail(p.error());
    path = *p;
  }
  if (auto ok = MakePrivateParents(path); !ok) return Fail(ok.error());
  auto signer = norve::GenerateSigner();
  if (!signer) return Fail(signer.error());

  // The id is printed before the key is in place for good: a key whose id could not be delivered
  // is taken back, so a failed keygen changes nothing.
  if (!force_) {
    if (auto ok = norve::SaveSigner(**signer, path); !ok) {
      return Fail(ok.error().text() + (keyExists(path) ? " (use --force to replace it)" : ""));
    }
    if (!printId(**signer)) {
      std::remove(path.c_str());
      return 1;
    }
    return 0;
  }
  // A new file beside the old one, then one rename: the old key stays whole until the new one is.
  std::uint8_t tag[8];
  randombytes_buf(tag, sizeof tag);
  std::filesystem::path temporary = path;
  temporary += ".new-" + common::HexEncode(tag);
  if (auto ok = norve::SaveSigner(**signer, temporary); !ok) return Fail(ok.error());
  if (!printId(**signer)) {
    std::remove(temporary.c_str());
    return 1;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::remove(temporary.c_str());
    return Fail("norve: cannot replace " + path.string() + ": " + std::strerror(err));
  }
  return 0;
}

CLI::App* IdCommand::Setup(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("id", "Print the agent id of a key file");
  keyOption_ = AddKeyOption(sub, key_);
  sub->footer(EnvironmentHelp(kReadsKey));
  return sub;
}

int IdCommand::Run() {
  auto signer = LoadKey(keyOption_->count() > 0 ? std::optional(key_) : std::nullopt);
  if (!signer) return kBadInput;
  Stdout().Write(signer->PublicKey() + "\n");
  return 0;
}

}  // namespace norve::cli
