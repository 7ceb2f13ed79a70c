// The last exchanges the server answered, for the dashboard's "Recent requests": a fixed ring in
// memory of what each was (time, method, path, status, code, agent), never a body, a query or a
// header other than the agent id.
//
//   RequestLog log;
//   log.Record(unixMillis, "POST", "/v1/assert", 401, "BAD_SIGNATURE", agentId);
//   std::string json = log.JSON(0);  // {"requests":[{"id":1,…}],"last":1}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace norve::devserver {

class RequestLog {
 public:
  static constexpr std::size_t kCapacity = 200;
  // Longer texts are cut to these sizes.
  static constexpr std::size_t kMethodBytes = 16, kPathBytes = 256, kCodeBytes = 32,
                               kAgentBytes = 64;

  /// Keeps one exchange, the oldest going once kCapacity are kept. Empty `code` and `agent` are
  /// written as null. Safe from many threads; costs a lock and a few copies of fixed size.
  void Record(std::uint64_t timeMillis, std::string_view method, std::string_view path, int status,
              std::string_view code, std::string_view agent);

  /// The kept exchanges newer than `since` (an "id"), newest first:
  /// {"requests":[{"id":N,"time":MS,"method":…,"path":…,"status":N,"code":…|null,
  ///               "agent":…|null},…],"last":N}
  /// where "last" is the id of the newest exchange recorded (0 before the first), to be passed
  /// as `since` next time. A `since` past "last" (from before a restart) is taken as 0.
  std::string JSON(std::uint64_t since) const;

 private:
  template <std::size_t N>
  struct Text {
    std::array<char, N> bytes;
    std::uint16_t size = 0;
    void assign(std::string_view s);
    std::string_view view() const { return {bytes.data(), size}; }
  };
  struct Entry {
    std::uint64_t id = 0;
    std::uint64_t time = 0;
    int status = 0;
    Text<kMethodBytes> method;
    Text<kPathBytes> path;
    Text<kCodeBytes> code;
    Text<kAgentBytes> agent;
  };

  mutable std::mutex mu_;
  std::array<Entry, kCapacity> ring_;
  std::uint64_t last_ = 0;  // the id of the newest entry; it sits at (last_ - 1) % kCapacity
};

}  // namespace norve::devserver
