// A plain-HTTP responder on 127.0.0.1 that records each request exactly as it
// arrived and answers with queued responses. It lets tests see the bytes the
// client puts on the wire.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <deque>

struct StubRequest {
  QByteArray method;
  QByteArray target;                     // the request target as sent, percent-encoding intact
  QMap<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
};

struct StubResponse {
  int status = 200;
  QByteArray contentType = "application/json";
  QByteArray body;
  bool stall = false;      // never answer
  bool stallBody = false;  // send the head, then nothing of the body
  int trickleMs = 0;       // send the body one tenth at a time, this far apart
  QByteArray raw{};        // sent as it stands in place of a built answer, then the connection closes
  bool beforeBody = false;  // answer once the head is in, and read no more of the request
};

class LoopbackStub : public QObject {
 public:
  LoopbackStub();
  QString baseUrl() const;
  void enqueue(StubResponse response) { responses_.push_back(std::move(response)); }
  const QList<StubRequest>& requests() const { return requests_; }

 private:
  void onConnection();
  QTcpServer server_;
  std::deque<StubResponse> responses_;
  QList<StubRequest> requests_;
};
