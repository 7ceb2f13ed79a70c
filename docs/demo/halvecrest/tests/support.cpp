/*
 * Gives the tests real peers on the loopback address: a blocking HTTP client, an upstream that
 * answers from a script, a server running in the background, and raw socket exchanges for input
 * that an HTTP library would not send. It also mints signed tokens and offers a gate for holding a
 * thread at a chosen point. The scripted upstream and the running server each own a thread,
 * started in the constructor once the port is bound and joined in the destructor after a stop
 * signal.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <stdexcept>
#include <thread>

namespace halvecrest::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Encodes without "=" padding, as tokens require. Three bytes become four characters; one byte
// left over gives two and two give three. For "a" (0x61) the value is 0x610000, whose top two
// groups of six bits are 24 and 16, so the result is "YQ".
std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended, which would set bits belonging
    // to the other bytes.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Signs the header and claims exactly as given, so malformed JSON can be signed too. The digest
// follows mac_alg and not the header, which lets a test make the two disagree; a name other than
// "HS384" or "HS512" means SHA-256.
std::string MintToken(std::string_view header_json, std::string_view claims_json,
                      std::string_view key, std::string_view mac_alg) {
  std::string signed_part = Base64Url(header_json) + "." + Base64Url(claims_json);
  const EVP_MD* md = mac_alg == "HS384"   ? EVP_sha384()
                     : mac_alg == "HS512" ? EVP_sha512()
                                          : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &len);
  // The length is passed along because a MAC may contain zero bytes, which would end a C string
  // early.
  return signed_part + "." + Base64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

Client::Client(std::uint16_t port) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

namespace {
Reply ToReply(http::response<http::string_body>& res) {
  Reply reply;
  reply.status = static_cast<int>(res.result_int());
  reply.body = res.body();
  for (const auto& field : res) reply.headers.insert(field.name_string(), field.value());
  return reply;
}
}  // namespace

Reply Client::Send(http::verb method, std::string target, const Headers& headers, std::string body,
                   unsigned version) {
  http::request<http::string_body> req{method, target, version};
  req.set(http::field::host, "127.0.0.1");
  // Adds a field without replacing one of the same name, so a header listed twice is sent twice,
  // and a Host given here goes out beside the default one.
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = std::move(body);
  // Sets Content-Length from the body. With an empty body it is skipped, so the request carries no
  // length unless the caller's headers give one.
  if (!req.body().empty()) req.prepare_payload();
  http::write(socket_, req);
  http::response_parser<http::string_body> parser;
  // A HEAD reply may state a length but has no body. Without this the read would wait for bytes
  // that never come.
  parser.skip(method == http::verb::head);
  // A read may take in bytes beyond this reply. They stay in buffer_ for the next one, so every
  // read of a reply on this connection has to use the same buffer.
  http::read(socket_, buffer_, parser);
  return ToReply(parser.get());
}

// Sends the bytes untouched and reads one reply. Not suited to HEAD, since the parser here expects
// the body that the reply's length announces.
Reply Client::SendRaw(std::string_view bytes) {
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  http::response<http::string_body> res;
  http::read(socket_, buffer_, res);
  return ToReply(res);
}

// True only if the socket reports an end of stream or a reset. Unread data makes it false and
// costs one byte, so call it after the expected replies have been read.
bool Client::PeerClosed() {
  // Bounded, so that a server that never closes fails the test instead of hanging it.
  pollfd p{socket_.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return false;
  char byte;
  boost::system::error_code ec;
  socket_.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

ScriptedUpstream::ScriptedUpstream(std::function<std::string(std::string_view)> script)
    : script_(std::move(script)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // The listener is open and the port known before the thread starts, so a test can connect as
  // soon as the constructor returns.
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] {
    // Connections are served one at a time on this thread, so a script that blocks also holds up
    // those queued behind it.
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The flag is tested again after the accept, because the connection may be the destructor's
      // wake-up call and not a request.
      if (ec || stopping_) break;
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) continue;
      // Counted before the script runs, so a test can see that a request has arrived while its
      // script is still blocked.
      ++requests_;
      auto first_space = head.find(' ');
      auto second_space = head.find(' ', first_space + 1);
      std::string reply =
          script_(std::string_view(head).substr(first_space + 1, second_space - first_space - 1));
      asio::write(socket, asio::buffer(reply), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  });
}

ScriptedUpstream::~ScriptedUpstream() {
  // Set before the wake-up connection, or the thread could take that for a request and go on
  // waiting. A script still running is not interrupted: the join waits for it, so any gate that it
  // waits on must open or time out.
  stopping_ = true;
  // Wake the blocking accept with one last connection.
  boost::system::error_code ec;
  tcp::socket poke(io_);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
}

std::string ScriptedUpstream::Url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// Listens on the caller's thread, so a failure is thrown from the constructor before any thread
// exists.
RunningServer::RunningServer(const Router& router, const ServerOptions& options) {
  std::string error;
  server_ = Server::Listen("127.0.0.1", 0, router, &error, options);
  if (!server_) throw std::runtime_error(error);
  thread_ = std::thread([this] { server_->Serve(2); });
}

RunningServer::~RunningServer() {
  // Must come before the join, which waits for Serve to return.
  server_->Stop();
  thread_.join();
}

// The gate stays open, so later waits return at once. Changing the flag under the mutex keeps a
// waiter from missing the signal between its test and its sleep.
void Gate::Open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

bool Gate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

FetchOptions AllowTestUpstream() {
  std::string error;
  FetchOptions options;
  options.allow = *AllowList::Parse("127.0.0.1", &error);
  return options;
}

// The port is found but not held: the acceptor closes on return, leaving nothing listening there.
std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Returns a descriptor that the caller must close, or -1 on failure. A receive_buffer of zero or
// less keeps the system's default size.
int ConnectLoopback(std::uint16_t port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Done before connecting, because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `raw`, reads one reply, then either tries `next` on the same connection or waits up to 10
// s to see it close. Failures are recorded in the result, except for a failed connect, which
// throws.
RawExchange ExchangeRaw(std::uint16_t port, std::string_view raw, std::string_view next) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Writes on a second thread while this one reads, since the server may answer before it has
  // taken all the input. A large `raw` could otherwise leave both sides stuck on full buffers.
  // Write errors are ignored, as an early close by the server can cause them.
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(raw.data(), raw.size()), ec);
  });
  RawExchange out;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> reply;
  boost::system::error_code ec;
  http::read(socket, buffer, reply, ec);
  if (ec) {
    out.error = ec.message();
  } else {
    out.replied = true;
    out.status = static_cast<int>(reply.result_int());
    out.version = reply.version();
    out.keep_alive = reply.keep_alive();
    out.body = reply.body();
  }
  if (out.keep_alive && !next.empty()) {
    writer.join();  // the server read all of `raw` to keep the connection
    asio::write(socket, asio::buffer(next.data(), next.size()), ec);
    http::response<http::string_body> second;
    if (!ec) http::read(socket, buffer, second, ec);
    if (!ec) out.next_status = static_cast<int>(second.result_int());
  } else {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) == 1) {
      char byte;
      socket.read_some(asio::buffer(&byte, 1), ec);
      out.closed_after = ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }
  // Shut down first, which ends a write still under way; close only once the writer is done
  // with the socket.
  socket.shutdown(tcp::socket::shutdown_both, ec);
  if (writer.joinable()) writer.join();
  socket.close(ec);
  return out;
}

}  // namespace halvecrest::test
