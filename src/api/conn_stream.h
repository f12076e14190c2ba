// A connection's byte stream: the accepted TCP socket itself, or TLS over it
// (Beast's ssl_stream), chosen when the connection is accepted. It reads and
// writes as Asio's and Beast's asynchronous operations expect of a stream.
#pragma once

#include <utility>  // ahead of Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <optional>

namespace qv::http {

class ConnStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using TLS = boost::beast::ssl_stream<Socket>;
  using executor_type = Socket::executor_type;

  // Plain TCP.
  explicit ConnStream(Socket socket) : plain_(std::move(socket)) {}
  // TLS with `ctx`, which the stream keeps alive; the handshake comes first.
  ConnStream(Socket socket, std::shared_ptr<boost::asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), tls_(std::in_place, std::move(socket), *ctx_) {}

  executor_type get_executor() { return socket().get_executor(); }

  // True for a TLS connection.
  bool tls() const { return tls_.has_value(); }
  // The TCP socket under the stream (for cancel, shutdown, close and addresses).
  Socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  // Reads some bytes (decrypted ones on TLS).
  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_)
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    else
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Writes some bytes (encrypted on TLS).
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_)
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    else
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
  }

  // The server side of the TLS handshake. TLS connections only.
  template <typename Handler>
  void async_handshake(Handler&& handler) {
    tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
  }

  // Sends the TLS close_notify and waits for the peer's. TLS connections only.
  template <typename Handler>
  void async_shutdown(Handler&& handler) {
    tls_->async_shutdown(std::forward<Handler>(handler));
  }

 private:
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::optional<Socket> plain_;
  std::optional<TLS> tls_;
};

}  // namespace qv::http
