// Undoes a relayed body's Content-Encoding (gzip, deflate or zstd) as the bytes arrive, and tells
// at the end whether the encoded stream was whole: a body cut part-way must not pass for a
// shorter one.
//
//   std::string error;
//   auto decoder = BodyDecoder::For(content_encoding, &error);  // nullopt: not one we take
//   decoder->Feed(bytes, [&](std::string_view out) { body.append(out); return true; }, &error);
//   if (!decoder->Finish(&error)) ...;  // "upstream body is cut short (gzip stream ends early)"
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvecrest {

// The Accept-Encoding the relay sends: what BodyDecoder undoes.
inline constexpr const char* kAcceptedEncodings = "gzip, deflate, zstd";

class BodyDecoder {
 public:
  using Sink = std::function<bool(std::string_view decoded)>;  // false stops the decoding

  // A decoder for one Content-Encoding value ("" and "identity" pass the bytes through); nullopt
  // with the reason in *error for any other coding or a list of codings.
  static std::optional<BodyDecoder> For(std::string_view content_encoding, std::string* error);

  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;
  ~BodyDecoder();

  // Decodes the next bytes of the body into `sink`; false, with the reason in *error unless the
  // sink stopped it, on corrupt data.
  bool Feed(std::string_view encoded, const Sink& sink, std::string* error);
  // At the end of the body: false, with the reason in *error, when the stream is not complete.
  bool Finish(std::string* error);
  // True when the bytes pass through unchanged.
  bool Identity() const;
  // Memory the decoder holds, for the relay's budget.
  std::size_t Footprint() const;

 private:
  struct State;
  explicit BodyDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace halvecrest
