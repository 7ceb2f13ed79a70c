#include "wire.hpp"

#include <charconv>
#include <ctime>

namespace halvecrest {
namespace {

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsChunked(std::string_view coding) {
  return coding.size() == 7 && boost::beast::iequals(coding, "chunked");
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of every Transfer-Encoding field, in order: true when the list is well formed,
// ends in chunked and names chunked once.
bool TransferCodingsEndInChunked(const Request& request) {
  int chunked = 0;
  bool last_chunked = false;
  for (const auto& field : request) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    for (;;) {
      std::size_t comma = list.find(',');
      std::string_view coding = TrimBlanks(list.substr(0, comma));
      if (!coding.empty()) {  // empty list elements are allowed and ignored
        for (char c : coding) {
          if (!IsTokenChar(c)) return false;  // a quoted string, parameters, or junk
        }
        last_chunked = IsChunked(coding);
        chunked += last_chunked ? 1 : 0;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return last_chunked && chunked == 1;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

bool FramingAcceptable(const Request& request) {
  // One walk comparing field codes; each name maps to its code whatever its case.
  std::size_t hosts = 0, codings = 0;
  for (const auto& field : request) {
    hosts += field.name() == http::field::host ? 1 : 0;
    codings += field.name() == http::field::transfer_encoding ? 1 : 0;
  }
  if (hosts > 1 || (hosts == 0 && request.version() >= 11)) return false;
  if (codings == 0) return true;
  return request.version() >= 11 && TransferCodingsEndInChunked(request);
}

std::string_view FirstValue(const Request& request, http::field name) {
  for (const auto& field : request) {
    if (field.name() == name) return field.value();
  }
  return {};
}

const char* HttpDate() {
  thread_local std::time_t cached_at = -1;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_at = now;
  }
  return text;
}

void AppendHead(std::string& out, const Response& reply, unsigned version, bool keep_alive) {
  char number[24];
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  auto [end, ec] = std::to_chars(number, number + sizeof number, reply.result_int());
  out.append(number, end).append(" ").append(http::obsolete_reason(reply.result())).append("\r\n");
  for (const auto& field : reply) {
    auto name = field.name();
    if (name == http::field::content_length || name == http::field::connection ||
        name == http::field::date) {
      continue;
    }
    AppendField(out, field.name_string(), field.value());
  }
  AppendField(out, "Date", HttpDate());
  end = std::to_chars(number, number + sizeof number, reply.body().size()).ptr;
  AppendField(out, "Content-Length",
              std::string_view(number, static_cast<std::size_t>(end - number)));
  if (version >= 11 && !keep_alive) AppendField(out, "Connection", "close");
  if (version < 11 && keep_alive) AppendField(out, "Connection", "keep-alive");
  out.append("\r\n");
}

}  // namespace halvecrest
