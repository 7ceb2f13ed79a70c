// What norve_bench and norve_round_trips share, so that the loops counted are the loops timed:
// the server's reply to an assert, the sample assertion, and the raw libcurl POST that an Assert
// round trip is judged against.
//
//   bench::RawPost post(url, body, signer->PublicKey());
//   while (...) ok = post.Perform();
#pragma once

#include <curl/curl.h>

#include <string>

#include "norve/norve.hpp"

namespace bench {

inline const std::string kCreated =
    R"({"hash":")" + std::string(64, 'a') + R"(","status":"created"})";
// The whole reply of a stored assertion, as the reply server sends it.
inline const std::string kAssertReply =
    "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
    std::to_string(kCreated.size()) + "\r\n\r\n" + kCreated;

inline norve::Assertion Sample(int i = 0) {
  return norve::NewAssertion("Semaglutide", "muscle_effect")
      .WithText("significant_loss " + std::to_string(i))
      .WithConfidence(0.85)
      .WithLifecycle("Approved")
      .WithSourceClass("Clinical")
      .WithSourceHash(std::string(64, '1'))
      .Build();
}

// One libcurl handle, its connection kept alive, that POSTs the same body bytes as `agent` each
// time, the reply thrown away.
class RawPost {
 public:
  RawPost(const std::string& url, std::string body, const std::string& agent)
      : body_(std::move(body)), easy_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, ("X-Agent-Id: " + agent).c_str());
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());  // not copied: body_ outlives it
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  }
  ~RawPost() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  RawPost(const RawPost&) = delete;
  RawPost& operator=(const RawPost&) = delete;

  bool Perform() { return curl_easy_perform(easy_) == CURLE_OK; }

 private:
  static size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

  std::string body_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
};

}  // namespace bench
