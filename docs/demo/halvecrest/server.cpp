#include "server.hpp"

#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <thread>
#include <tuple>
#include <variant>

#include "text.hpp"
#include "wire.hpp"

namespace halvecrest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Lingering close, after the last reply: each wait for the client's end may take this long,
// longer while the reply is still leaving the send queue, and all of them together at most
// kLingerTime; what arrives meanwhile is read and dropped, up to kMaxDrain bytes.
constexpr auto kLingerTimeout = std::chrono::seconds(5);
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr std::size_t kMaxDrain = 1024 * 1024;
// Bodies up to this size go out in one buffer with the head; larger ones are not copied.
constexpr std::size_t kCopyBodyBelow = 4096;
// Connections taken from the listen queue at once before the loop's other work gets a turn.
constexpr int kAcceptBatch = 64;
// Requests one connection may have served from bytes already read before others get a turn.
constexpr int kRequestsPerTurn = 16;
// Bytes read at once into the loop's buffer, and into a connection's own as a head grows.
constexpr std::size_t kInputSize = 16 * 1024;
constexpr std::size_t kGrowInput = 4096;
// Exchanges a loop keeps for the next requests; more are freed by the sweep.
constexpr std::size_t kSpareExchanges = 8;

using RequestParser = http::request_parser<http::buffer_body, Fields::allocator_type>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// accept() failures that come and go (out of descriptors or memory), after which the loop waits.
bool Temporary(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// accept() failures of one connection, which are skipped.
bool OnlyThisConnection(int error) {
  return error == ECONNABORTED || error == EPROTO || error == EPERM || error == EINTR ||
         error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET ||
         error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH;
}

// A parse error of the request itself (as opposed to the connection going away).
bool Malformed(const beast::error_code& ec) {
  return &ec.category() == &beast::http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

// The reply to a request that cannot be read, or nullopt when the connection just went away.
std::optional<http::status> RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (Malformed(ec)) return http::status::bad_request;
  return std::nullopt;
}

Response StatusError(http::status status) {
  std::string message = std::to_string(static_cast<unsigned>(status));
  message.append(" ").append(http::obsolete_reason(status));
  return PlainError(status, message);
}

std::string ListenLabel(std::string_view host, std::uint16_t port) {
  std::string label = "listen tcp ";
  if (host.find(':') != std::string_view::npos) {
    label.append("[").append(host).append("]");
  } else {
    label.append(host);
  }
  return label.append(":").append(std::to_string(port)).append(": ");
}

// How often a loop looks for connections past their deadline: a quarter of the shortest limit,
// between 10 ms and 250 ms.
std::chrono::milliseconds SweepInterval(const ServerOptions& o) {
  auto shortest = std::min({o.header_timeout, o.body_timeout, o.write_timeout,
                            std::chrono::milliseconds(kLingerTimeout)});
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

void Bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool share_port,
          beast::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (share_port) {
    int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec.assign(errno, beast::system_category());
      return;
    }
  }
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
}

// Bytes written to the socket that the peer has not yet acknowledged.
int Unsent(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// The version at the end of a request line ("... HTTP/1.1"): a later HTTP/1 minor version is
// served as HTTP/1.1, the highest this server speaks (RFC 9110 section 2.5), so it is rewritten
// in place; another major version gets 505. Other forms are left for the parser to refuse.
std::optional<http::status> CheckVersion(char* line, std::size_t size) {
  if (size < 9 || line[size - 9] != ' ' || std::memcmp(line + size - 8, "HTTP/", 5) != 0) {
    return std::nullopt;
  }
  char major = line[size - 3], minor = line[size - 1];
  if (line[size - 2] != '.' || major < '0' || major > '9' || minor < '0' || minor > '9') {
    return std::nullopt;
  }
  if (major >= '2') return http::status::http_version_not_supported;
  if (major == '1' && minor > '1') line[size - 1] = '1';
  return std::nullopt;
}

}  // namespace

// Fixed-size blocks in chunks of their own, mapped from the system and handed back to it as soon
// as a chunk is empty. Long-lived blocks (connections and their waits) live here rather than
// among the general heap's short-lived ones, where each would pin its page after the others are
// freed, so that memory taken by many connections goes back once they have gone.
class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    if (spare_ != nullptr) ::munmap(spare_, kChunk);
    // Chunks still in use belong to blocks the loop's end frees after the pool: none are kept.
  }

  // A block of `size` bytes (the same every call), or nullptr when no memory can be mapped.
  void* Allocate(std::size_t size) {
    if (block_ == 0) block_ = (size + kAlign - 1) / kAlign * kAlign;
    Chunk* chunk = available_;
    if (chunk == nullptr && (chunk = NewChunk()) == nullptr) return nullptr;
    void* block = chunk->free;
    if (block != nullptr) {
      chunk->free = *static_cast<void**>(block);
    } else {
      block = reinterpret_cast<char*>(chunk) + kHeader + chunk->fresh * block_;
      ++chunk->fresh;
    }
    if (++chunk->used == Capacity()) Unlink(chunk);
    return block;
  }

  void Free(void* block) {
    auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunk - 1));
    if (chunk->used-- == Capacity()) Link(chunk);
    *static_cast<void**>(block) = chunk->free;
    chunk->free = block;
    if (chunk->used == 0) {
      Unlink(chunk);
      if (spare_ == nullptr) {
        spare_ = chunk;  // one empty chunk is kept, so that a connection coming and going
      } else {           // at a chunk's edge does not map and unmap every time
        ::munmap(chunk, kChunk);
      }
    }
  }

 private:
  struct Chunk {
    Chunk* prev;
    Chunk* next;
    void* free;         // blocks given back, linked through their first bytes
    std::size_t used;   // blocks handed out
    std::size_t fresh;  // blocks ever handed out: the rest has never been touched
  };
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kHeader = (sizeof(Chunk) + kAlign - 1) / kAlign * kAlign;

  std::size_t Capacity() const { return (kChunk - kHeader) / block_; }
  Chunk* NewChunk() {
    Chunk* chunk = spare_;
    spare_ = nullptr;
    if (chunk == nullptr) {
      // Mapped twice the size, then trimmed to a chunk aligned to its size, so that a block's
      // chunk is found from its address.
      void* mapped = ::mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) return nullptr;
      auto start = reinterpret_cast<std::uintptr_t>(mapped);
      auto aligned = (start + kChunk - 1) & ~(kChunk - 1);
      if (aligned != start) ::munmap(mapped, aligned - start);
      if (aligned + kChunk != start + 2 * kChunk) {
        ::munmap(reinterpret_cast<void*>(aligned + kChunk), start + kChunk - aligned);
      }
      chunk = reinterpret_cast<Chunk*>(aligned);
    }
    *chunk = Chunk{nullptr, nullptr, nullptr, 0, 0};
    Link(chunk);
    return chunk;
  }
  void Link(Chunk* chunk) {
    chunk->prev = nullptr;
    chunk->next = available_;
    if (available_ != nullptr) available_->prev = chunk;
    available_ = chunk;
  }
  void Unlink(Chunk* chunk) {
    if (chunk->prev != nullptr) chunk->prev->next = chunk->next;
    if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
    if (available_ == chunk) available_ = chunk->next;
    chunk->prev = chunk->next = nullptr;
  }

  std::size_t block_ = 0;
  Chunk* available_ = nullptr;  // chunks with a block to hand out
  Chunk* spare_ = nullptr;
};

// The allocator of a parked connection's wait: its operation comes from the loop's pool.
template <class T>
struct WaitAllocator {
  using value_type = T;
  static constexpr std::size_t kBlock = 256;
  explicit WaitAllocator(BlockPool* p) : pool(p) {}
  template <class U>
  WaitAllocator(const WaitAllocator<U>& other) : pool(other.pool) {}
  T* allocate(std::size_t n) {
    if (sizeof(T) * n <= kBlock) {
      if (void* block = pool->Allocate(kBlock)) return static_cast<T*>(block);
      throw std::bad_alloc();
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (sizeof(T) * n <= kBlock) {
      pool->Free(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const WaitAllocator<U>& other) const {
    return pool == other.pool;
  }
  BlockPool* pool;
};

struct Server::Exchange {
  Exchange() : memory(arena, sizeof arena, std::pmr::new_delete_resource()) {}
  const Request& request() const { return parser->get(); }
  void Start() {
    parser.emplace(std::piecewise_construct, std::make_tuple(),
                   std::make_tuple(Fields::allocator_type(&memory)));
  }
  // Back to the state of a new one, keeping the arena and the head buffer's capacity.
  void Finish() {
    parser.reset();
    lease.reset();
    made = Response();
    reply = nullptr;
    relay = nullptr;
    body = {};
    written = keep_alive = close_after = false;
    chunked.reset();
    sent = 0;
    memory.release();
    out.clear();
    if (out.capacity() > kInputSize) std::string().swap(out);
  }

  // The request's header fields live here; only an unusually large head spills to the heap.
  alignas(std::max_align_t) std::byte arena[4096];
  std::pmr::monotonic_buffer_resource memory;
  std::optional<RequestParser> parser;
  std::unique_ptr<Relay::Lease> lease;  // a relayed reply's slot and bytes, kept until written
  Response made;                        // the reply, unless it is a route's own
  const Response* reply = nullptr;
  const RelayHandler* relay = nullptr;  // the route's, when it relays
  std::string out;         // the reply head, with a small body
  std::string_view body;   // the rest of the reply, sent after `out`
  bool written = false;    // `out` and `body` are made
  bool keep_alive = false;
  bool close_after = false;  // the connection ends after this reply, whatever was asked
  std::size_t sent = 0;    // bytes of `out` and `body` the socket has taken
  std::optional<ChunkedBody> chunked;  // a chunked body's reader, while it is read
};

struct Server::Loop {
  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  // An exchange for the next request, from the spare ones when there are any.
  std::unique_ptr<Exchange> Lend() {
    std::unique_ptr<Exchange> x;
    if (spare.empty()) {
      x = std::make_unique<Exchange>();
    } else {
      x = std::move(spare.back());
      spare.pop_back();
    }
    x->Start();
    return x;
  }
  void Return(std::unique_ptr<Exchange> x) {
    x->Finish();
    spare.push_back(std::move(x));
  }

  // Declared before `io`, which frees the waits still pending when it goes.
  BlockPool connection_blocks;
  BlockPool wait_blocks;
  Connection* connections = nullptr;  // every open connection of this loop, for the sweep
  std::size_t open = 0;
  std::size_t peak = 0;  // the most connections open since memory was last handed back
  std::vector<std::unique_ptr<Exchange>> spare;
  char input[kInputSize];  // where a connection that holds no bytes of its own reads
  char discard[8192];      // where request bodies and lingering input are read to be dropped
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer sweep{io};
};

struct Server::Connection {
  Connection(Loop& l, tcp::socket s) : loop(l), socket(std::move(s)) {
    next = loop.connections;
    if (next != nullptr) next->prev = this;
    loop.connections = this;
    loop.peak = std::max(loop.peak, ++loop.open);
  }
  ~Connection() {
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (loop.connections == this) loop.connections = next;
    --loop.open;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A connection in the loop's own blocks; nullptr (the socket closed) when none can be had.
  static Connection* Make(Loop& loop, tcp::socket socket) {
    void* block = loop.connection_blocks.Allocate(sizeof(Connection));
    return block == nullptr ? nullptr : new (block) Connection(loop, std::move(socket));
  }

  // The loop's sweep closes the socket once the deadline has passed. Closing rather than
  // cancelling: a cancel stops only the operation waiting at that moment, and a read that has
  // just completed would start the next one with no limit.
  void Arm(std::chrono::milliseconds limit) { deadline = Clock::now() + limit; }
  void Disarm() { deadline = Clock::time_point::max(); }
  // The header limit runs from the start of the wait for a request.
  void NextRequest(std::chrono::milliseconds header_limit) {
    scanned = line_end = skipped = 0;
    Arm(header_limit);
  }

  struct Bytes {
    char* data;
    std::size_t size;
  };
  // Bytes received and not yet parsed: in `in` from `in_begin` on or, when `in` is empty, in the
  // loop's buffer, where they stay valid only until the session next waits.
  Bytes Pending() {
    if (!in.empty()) return {in.data() + in_begin, in.size() - in_begin};
    return {borrowed, borrowed_size};
  }
  void Consume(std::size_t n) {
    if (in.empty()) {
      borrowed += n;
      borrowed_size -= n;
      return;
    }
    in_begin += n;
    if (in_begin == in.size()) {
      std::string().swap(in);  // a connection between requests holds no buffer
      in_begin = 0;
    }
  }
  // Called before the session waits: bytes still in the loop's buffer move to the connection's.
  void KeepInput() {
    if (borrowed_size != 0) {
      in.assign(borrowed, borrowed_size);
      in_begin = 0;
      borrowed_size = 0;
    }
  }
  // Reads what the socket holds, after the pending bytes: 1 when bytes came, 0 at the end of the
  // stream or on an error, -1 when there was nothing to read.
  int ReadNow() {
    const bool own = !in.empty();
    char* to = loop.input;
    std::size_t room = sizeof loop.input, kept = 0;
    if (own) {
      in.erase(0, in_begin);
      in_begin = 0;
      kept = in.size();
      room = kGrowInput;
      in.resize(kept + room);
      to = in.data() + kept;
    }
    ssize_t n;
    do {
      n = ::recv(Fd(), to, room, 0);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    if (own) in.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      if (!own) {
        borrowed = to;
        borrowed_size = static_cast<std::size_t>(n);
      }
      // A short read emptied the socket: until the session next waits, any new byte wakes it.
      may_have_input = static_cast<std::size_t>(n) == room;
      return 1;
    }
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      may_have_input = false;
      return -1;
    }
    return 0;
  }

  // The descriptor, or -1 once the sweep has closed the socket: never a cached number, which
  // the next accepted connection may have been given by then.
  int Fd() { return socket.native_handle(); }

  Loop& loop;
  tcp::socket socket;
  std::string in;
  std::size_t in_begin = 0;
  char* borrowed = nullptr;
  std::size_t borrowed_size = 0;
  // False while the socket is known to be empty since the last read, so the next read would be
  // wasted; true after any wait, during which the loop may have taken the socket's wake-up.
  bool may_have_input = true;
  // How far the search for the current head's end has got, kept between reads.
  std::size_t scanned = 0;
  std::size_t line_end = 0;  // just past the request line's LF, 0 until it has come
  std::size_t skipped = 0;   // empty lines' bytes before the request line
  Clock::time_point deadline = Clock::time_point::max();
  bool lingering = false;
  Clock::time_point linger_until = Clock::time_point::max();
  bool in_coroutine = false;  // owned by a coroutine, else by the wait it is parked on
  Connection* prev = nullptr;
  Connection* next = nullptr;
};

// Connections parked on a wait are owned by it; the waits are dropped unrun with the loop, so
// their connections go here. Those a coroutine owns go with its frame, when `io` is destroyed.
Server::Loop::~Loop() {
  Connection* c = connections;
  while (c != nullptr) {
    Connection* next = c->next;
    if (!c->in_coroutine) ConnectionDeleter()(c);
    c = next;
  }
}

void Server::ConnectionDeleter::operator()(Connection* c) const {
  BlockPool& blocks = c->loop.connection_blocks;
  c->~Connection();
  blocks.Free(c);
}

struct Server::HeadScan {
  enum State { kNeedMore, kComplete, kRefused } state = kNeedMore;
  std::size_t size = 0;  // kComplete: the head's bytes, its blank line included
  http::status refusal = http::status::bad_request;
};

namespace {

// The bytes of `head` and `body` the socket took at once, or -1 when it failed.
ssize_t SendNow(int fd, std::string_view head, std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

}  // namespace

Server::Server(const Router& router, const ServerOptions& options)
    : router_(router), options_(options), relay_(options.relay) {}

std::unique_ptr<Server> Server::Listen(std::string_view host, std::uint16_t port,
                                       const Router& router, std::string* error,
                                       const ServerOptions& options) {
  std::unique_ptr<Server> server(new Server(router, options));
  beast::error_code ec;
  // "" means every interface: IPv6 and IPv4 on one dual-stack socket where the host has IPv6.
  std::vector<std::string> tries =
      host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector{std::string(host)};
  asio::io_context probe_io;
  for (const std::string& name : tries) {
    ec = {};
    auto address = asio::ip::make_address(name, ec);
    if (ec) break;
    // A first bind without SO_REUSEPORT: it fails when anyone holds the port, even another
    // process that would let the loops' shared-port sockets join it.
    tcp::acceptor probe(probe_io);
    Bind(probe, tcp::endpoint(address, port), false, ec);
    if (!ec) {
      server->endpoint_ = tcp::endpoint(address, probe.local_endpoint(ec).port());
      break;
    }
    // Only a missing IPv6 stack moves on to IPv4; "address in use" is the answer.
    if (ec == asio::error::address_in_use) break;
  }
  if (ec || !server->OpenLoop(error)) {
    if (ec) *error = ListenLabel(host, port) + ec.message();
    return nullptr;
  }
  server->port_ = server->endpoint_.port();
  return server;
}

bool Server::OpenLoop(std::string* error) {
  auto loop = std::make_unique<Loop>();
  beast::error_code ec;
  Bind(loop->acceptor, endpoint_, true, ec);
  if (!ec) loop->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) loop->acceptor.non_blocking(true, ec);
  if (ec) {
    *error = ListenLabel(endpoint_.address().to_string(), endpoint_.port()) + ec.message();
    return false;
  }
  loops_.push_back(std::move(loop));
  return true;
}

Server::~Server() {
  Stop();
  // The relay's last jobs post their replies into the stopped loops, which then drop them.
  relay_.Shutdown();
}

std::string Server::Serve(unsigned threads) {
  std::string error;
  {
    // Stop() may come from another thread while the loops are being made.
    std::lock_guard lock(loops_mutex_);
    while (loops_.size() < std::max(1u, threads)) {
      if (!OpenLoop(&error)) return error;
    }
    if (stopped_) return "";
  }
  for (auto& loop : loops_) {
    asio::co_spawn(loop->io, AcceptLoop(*loop), asio::detached);
    Sweep(*loop);
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    pool.emplace_back([this, i] { loops_[i]->io.run(); });
  }
  loops_[0]->io.run();
  for (auto& t : pool) t.join();
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void Server::Stop() {
  std::lock_guard lock(loops_mutex_);
  stopped_ = true;
  for (auto& loop : loops_) loop->io.stop();
}

void Server::Fail(std::string failure) {
  {
    std::lock_guard lock(failure_mutex_);
    if (failure_.empty()) failure_ = std::move(failure);
  }
  Stop();
}

void Server::Sweep(Loop& loop) {
  auto now = Clock::now();
  for (Connection* c = loop.connections; c != nullptr; c = c->next) {
    if (c->deadline > now) continue;
    // A lingering connection whose last reply is still on its way gets more time, within its
    // bound: closing now would throw away what the client has not yet received.
    if (c->lingering && now < c->linger_until && Unsent(c->Fd()) > 0) {
      c->deadline = std::min(now + kLingerTimeout, c->linger_until);
      continue;
    }
    c->Disarm();
    beast::error_code ignored;
    c->socket.close(ignored);
  }
  // Memory taken at a peak goes back once most of its connections have gone: spare exchanges
  // beyond a few are freed, and the allocator hands its free pages back to the system.
  if (loop.spare.size() > kSpareExchanges) loop.spare.resize(kSpareExchanges);
  constexpr std::size_t kTrimAfter = 256;
  if (loop.peak >= kTrimAfter && loop.open <= loop.peak / 4) {
    malloc_trim(0);
    loop.peak = loop.open;
  }
  loop.sweep.expires_after(SweepInterval(options_));
  loop.sweep.async_wait([this, &loop](const beast::error_code& ec) {
    if (!ec) Sweep(loop);
  });
}

// Takes the listen queue's connections in batches, so that a burst of new clients is taken in
// without waiting a turn of the loop for each.
asio::awaitable<void> Server::AcceptLoop(Loop& loop) {
  asio::steady_timer backoff(loop.io);
  auto delay = std::chrono::milliseconds(5);
  const int listener = loop.acceptor.native_handle();
  for (;;) {
    int taken = 0, error = 0;
    while (taken < kAcceptBatch) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        error = errno;
        if (OnlyThisConnection(error)) continue;
        break;
      }
      ++taken;
      tcp::socket socket(loop.io);
      beast::error_code ec;
      socket.assign(endpoint_.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      Connection* c = Connection::Make(loop, std::move(socket));
      if (c == nullptr) continue;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      c->NextRequest(options_.header_timeout);
      Serve(c);
    }
    if (taken == kAcceptBatch) {
      co_await asio::post(loop.io, asio::use_awaitable);  // the others' turn, then more
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      delay = std::chrono::milliseconds(5);
      auto [ec] = co_await loop.acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        Fail("accept tcp: " + ec.message());
        co_return;
      }
      continue;
    }
    if (Temporary(error)) {
      backoff.expires_after(delay);
      co_await backoff.async_wait(kAwait);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    Fail("accept tcp: " + std::system_category().message(error));
    co_return;
  }
}

// Finds the end of the head in the bytes at hand (from where the last call stopped), refusing
// on the way what the parser would take too kindly: a bare LF, a folded line or blanks before
// the first field (RFC 9112 sections 2.2 and 5.2), a version it does not speak, a head over the
// limit. Empty lines before the request line are dropped.
Server::HeadScan Server::ScanHead(Connection& c) const {
  HeadScan scan;
  auto refuse = [&scan](http::status status) {
    scan.state = HeadScan::kRefused;
    scan.refusal = status;
    return scan;
  };
  const std::size_t limit = options_.header_limit;
  Connection::Bytes p = c.Pending();
  if (c.scanned == 0 && c.line_end == 0) {
    std::size_t skip = 0;
    while (skip + 1 < p.size && p.data[skip] == '\r' && p.data[skip + 1] == '\n') skip += 2;
    if (skip != 0) {
      c.Consume(skip);
      c.skipped += skip;
      p = c.Pending();
    }
    if (c.skipped > limit) return refuse(http::status::bad_request);
    if (p.size == 0 || (p.size == 1 && p.data[0] == '\r')) return scan;
  }
  std::size_t from = c.scanned;
  for (;;) {
    const void* found = std::memchr(p.data + from, '\n', p.size - from);
    if (found == nullptr) {
      from = p.size;
      break;
    }
    auto at = static_cast<std::size_t>(static_cast<const char*>(found) - p.data);
    if (at == 0 || p.data[at - 1] != '\r') return refuse(http::status::bad_request);
    if (c.line_end == 0) {
      c.line_end = at + 1;
      if (auto status = CheckVersion(p.data, at - 1)) return refuse(*status);
    }
    if (at + 1 == p.size) {  // the next byte tells a field, a fold or the blank line apart
      from = at;
      break;
    }
    char next = p.data[at + 1];
    if (next == ' ' || next == '\t') return refuse(http::status::bad_request);
    if (next == '\r') {
      if (at + 2 == p.size) {
        from = at;
        break;
      }
      if (p.data[at + 2] == '\n') {
        scan.size = at + 3;
        if (scan.size > limit) {
          return refuse(c.line_end > limit ? http::status::uri_too_long
                                           : http::status::request_header_fields_too_large);
        }
        scan.state = HeadScan::kComplete;
        return scan;
      }
    }
    from = at + 1;
  }
  c.scanned = from;
  if (p.size >= limit) {
    return refuse(c.line_end == 0 || c.line_end > limit
                      ? http::status::uri_too_long
                      : http::status::request_header_fields_too_large);
  }
  return scan;
}

// Reads more bytes after the pending ones, waiting for them when the socket has none; false
// when the connection has ended or failed.
asio::awaitable<bool> Server::Receive(Connection& c) {
  c.KeepInput();
  for (;;) {
    if (c.may_have_input) {
      int got = c.ReadNow();
      if (got >= 0) co_return got == 1;
    }
    auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, kAwait);
    if (ec) co_return false;
    c.may_have_input = true;
  }
}

// Parses a whole head into the exchange's parser; why it cannot be served, or nullopt.
std::optional<http::status> Server::ParseHead(Connection& c, Exchange& x,
                                              std::size_t head_size) const {
  RequestParser& parser = *x.parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());  // the scan has judged it
  parser.body_limit(options_.body_limit);
  beast::error_code ec;
  std::size_t used = parser.put(asio::buffer(c.Pending().data, head_size), ec);
  c.Consume(used);
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  if (ec) return RefusalFor(ec).value_or(http::status::bad_request);
  std::size_t fields = 0;
  for (auto it = x.request().begin(); it != x.request().end() && fields <= options_.field_limit;
       ++it) {
    ++fields;
  }
  if (fields > options_.field_limit) return http::status::request_header_fields_too_large;
  return FramingRefusal(x.request());
}

// A client that waits before sending its body is told to go on (RFC 9110 section 10.1.1).
bool Server::WantsContinue(const Exchange& x) {
  return x.request().version() >= 11 && !x.parser->is_done() &&
         EqualsNoCase(FirstValue(x.request(), http::field::expect), "100-continue");
}

// Makes the reply of a route that answers at once; false for a relay route, which waits.
bool Server::ReplyAtOnce(Exchange& x) const {
  Router::Decision decision = router_.Decide(x.request());
  if (decision.route == nullptr) {
    x.made = std::move(decision.reply);
    x.reply = &x.made;
    return true;
  }
  x.relay = std::get_if<RelayHandler>(&decision.route->action);
  if (x.relay != nullptr) return false;
  const Request& request = x.request();
  Response& made = x.made;
  x.reply = std::visit(
      Overloaded{
          [&](const Handler& handler) -> const Response* {
            made = handler(request);
            return &made;
          },
          [](const Route::Fixed& fixed) -> const Response* { return &fixed.reply; },
          [&](const ReplyChooser& choose) -> const Response* { return &choose(request); },
          [](const RelayHandler&) -> const Response* { return nullptr; },
      },
      decision.route->action);
  return true;
}

// Writes the reply's head, and a small body with it, into the exchange's buffer; the rest of the
// body goes out after it from where it is.
void Server::WriteHead(Exchange& x) {
  const Response& reply = *x.reply;
  // The parser's answer holds except for HTTP/1.0 naming both keep-alive and close, which it
  // keeps; KeepsAlive settles that case, and the walk is left to HTTP/1.0 requests.
  x.keep_alive = reply.keep_alive() && !x.close_after && x.parser->keep_alive() &&
                 (x.request().version() >= 11 || KeepsAlive(x.request()));
  AppendHead(x.out, reply, x.request().version(), x.keep_alive);
  x.body = reply.body();
  if (x.request().method() == http::verb::head) x.body = {};
  if (x.body.size() < kCopyBodyBelow) {
    x.out.append(x.body);
    x.body = {};
  }
  x.written = true;
}

// Serves what the connection's bytes allow without waiting: as long as whole requests arrive
// and their replies go out at once, nothing but plain calls is involved. A connection that must
// wait for bytes is parked: it then holds its socket and one wait, and nothing else. A request
// that must wait for something else (its body, a relay, a slow reader, a refusal's lingering
// close) is handed to a coroutine, which hands the connection back once that request is done.
void Server::Serve(Connection* c) {
  try {
    for (int in_turn = 0;;) {
      HeadScan scan = ScanHead(*c);
      if (scan.state == HeadScan::kNeedMore) {
        c->KeepInput();
        int got = c->may_have_input ? c->ReadNow() : -1;
        if (got == 0) break;
        if (got < 0) return Park(c);
        continue;
      }
      if (scan.state == HeadScan::kRefused) return Hand(c, nullptr, scan.refusal);
      std::unique_ptr<Exchange> x = c->loop.Lend();
      if (auto refusal = ParseHead(*c, *x, scan.size)) return Hand(c, std::move(x), *refusal);
      if (!x->parser->is_done()) return Hand(c, std::move(x), std::nullopt);
      c->Disarm();
      if (!ReplyAtOnce(*x)) return Hand(c, std::move(x), std::nullopt);
      WriteHead(*x);
      ssize_t sent = SendNow(c->Fd(), x->out, x->body);
      if (sent < 0) break;
      x->sent = static_cast<std::size_t>(sent);
      if (x->sent != x->out.size() + x->body.size()) return Hand(c, std::move(x), std::nullopt);
      const bool keep_alive = x->keep_alive;
      c->loop.Return(std::move(x));
      if (!keep_alive) return Hand(c, nullptr, std::nullopt);
      c->NextRequest(options_.header_timeout);
      if (c->Pending().size != 0 && ++in_turn >= kRequestsPerTurn) {
        // Pipelined requests wait behind the other connections' ready ones.
        c->KeepInput();
        c->may_have_input = true;
        asio::post(c->loop.io, [this, c] { Serve(c); });
        return;
      }
    }
  } catch (const std::exception&) {
    // Out of memory, or a handler that failed: this connection ends, the others go on.
  }
  ConnectionDeleter()(c);
}

void Server::Park(Connection* c) {
  c->socket.async_wait(
      tcp::socket::wait_read,
      asio::bind_allocator(WaitAllocator<void>(&c->loop.wait_blocks),
                           [this, c](const beast::error_code& ec) {
                             if (ec) {
                               ConnectionDeleter()(c);  // closed by the sweep, or stopping
                               return;
                             }
                             c->may_have_input = true;
                             Serve(c);
                           }));
}

// Starts the coroutine that finishes the connection's current request: `x` is its exchange
// (nullptr when there is none: a refused head, or the lingering close after a last reply), and
// `refusal` the error reply it gets instead of its own.
void Server::Hand(Connection* c, std::unique_ptr<Exchange> x, std::optional<http::status> refusal) {
  c->KeepInput();
  c->in_coroutine = true;
  asio::io_context& io = c->loop.io;
  try {
    asio::co_spawn(io, FinishRequest(ConnectionPtr(c), std::move(x), refusal),
                   asio::detached);
  } catch (const std::exception&) {
    // The coroutine could not be made; the connection went with its argument.
  }
}

asio::awaitable<void> Server::FinishRequest(ConnectionPtr owned,
                                            std::unique_ptr<Exchange> x,
                                            std::optional<http::status> refusal) {
  Connection& c = *owned;
  Loop& loop = c.loop;
  bool linger = true;
  try {
    if (x && !refusal && !x->parser->is_done()) {
      // The body is read and thrown away; the connection then serves the next request.
      if (WantsContinue(*x) && !co_await Send(c, "HTTP/1.1 100 Continue\r\n\r\n", {})) co_return;
      refusal = co_await ReadBody(c, *x);
      if (refusal == http::status::unknown) co_return;  // the client has gone
      c.Disarm();
    }
    if (refusal) {
      x.reset();
      if (!co_await SendError(c, *refusal)) co_return;
    } else if (x) {
      if (!x->reply && (x->relay != nullptr || !ReplyAtOnce(*x))) {
        x->made = co_await RunRelay(*x->relay, c, *x);
        x->reply = &x->made;
      }
      if (!x->written) WriteHead(*x);
      // What the socket has not taken yet, when a first write took part of it.
      std::string_view head = x->out, body = x->body;
      const std::size_t from_head = std::min(x->sent, head.size());
      head.remove_prefix(from_head);
      body.remove_prefix(x->sent - from_head);
      if (!co_await Send(c, head, body)) co_return;
      const bool keep_alive = x->keep_alive;
      loop.Return(std::move(x));
      if (keep_alive) {
        c.NextRequest(options_.header_timeout);
        c.KeepInput();  // bytes behind a body may still be in the loop's buffer, which others use
        c.in_coroutine = false;
        c.may_have_input = true;
        asio::post(loop.io, [this, c = owned.release()] { Serve(c); });
        co_return;
      }
    }
  } catch (const std::exception&) {
    linger = false;
  }
  if (linger) co_await LingeringClose(c);
}

// Reads the request's body and throws it away. nullopt once it is read, the refusal when it
// cannot be, http::status::unknown when the client has gone.
asio::awaitable<std::optional<http::status>> Server::ReadBody(Connection& c, Exchange& x) {
  c.Arm(options_.body_timeout);
  RequestParser& parser = *x.parser;
  if (parser.chunked()) {
    // Read here rather than by the parser, which keeps a chunk-size line or a trailer section
    // whole in the input until it ends, however long it grows, and merges trailer fields into
    // the request's.
    x.chunked.emplace(ChunkedBody::Limits{.body_limit = options_.body_limit,
                                          .trailer_limit = options_.header_limit,
                                          .field_limit = options_.field_limit});
    for (;;) {
      Connection::Bytes p = c.Pending();
      if (p.size != 0) {
        c.Consume(x.chunked->Feed(p.data, p.size));
        if (x.chunked->Done()) co_return std::nullopt;
        if (auto refusal = x.chunked->Refusal()) co_return refusal;
      }
      if (!co_await Receive(c)) co_return http::status::unknown;
    }
  }
  for (;;) {
    Connection::Bytes p = c.Pending();
    if (p.size != 0) {
      parser.get().body().data = c.loop.discard;
      parser.get().body().size = sizeof c.loop.discard;
      beast::error_code ec;
      std::size_t used = parser.put(asio::buffer(p.data, p.size), ec);
      c.Consume(used);
      if (parser.is_done()) co_return std::nullopt;
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) {
        co_return RefusalFor(ec).value_or(http::status::bad_request);
      }
      if (!ec && used != 0) continue;
    }
    if (!co_await Receive(c)) co_return http::status::unknown;
  }
}

// Writes `head` and `body`, at once when the socket takes them, else within the write limit.
// False when the connection failed.
asio::awaitable<bool> Server::Send(Connection& c, std::string_view head, std::string_view body) {
  ssize_t sent = SendNow(c.Fd(), head, body);
  if (sent < 0) co_return false;
  auto done = static_cast<std::size_t>(sent);
  if (done == head.size() + body.size()) co_return true;
  std::array<asio::const_buffer, 2> rest{
      asio::buffer(head.substr(std::min(done, head.size()))),
      asio::buffer(body.substr(done > head.size() ? done - head.size() : 0))};
  c.KeepInput();
  c.Arm(options_.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.socket, rest, kAwait);
  c.Disarm();
  c.may_have_input = true;
  co_return !ec;
}

// A plain-text error reply for a request that cannot be served, after which the connection
// closes; false when it could not be sent.
asio::awaitable<bool> Server::SendError(Connection& c, http::status status) {
  Response reply = StatusError(status);
  std::string out;
  AppendHead(out, reply, 11, false);
  out.append(reply.body());
  co_return co_await Send(c, out, {});
}

// Closes after the last reply without destroying it: closing a socket with unread input makes
// the kernel reset the connection and drop whatever the client has not yet received. So the
// sending side is shut first, and what the client still sends is read and dropped until it
// closes its end, within the time and size bounds above.
asio::awaitable<void> Server::LingeringClose(Connection& c) {
  beast::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::size_t drained = c.Pending().size;
  c.Consume(drained);
  std::string().swap(c.in);
  c.lingering = true;
  const auto now = Clock::now();
  c.linger_until = now + kLingerTime;
  c.deadline = now + kLingerTimeout;
  while (drained <= kMaxDrain) {
    ssize_t n = ::recv(c.Fd(), c.loop.discard, sizeof c.loop.discard, 0);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
      c.deadline = std::min(Clock::now() + kLingerTimeout, c.linger_until);
      continue;
    }
    if (n == 0) co_return;  // the client has closed its end: nothing is left unread
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;
    auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, kAwait);
    if (ec) co_return;  // closed by the sweep once the time ran out
  }
}

// While a relay request waits for its fetch, the connection is read on: more bytes (a pipelined
// request) are kept for later, and the end of the stream or an error means the client has left.
struct Server::LeaveWatch {
  explicit LeaveWatch(asio::io_context& io) : finished(io) {}
  asio::steady_timer finished;  // cancelled when the watch ends
  bool running = true;
  bool dropped = false;  // bytes past what is kept were thrown away
};

asio::awaitable<void> Server::WatchForLeaving(Connection& c, LeaveWatch& watch,
                                              std::shared_ptr<Relay::Leaving> leaving) {
  try {
    for (;;) {
      beast::error_code ec;
      if (c.in.size() - c.in_begin < options_.header_limit + kGrowInput) {
        const std::size_t kept = c.in.size();
        c.in.resize(kept + kGrowInput);
        std::size_t n = 0;
        std::tie(ec, n) =
            co_await c.socket.async_read_some(asio::buffer(c.in.data() + kept, kGrowInput), kAwait);
        c.in.resize(kept + n);
      } else {
        // Enough is kept for the next request. The rest is still read, and dropped, since a
        // client's end of the stream is seen only once what it sent before has been read; the
        // connection then ends after the reply, its next request being cut.
        std::size_t n = 0;
        std::tie(ec, n) = co_await c.socket.async_read_some(asio::buffer(c.loop.discard), kAwait);
        if (n != 0) watch.dropped = true;
      }
      if (ec == asio::error::operation_aborted) break;
      if (ec) {  // the end of the stream included
        leaving->Leave();
        break;
      }
    }
  } catch (const std::exception&) {
  }
  if (c.in_begin == c.in.size()) {
    std::string().swap(c.in);
    c.in_begin = 0;
  }
  watch.running = false;
  watch.finished.cancel();
}

// Runs a relay route on the relay's threads, once it has a slot and the budget is not spent;
// 503 at once otherwise. The lease stays with the exchange until its reply has been written; a
// client that leaves meanwhile lets the fetch stop early.
asio::awaitable<Response> Server::RunRelay(const RelayHandler& relay, Connection& c,
                                           Exchange& x) {
  x.lease = relay_.Admit();
  if (!x.lease) co_return StatusError(http::status::service_unavailable);
  c.KeepInput();
  LeaveWatch watch(c.loop.io);
  asio::co_spawn(c.loop.io, WatchForLeaving(c, watch, x.lease->LeavingState()),
                 asio::detached);
  Response reply = co_await Fetch(relay, x);
  if (watch.running) {
    beast::error_code ignored;
    c.socket.cancel(ignored);
    watch.finished.expires_at(Clock::time_point::max());
    co_await watch.finished.async_wait(kAwait);  // ends when the watch has
  }
  x.close_after = x.close_after || watch.dropped;
  c.may_have_input = true;
  co_return reply;
}

asio::awaitable<Response> Server::Fetch(const RelayHandler& relay, Exchange& x) {
  auto initiate = [this, &relay, &x](auto handler) {
    using HandlerType = decltype(handler);
    // Shared, since the job must be copyable and the handler is not.
    auto pending = std::make_shared<std::optional<HandlerType>>(std::move(handler));
    auto finish = [pending](Response reply) {
      auto h = std::move(**pending);
      pending->reset();
      auto executor = asio::get_associated_executor(h);
      asio::post(executor, [h = std::move(h), reply = std::move(reply)]() mutable {
        std::move(h)(std::move(reply));
      });
    };
    const Request* request = &x.request();
    Relay::Lease* lease = x.lease.get();
    bool started = relay_.Run([&relay, request, lease, finish] {
      Response reply;
      try {
        reply = relay(*request, *lease);
      } catch (const std::exception&) {
        reply = StatusError(http::status::internal_server_error);
      }
      finish(std::move(reply));
    });
    if (!started) finish(StatusError(http::status::service_unavailable));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      initiate, asio::use_awaitable);
}

}  // namespace halvecrest
