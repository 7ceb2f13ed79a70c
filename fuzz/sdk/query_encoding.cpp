// The query encoding: only unreserved bytes, "+", "%XX", "=" and "&" come out, and form-decoding
// the result gives back the exact subject and predicate.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url_encoding.hpp"

namespace {

// Splits the input at its first line break into a subject and a predicate, passes both to
// encodeQuery, and aborts unless the output keeps to the permitted bytes and layout and formDecode
// turns each part back into the value that went in.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoder writes uppercase only
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the text: for "%4", i + 2 equals the size and this aborts.
      // For "%2F", hi is 2 and lo is 15, so 2 << 4 | 15 gives 47, the byte "/".
      if (i + 2 >= s.size()) std::abort();
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) std::abort();
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\n');
  std::string_view subject = input.substr(0, cut);
  // Without a line break the whole input is the subject and the predicate is empty. The test is
  // needed because npos + 1 wraps to 0, which would take the whole input a second time.
  std::string_view predicate = cut == std::string_view::npos ? "" : input.substr(cut + 1);

  std::string query = norve::detail::encodeQuery({{"subject", subject}, {"predicate", predicate}});
  for (char c : query) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '%' ||
                   c == '=' || c == '&';
    if (!allowed) std::abort();
  }
  // "predicate=" + encoded predicate + "&subject=" + encoded subject; neither part holds "&".
  std::size_t amp = query.find('&');
  if (query.rfind("predicate=", 0) != 0 || amp == std::string::npos ||
      query.compare(amp, 9, "&subject=") != 0) {
    std::abort();
  }
  // For "predicate=a&subject=b", amp is 11, so this takes one byte at 10 and the next check starts
  // at 20.
  if (formDecode(std::string_view(query).substr(10, amp - 10)) != predicate) std::abort();
  if (formDecode(std::string_view(query).substr(amp + 9)) != subject) std::abort();
  return 0;
}
