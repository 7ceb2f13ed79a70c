// The Host grammar check against a second reading of RFC 3986: a regular expression for a
// registered name (or IPv4 address) with an optional port, and the system's IPv6 parser for a
// bracketed literal. Any disagreement aborts.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "wire.hpp"

namespace {

bool ByTheGrammar(const std::string& value) {
  static const std::regex reg_name(
      R"(^([A-Za-z0-9\-._~!$&'()*+,;=]|%[0-9A-Fa-f]{2})*(:[0-9]*)?$)");
  static const std::regex literal(R"(^\[([^\]]*)\](:[0-9]*)?$)");
  static const std::regex future(R"(^[vV][0-9A-Fa-f]+\.[A-Za-z0-9\-._~!$&'()*+,;=:]+$)");
  if (value.empty() || value.front() != '[') return std::regex_match(value, reg_name);
  std::smatch parts;
  if (!std::regex_match(value, parts, literal)) return false;
  const std::string inside = parts[1].str();
  if (std::regex_match(inside, future)) return true;
  unsigned char bytes[16];
  return inside.find('%') == std::string::npos && inet_pton(AF_INET6, inside.c_str(), bytes) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;  // the regular expressions recurse per character
  std::string value(reinterpret_cast<const char*>(data), size);
  if (value.find('\0') != std::string::npos) return 0;  // inet_pton would stop there
  if (halvecrest::ValidHostValue(value) != ByTheGrammar(value)) std::abort();
  return 0;
}
