// The relay's body decoder on any input. The first byte picks the coding (identity, gzip,
// deflate, zstd) and how the rest is cut into pieces. Checked properties:
//   - no crash or undefined behaviour, and output bounded by what the sink takes;
//   - whether a body decodes whole does not depend on how it was cut into pieces on the way in,
//     nor does its output (a failure's reason may: a decoder can tell "corrupt" from "cut short"
//     sooner with more bytes at hand).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decode.hpp"

namespace {

constexpr std::size_t kMaxOut = 1 << 20;

struct Outcome {
  bool fed = false;
  bool finished = false;
  std::string out;
};

Outcome Decode(std::string_view coding, std::string_view body, std::size_t piece) {
  Outcome o;
  std::string error;
  auto decoder = halvecrest::BodyDecoder::For(coding, &error);
  if (!decoder) std::abort();
  auto sink = [&o](std::string_view bytes) {
    if (o.out.size() + bytes.size() > kMaxOut) return false;
    o.out.append(bytes);
    return true;
  };
  o.fed = true;
  for (std::size_t at = 0; at < body.size() && o.fed; at += piece) {
    o.fed = decoder->Feed(body.substr(at, piece), sink, &error);
  }
  o.finished = o.fed && decoder->Finish(&error);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kCodings[] = {"identity", "gzip", "deflate", "zstd"};
  std::string_view coding = kCodings[data[0] & 3];
  std::size_t piece = 1 + (data[0] >> 2);  // 1 to 64 bytes
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = Decode(coding, body, body.size() + 1);
  Outcome cut = Decode(coding, body, piece);
  // A sink that stopped leaves the two at different places; compare only runs it did not stop.
  if (whole.out.size() + 65536 >= kMaxOut || cut.out.size() + 65536 >= kMaxOut) return 0;
  if (whole.finished != cut.finished) std::abort();
  if (whole.finished && whole.out != cut.out) std::abort();
  return 0;
}
