/*
 * Accepts loopback connections, gathers each socket's bytes until a request can be parsed, records
 * it, then answers with the response at the front of one queue shared by all connections.
 * Responses therefore go out in the order requests are parsed, and one must be queued before its
 * request arrives, or a default 200 with an empty body is sent. Everything runs from socket and
 * timer signals, so the owning thread needs a running event loop.
 */
#include "loopback_stub.h"

#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <memory>

LoopbackStub::LoopbackStub() {
  // Port 0 lets the system pick a free port, which baseUrl() reads back.
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, &LoopbackStub::onConnection);
}

QString LoopbackStub::baseUrl() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort());
}

void LoopbackStub::onConnection() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    // A request may arrive in several pieces, so the bytes outlive each readyRead call.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      StubRequest request;
      const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
      const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
      request.method = first.value(0);
      request.target = first.value(1);
      for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
          request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
      }
      const qsizetype length = request.headers.value("content-length", "0").toLongLong();
      // Only peeked at here: this runs again for each new piece, and popping before the body is
      // complete would lose the response.
      const bool early = !responses_.empty() && responses_.front().beforeBody;
      if (!early && buffer->size() < headEnd + 4 + length) return;
      request.body = buffer->mid(headEnd + 4, length);
      buffer->clear();
      requests_.append(request);
      StubResponse response = responses_.empty() ? StubResponse{} : responses_.front();
      if (!responses_.empty()) responses_.pop_front();
      if (response.stall) return;
      if (early) {
        // The rest of the body stays unread: the client's sending stalls.
        disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
        socket->setReadBufferSize(1);
      }
      if (!response.raw.isEmpty()) {
        socket->write(response.raw);
        socket->disconnectFromHost();
        return;
      }
      QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Stub\r\n";
      if (!response.contentType.isEmpty()) out += "Content-Type: " + response.contentType + "\r\n";
      // The full length is announced even when the body is trickled or withheld, so the client
      // keeps waiting for the rest.
      out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
      if (response.trickleMs > 0) {
        socket->write(out);
        auto* timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        const QByteArray body = response.body;
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body] {
          // Integer division: 25 bytes go out as twelve pieces of 2 and a last one of 1. The
          // minimum of 1 lets bodies under ten bytes, even empty ones, reach the end.
          const qsizetype piece = std::max<qsizetype>(1, body.size() / 10);
          socket->write(body.mid(*sent, piece));
          *sent += piece;
          if (*sent >= body.size()) {
            timer->stop();
            socket->disconnectFromHost();
          }
        });
        timer->start(response.trickleMs);
        return;
      }
      if (response.stallBody) {
        socket->write(out);
        return;
      }
      out += response.body;
      socket->write(out);
      if (early) return;  // closing with unread bytes would reset the connection
      socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }
}
