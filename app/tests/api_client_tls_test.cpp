// The REST client's connections, seen from a TLS responder of the test that
// records each connection: a call's connection resumes the TLS session of
// the calls before instead of making a full handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "await_task.h"
#include "core/base/app_errors.h"
#include "core/net/api_client.h"
#include "crypto_util.h"

namespace {

// Answers every request on 127.0.0.1 with 200 and "{}", then closes the
// connection; remembers for each connection whether its session was resumed.
class TlsRecorder {
 public:
  TlsRecorder() : cert_(relay::make_self_signed_cert()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cbio = BIO_new_mem_buf(cert_.cert_pem.data(), static_cast<int>(cert_.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
    BIO_free(cbio);
    BIO* kbio = BIO_new_mem_buf(cert_.key_pem.data(), static_cast<int>(cert_.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
    BIO_free(kbio);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsRecorder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // ends the waiting accept
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsRecorder(const TlsRecorder&) = delete;
  TlsRecorder& operator=(const TlsRecorder&) = delete;

  QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port_)); }
  QList<QSslCertificate> certificate() const {
    return QSslCertificate::fromData(QByteArray::fromStdString(cert_.cert_pem), QSsl::Pem);
  }
  // One entry per connection that completed its handshake: resumed or not.
  std::vector<bool> resumed() const {
    std::lock_guard lock(mu_);
    return resumed_;
  }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        {
          std::lock_guard lock(mu_);
          resumed_.push_back(SSL_session_reused(ssl) == 1);
        }
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\n{}";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(client);
    }
  }

  relay::SelfSignedCert cert_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<bool> resumed_;
  std::thread thread_;
};

TEST(ApiClientTls, LaterCallsResumeTheTlsSessionOfTheCallsBefore) {
  TlsRecorder server;
  ApiClientOptions options;
  options.extraCaCertificates = server.certificate();
  ASSERT_FALSE(options.extraCaCertificates.isEmpty());
  const ApiClient client(server.url(), options);
  // Ten calls (as many network clients as the client keeps resting); then,
  // once those have let go of their connections, ten more through them.
  for (int i = 0; i < 10; ++i) awaitTask(client.me());
  QElapsedTimer pause;
  pause.start();
  while (pause.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  for (int i = 0; i < 10; ++i) awaitTask(client.me());
  std::vector<bool> expected(20, true);
  expected[0] = false;
  EXPECT_EQ(server.resumed(), expected);

  // A client that does not trust the certificate is refused, whatever
  // another one resumed before: its connection ends in the handshake (the
  // responder takes connections one at a time: the refused one is done once
  // the next call is answered).
  const ApiClient untrusting(server.url());
  expectThrows<TransportException>(untrusting.me());
  awaitTask(client.me());
  EXPECT_EQ(server.resumed().size(), 21u);
}

}  // namespace
