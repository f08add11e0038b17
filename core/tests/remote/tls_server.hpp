// A loopback HTTPS server with a freshly made self-signed certificate for
// 127.0.0.1. It answers every request with 200 "secure", or sends the head
// and part of the body and then resets the connection or closes it without
// the TLS close alert.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kovra::testing {

class TlsServer {
 public:
  enum class Reply { whole, reset_mid_body, close_mid_body };
  explicit TlsServer(Reply reply = Reply::whole);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url() const;                                       // "https://127.0.0.1:{port}"
  const std::string& cert_pem() const { return cert_pem_; }      // the certificate, a root of its own
  std::size_t handshakes() const { return handshakes_.load(); }  // the ones that succeeded

 private:
  void serve();

  Reply reply_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string cert_pem_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> handshakes_{0};
  std::thread thread_;
};

}  // namespace kovra::testing
