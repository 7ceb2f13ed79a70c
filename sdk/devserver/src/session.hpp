// Connections: the listener accepts and hands each connection, round-robin, to one of the event
// loops, where an asynchronous session reads requests, has the service answer them and writes the
// replies, within the time and size limits of ServerOptions.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio.hpp>

#include "options.hpp"
#include "service.hpp"

namespace norve::devserver {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  /// Serves connections of `acceptor` (bound and listening), which lives on the first context.
  Listener(std::vector<std::unique_ptr<boost::asio::io_context>>& contexts,
           boost::asio::ip::tcp::acceptor acceptor, Service& service, const ServerOptions& options);

  void Accept();

 private:
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  std::vector<std::unique_ptr<boost::asio::io_context>>& contexts_;
  std::size_t nextContext_ = 0;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  Service& service_;
  const ServerOptions& options_;
};

}  // namespace norve::devserver
