#include "decode.hpp"

#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <vector>

#include "text.hpp"

namespace halvecrest {
namespace {

enum class Coding { kIdentity, kGzip, kDeflate, kZstd };

// The largest window a zstd body may ask for: the 8 MiB that HTTP's "zstd" coding allows.
constexpr int kZstdWindowLogMax = 23;
// zlib's inflate state with its 32 KiB window, rounded up.
constexpr std::size_t kZlibFootprint = 48 * 1024;

}  // namespace

struct BodyDecoder::State {
  Coding coding = Coding::kIdentity;
  std::string name;
  z_stream z{};
  bool z_ready = false;
  bool z_raw_checked = false;  // deflate: zlib-wrapped or raw, decided on the first two bytes
  std::string z_head;          // deflate: the first byte while the second has not come
  ZSTD_DStream* zstd = nullptr;
  bool zstd_in_frame = false;  // zstd: inside a frame whose header has been checked
  std::string zstd_head;       // zstd: the next frame's header while it is incomplete
  bool ended = true;           // the stream is complete at this point
  bool seen_any = false;
  std::vector<unsigned char> out;  // decoded bytes on their way to the sink

  ~State() {
    if (z_ready) inflateEnd(&z);
    if (zstd != nullptr) ZSTD_freeDStream(zstd);
  }

  std::string CutShort() const {
    return "upstream body is cut short (" + name + " stream ends early)";
  }
  std::string Corrupt() const { return "upstream body is not valid " + name + " data"; }

  bool StartZlib(int window_bits, std::string* error) {
    if (inflateInit2(&z, window_bits) != Z_OK) {
      *error = "cannot start the " + name + " decoder";
      return false;
    }
    z_ready = true;
    return true;
  }

  bool FeedZlib(std::string_view in, const Sink& sink, std::string* error) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (ended) {
        if (z.avail_in == 0) return true;
        // Another gzip member may follow the first; anything after a deflate stream is junk.
        if (coding != Coding::kGzip || inflateReset(&z) != Z_OK) {
          *error = "upstream body has data after the end of its " + name + " stream";
          return false;
        }
        ended = false;
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      std::size_t produced = out.size() - z.avail_out;
      if (produced > 0 &&
          !sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced))) {
        return false;
      }
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        return true;  // nothing more to do with what has come so far
      } else if (rc != Z_OK) {
        *error = Corrupt();
        return false;
      }
      // Output left in zlib when the buffer filled up is taken on the next round.
      if (z.avail_in == 0 && z.avail_out != 0) return true;
    }
  }

  bool FeedZstd(std::string_view in, const Sink& sink, std::string* error) {
    while (!in.empty()) {
      if (!zstd_in_frame) {
        // Each frame's header is gathered whole and checked before the decoder sees it. The
        // library also reads its legacy formats, which HTTP's "zstd" coding does not include, and
        // a frame that names a dictionary (there is none here) it refuses or not depending on
        // how the header's bytes arrive; both are refused here, whatever the pieces.
        ended = false;
        ZSTD_frameHeader header{};
        std::size_t need = 0;
        do {
          zstd_head.push_back(in.front());
          in.remove_prefix(1);
          need = ZSTD_getFrameHeader(&header, zstd_head.data(), zstd_head.size());
        } while (need > 0 && !ZSTD_isError(need) && !in.empty());
        if (ZSTD_isError(need)) {
          *error = Corrupt() + ": not a zstd frame";
          return false;
        }
        if (need > 0) return true;  // the rest of the header is still to come
        if (header.frameType == ZSTD_frame && header.dictID != 0) {
          *error = Corrupt() + ": the frame needs a dictionary";
          return false;
        }
        zstd_in_frame = true;
        std::string_view head = zstd_head;
        bool ok = DecodeZstd(head, sink, error);
        zstd_head.clear();
        if (!ok) return false;
        continue;
      }
      if (!DecodeZstd(in, sink, error)) return false;
    }
    return true;
  }

  // Decodes from `in` until it is used up or the current frame ends, taking what it used off it.
  bool DecodeZstd(std::string_view& in, const Sink& sink, std::string* error) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      std::size_t rc = ZSTD_decompressStream(zstd, &output, &input);
      if (ZSTD_isError(rc)) {
        *error = Corrupt() + ": " + ZSTD_getErrorName(rc);
        return false;
      }
      if (output.pos > 0 &&
          !sink(std::string_view(reinterpret_cast<const char*>(out.data()), output.pos))) {
        return false;
      }
      if (rc == 0) {  // a frame has just been completed and flushed; the next needs its magic
        ended = true;
        zstd_in_frame = false;
        in.remove_prefix(input.pos);
        return true;
      }
      ended = false;
      // Done when all input is taken and the decoder holds nothing back.
      if (input.pos == input.size && output.pos < output.size) {
        in.remove_prefix(input.pos);
        return true;
      }
    }
  }
};

std::optional<BodyDecoder> BodyDecoder::For(std::string_view content_encoding, std::string* error) {
  auto state = std::make_unique<State>();
  std::string name = LowerAscii(TrimBlanks(content_encoding));
  state->name = name;
  if (name.empty() || name == "identity") {
    state->coding = Coding::kIdentity;
  } else if (name == "gzip" || name == "x-gzip") {
    state->coding = Coding::kGzip;
    if (!state->StartZlib(15 + 16, error)) return std::nullopt;
  } else if (name == "deflate") {
    state->coding = Coding::kDeflate;
  } else if (name == "zstd") {
    state->coding = Coding::kZstd;
    state->zstd = ZSTD_createDStream();
    if (state->zstd == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(state->zstd, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
      *error = "cannot start the zstd decoder";
      return std::nullopt;
    }
  } else {
    *error = "upstream body has an unsupported content encoding \"" + std::string(name) + "\"";
    return std::nullopt;
  }
  state->ended = state->coding == Coding::kIdentity;
  if (!state->ended) state->out.resize(64 * 1024);
  return BodyDecoder(std::move(state));
}

BodyDecoder::BodyDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;
BodyDecoder::~BodyDecoder() = default;

bool BodyDecoder::Feed(std::string_view encoded, const Sink& sink, std::string* error) {
  State& s = *state_;
  if (encoded.empty()) return true;
  s.seen_any = true;
  switch (s.coding) {
    case Coding::kIdentity:
      return sink(encoded);
    case Coding::kZstd:
      return s.FeedZstd(encoded, sink, error);
    case Coding::kGzip:
      return s.FeedZlib(encoded, sink, error);
    case Coding::kDeflate:
      if (!s.z_raw_checked) {
        // "deflate" should be zlib-wrapped (RFC 9110), but some servers send the raw form; a
        // zlib header is a multiple of 31 with method 8 in its first byte.
        s.z_head.append(encoded);
        if (s.z_head.size() < 2) return true;
        auto cmf = static_cast<unsigned char>(s.z_head[0]);
        auto flg = static_cast<unsigned char>(s.z_head[1]);
        bool wrapped = (cmf & 0x0f) == 8 && (cmf * 256u + flg) % 31 == 0;
        if (!s.StartZlib(wrapped ? 15 : -15, error)) return false;
        s.z_raw_checked = true;
        std::string head = std::move(s.z_head);
        return s.FeedZlib(head, sink, error);
      }
      return s.FeedZlib(encoded, sink, error);
  }
  return false;
}

bool BodyDecoder::Identity() const {
  return state_->coding == Coding::kIdentity;
}

bool BodyDecoder::Finish(std::string* error) {
  State& s = *state_;
  // An empty body is an empty body, whatever its label says.
  if (s.coding == Coding::kIdentity || !s.seen_any) return true;
  if (!s.ended) {
    *error = s.CutShort();
    return false;
  }
  return true;
}

std::size_t BodyDecoder::Footprint() const {
  const State& s = *state_;
  if (s.coding == Coding::kIdentity) return 0;
  std::size_t size = sizeof(State) + s.out.size();
  if (s.z_ready) size += kZlibFootprint;
  if (s.zstd != nullptr) size += ZSTD_sizeof_DStream(s.zstd);
  return size;
}

}  // namespace halvecrest
