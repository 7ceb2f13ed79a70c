// The local server's POST /v1/assert handling, without sockets. Input: the X-Agent-Id header's
// text, a line break, then the body (no line break: no header, all body).
//
// Whatever arrives, the reply is one of the assert replies with a JSON body; a refusal stores
// nothing; an accepted assertion is counted once, refused as a duplicate when sent again, and
// found by a skeptic query of its pair and in the listing of pairs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <norve/json.hpp>

#include "service.hpp"

namespace {

[[noreturn]] void fail() {
  std::abort();
}

// Form encoding of one query value, every byte but letters and digits as %XX.
std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isErrorBody(const std::string& body, std::string_view code) {
  auto j = norve::Value::parse(body, nullptr, false);
  return j.is_object() && j.value("code", "") == code && !j.value("error", "").empty();
}

std::string stats(norve::devserver::Service& service) {
  return service.Handle("GET", "/v1/stats", "", "").body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view agent, body = input;
  if (auto nl = input.find('\n'); nl != std::string_view::npos) {
    agent = input.substr(0, nl);
    body = input.substr(nl + 1);
  }

  norve::devserver::Service service;
  auto reply = service.Handle("POST", "/v1/assert", agent, body);
  switch (reply.status) {
    case 400:
      if (!isErrorBody(reply.body, "BAD_REQUEST") && !isErrorBody(reply.body, "INVALID")) fail();
      break;
    case 401:
      if (!isErrorBody(reply.body, "BAD_SIGNATURE")) fail();
      break;
    case 201:
      break;
    default:
      fail();
  }
  if (reply.status != 201) {
    if (stats(service) != R"({"assertions":0,"agents":0})") fail();
    return 0;
  }

  norve::CreateResponse created;
  if (!norve::FromJSON(reply.body, created) || created.Status != "created" ||
      created.Hash.size() != 64 ||
      created.Hash.find_first_not_of("0123456789abcdef") != std::string::npos)
    fail();
  if (stats(service) != R"({"assertions":1,"agents":1})") fail();
  auto again = service.Handle("POST", "/v1/assert", agent, body);
  if (again.status != 409 || !isErrorBody(again.body, "DUPLICATE")) fail();
  if (stats(service) != R"({"assertions":1,"agents":1})") fail();

  norve::Assertion stored;
  if (!norve::FromJSON(body, stored)) fail();
  auto query = service.Handle(
      "GET",
      "/v1/skeptic?subject=" + encode(stored.Subject) + "&predicate=" + encode(stored.Predicate),
      "", "");
  norve::SkepticResult result;
  if (query.status != 200 || !norve::FromJSON(query.body, result) || result.Claims.size() != 1 ||
      result.Claims[0].RepresentativeHash != created.Hash || result.Status != "Unanimous")
    fail();
  // The hand-written reply is exactly the SDK's text of what it says.
  auto rewritten = norve::ToJSON(result);
  if (!rewritten || *rewritten != query.body) fail();
  // The listing names the pair, as text.
  auto pairs = norve::Value::parse(service.Handle("GET", "/v1/pairs", "", "").body, nullptr, false);
  if (!pairs.is_object() || pairs["pairs"].size() != 1 ||
      pairs["pairs"][0]["subject"] != stored.Subject ||
      pairs["pairs"][0]["predicate"] != stored.Predicate || pairs["pairs"][0]["assertions"] != 1)
    fail();
  return 0;
}
