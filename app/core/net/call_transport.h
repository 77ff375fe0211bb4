// The REST client's transport: one HTTP/1.1 exchange per call, each on a TCP
// (and, for https, TLS) connection of its own that ends with the call. The
// connection's work (name lookup, connect, handshake, writing the request,
// reading the answer) runs on a worker thread, so a call costs the calling
// thread's event loop only its start and its answer; the caller's coroutine
// is resumed from its own thread's event loop.
//
// What the connections share is made once per transport: the TLS set-up with
// the trusted certificates (the system's authorities and the extra ones,
// parsed once), and the TLS session the server gave the last connection,
// which the next one resumes instead of a full handshake. The session lives
// in memory only.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class CallTransport : public std::enable_shared_from_this<CallTransport> {
 public:
  // `tls` false: plain HTTP (the client allows it for loopback hosts only).
  CallTransport(QString host, quint16 port, bool tls, const QList<QSslCertificate>& extraCaCertificates);
  ~CallTransport();
  CallTransport(const CallTransport&) = delete;
  CallTransport& operator=(const CallTransport&) = delete;

  struct Request {
    QByteArray method;
    QByteArray target;  // the encoded path, "/api/v1/..."
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;  // sent with its content length
  };
  struct Answer {
    int status = 0;
    QByteArray body;
    std::optional<int> retryAfterSeconds;  // a Retry-After of whole seconds
  };

  // The longest answer body a call takes: the largest the app asks for is an
  // attachment's blob, a 50 MiB file sealed (52,428,828 bytes), which would
  // be 69,905,104 bytes as base64 in a JSON text; the rest is room. A longer
  // one fails the call (TransportException) as soon as its length is known
  // or its bytes go past the bound.
  static constexpr qint64 kMaxAnswerBody = 80 * 1024 * 1024;

  // Time limits of one call. A JSON call has four: from its start until the
  // connection is secured, from its start until the request is sent, then
  // for the answer's head, then for its body. A blob transfer has one, for
  // any stretch without progress.
  struct Limits {
    bool progressOnly = false;
    std::chrono::milliseconds connect{0}, open{0}, responseHead{0}, responseBody{0}, inactivity{0};
  };

  // The answer of any status. A limit that runs out raises TimeoutException
  // ("Time limit exceeded while " + the phase); no answer (refused, reset,
  // refused certificate, garbled or too long answer) raises
  // TransportException with the system's or the TLS library's text, or our
  // own. A coroutine dropped while it waits
  // is never resumed, and its connection is closed.
  QCoro::Task<Answer> exchange(Request request, Limits limits);

  class Tls;

 private:
  const QString host_;
  const quint16 port_;
  std::shared_ptr<Tls> tls_;  // null for plain HTTP
};
