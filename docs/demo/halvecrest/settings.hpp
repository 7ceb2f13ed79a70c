// demo's settings, all from the environment:
//
//   JWT_SECRET            the token key (raw bytes), or
//   JWT_SECRET_FILE       a file holding it (one trailing "\n" or "\r\n" is dropped)
//   DEMO_LISTEN           listen address, "host:port", ":port" or "[v6]:port"; default ":8080"
//   DEMO_FETCH_ALLOW      exceptions to the relay's destination guard (see AllowList)
//   DEMO_FETCH_TIMEOUT    the relay's time limit in seconds, default 30
//   DEMO_FETCH_MAX_BYTES  the relay's body-size cap, default 10485760
//   DEMO_FETCH_MEMORY     bytes all relayed bodies may hold at once, default 268435456
//   DEMO_THREADS          I/O threads; default: the CPUs the process may use
//
// An empty variable counts as unset. Exactly one of the two key settings must give a key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fetch.hpp"

namespace halvecrest {

struct Settings {
  Settings() = default;
  Settings(Settings&& other) noexcept = default;
  Settings& operator=(Settings&&) = delete;
  ~Settings();  // wipes the key

  std::string secret;
  std::string listen_host;  // "" for every interface
  std::uint16_t listen_port = 8080;
  FetchOptions fetch;
  std::uint64_t fetch_memory = 268'435'456;
  unsigned threads = 0;  // 0: one per usable CPU
};

using Lookup = std::function<const char*(const char* name)>;

// nullopt with the reason in *error, which names the setting to fix and never holds the key.
std::optional<Settings> ReadSettings(const Lookup& lookup, std::string* error);

// "host:port", ":port", "[v6]:port" with a numeric host; false for anything else.
bool ParseListen(std::string_view text, std::string* host, std::uint16_t* port);

}  // namespace halvecrest
