#include "core/net/call_transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QThreadPool>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <mutex>
#include <string>

#include "core/base/app_errors.h"

namespace {

using Clock = std::chrono::steady_clock;

// The most bytes of an answer's head (status line and headers) read.
constexpr qsizetype kMaxHead = 64 * 1024;

// The threads the connections run on: made when calls need them and kept a
// while for the next ones; as many as calls run at once. Never destroyed, so
// that a call still running when the process ends does not hold up its end.
QThreadPool* callThreads() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(256);
    return p;
  }();
  return pool;
}

// The object on whose thread a caller's answers are delivered: one per
// thread, kept for the thread's life.
QObject* answerContext() {
  static thread_local QObject* context = new QObject;
  return context;
}

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A write to a connection the server has closed fails with EPIPE instead of
// ending the process: the worker threads block SIGPIPE, and one raised for a
// write of theirs is taken off before the thread serves another call.
void blockBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
void dropBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
}

QString tlsErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return QStringLiteral("TLS failure");
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return QString::fromLatin1(buffer);
}

// Why a connection ended without an answer.
struct Failure {
  bool timeout = false;
  QString text;
};

// The caller's end of a call: touched only on the caller's thread.
struct Delivery {
  std::optional<CallTransport::Answer> answer;
  std::optional<Failure> failure;
  std::coroutine_handle<> waiting;
  bool abandoned = false;
};

// Wakes a connection's waits when its caller has gone.
class Cancel {
 public:
  Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Cancel() {
    if (fd_ >= 0) ::close(fd_);
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  void fire() const {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The time limits of one call as they run.
class Deadlines {
 public:
  explicit Deadlines(const CallTransport::Limits& limits) : limits_(limits) {
    const Clock::time_point now = Clock::now();
    if (limits_.progressOnly) {
      progress_ = now + limits_.inactivity;
    } else {
      connect_ = now + limits_.connect;
      open_ = now + limits_.open;
    }
  }

  void secured() { connect_.reset(); }
  void sent() {
    connect_.reset();
    open_.reset();
    if (!limits_.progressOnly) head_ = Clock::now() + limits_.responseHead;
  }
  void headSeen() {
    head_.reset();
    if (!limits_.progressOnly) body_ = Clock::now() + limits_.responseBody;
  }
  void progress() {
    if (limits_.progressOnly) progress_ = Clock::now() + limits_.inactivity;
  }

  // The nearest running limit and the phase it belongs to.
  std::pair<Clock::time_point, const char*> nearest() const {
    std::pair<Clock::time_point, const char*> out{Clock::time_point::max(), ""};
    auto consider = [&](const std::optional<Clock::time_point>& at, const char* what) {
      if (at && *at < out.first) out = {*at, what};
    };
    consider(connect_, "connection");
    consider(open_, "opening the request");
    consider(head_, "waiting for the response");
    consider(body_, "reading the response");
    consider(progress_, "waiting for progress of the transfer");
    return out;
  }

 private:
  const CallTransport::Limits limits_;
  std::optional<Clock::time_point> connect_, open_, head_, body_, progress_;
};

struct Timeout {
  const char* what;
};
struct Broken {
  QString text;
};
struct Cancelled {};

}  // namespace

// ---------------------------------------------------------------------------
// The TLS set-up shared by a transport's connections

class CallTransport::Tls {
 public:
  explicit Tls(const QList<QSslCertificate>& extraCaCertificates) : ctx_(SSL_CTX_new(TLS_client_method())) {
    if (!ctx_) throw StateError(QStringLiteral("TLS set-up failed: ") + tlsErrorText());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // The system's authorities, looked up when a chain is verified.
    SSL_CTX_set_default_verify_paths(ctx_);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    for (const QSslCertificate& certificate : extraCaCertificates) {
      const QByteArray der = certificate.toDer();
      const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
      X509* x509 = d2i_X509(nullptr, &bytes, der.size());
      if (!x509) continue;
      X509_STORE_add_cert(store, x509);
      X509_free(x509);
    }
    // An answer read to the end of the connection may end without the TLS
    // closing message; its framing says whether it is whole.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(ctx_, index(), this);
    SSL_CTX_sess_set_new_cb(ctx_, &Tls::keepSession);
  }
  ~Tls() {
    if (session_) SSL_SESSION_free(session_);  // clears its secrets
    SSL_CTX_free(ctx_);
  }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;

  // A connection of the set-up, resuming the last session when there is one.
  SSL* connection() {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) return nullptr;
    std::lock_guard lock(mutex_);
    if (session_) SSL_set_session(ssl, session_);
    return ssl;
  }

 private:
  static int index() {
    static const int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
  }

  // A session the server gave a verified connection: the one the next
  // connections resume.
  static int keepSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<Tls*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index()));
    if (!self || !SSL_SESSION_is_resumable(session)) return 0;
    std::lock_guard lock(self->mutex_);
    if (self->session_) SSL_SESSION_free(self->session_);
    self->session_ = session;
    return 1;  // the session is ours now
  }

  SSL_CTX* ctx_;
  std::mutex mutex_;
  SSL_SESSION* session_ = nullptr;
};

namespace {

// One connection of a call, on a worker thread. Every wait ends at the
// call's nearest time limit, or when the caller has gone.
class Connection {
 public:
  Connection(Deadlines& deadlines, const Cancel& cancel) : deadlines_(deadlines), cancel_(cancel) {}
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void open(const QString& host, quint16 port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray name = host.toUtf8();
    const std::string service = std::to_string(port);
    const int lookup = ::getaddrinfo(name.constData(), service.c_str(), &hints, &found);
    if (lookup != 0) {
      throw Broken{QStringLiteral("Host %1 not found (%2)").arg(host, QString::fromLocal8Bit(gai_strerror(lookup)))};
    }
    QString lastError = QStringLiteral("No address for host ") + host;
    for (addrinfo* a = found; a; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        lastError = systemText(errno);
        continue;
      }
      fd_ = fd;
      int error = 0;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          try {
            wait(POLLOUT);
          } catch (...) {
            ::freeaddrinfo(found);
            throw;
          }
          socklen_t length = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
      }
      if (error == 0) break;
      lastError = systemText(error);
      ::close(fd);
      fd_ = -1;
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) throw Broken{lastError};
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    deadlines_.progress();
  }

  void secure(CallTransport::Tls& tls, const QString& host) {
    ssl_ = tls.connection();
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) throw Broken{tlsErrorText()};
    const QByteArray name = host.toUtf8();
    QHostAddress address;
    if (address.setAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.constData());
    } else {
      SSL_set_tlsext_host_name(ssl_, name.constData());
      SSL_set1_host(ssl_, name.constData());
    }
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) break;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        wait(POLLIN);
      } else if (e == SSL_ERROR_WANT_WRITE) {
        wait(POLLOUT);
      } else {
        const long verified = SSL_get_verify_result(ssl_);
        if (verified != X509_V_OK) {
          ERR_clear_error();
          throw Broken{QStringLiteral("The server's certificate is not trusted: ") +
                       QString::fromLatin1(X509_verify_cert_error_string(verified))};
        }
        throw Broken{QStringLiteral("TLS handshake failed: ") + failureText(e)};
      }
    }
    deadlines_.secured();
    deadlines_.progress();
  }

  // The answer is whole: the connection ends without its TLS closing
  // message (the server closes it), and its session stays good for the
  // next connections, which a connection dropped half-way would spoil.
  void finished() {
    if (ssl_) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }

  // Writes the bytes; with `watchAnswer`, stops early (false) when the
  // server's answer starts before all is written: a server may refuse a
  // request by its head and not take its body. The answer is watched for
  // while the connection takes no more bytes too, so that one that comes
  // once the server has stopped reading ends the sending at once.
  bool writeAll(const char* data, qsizetype size, bool watchAnswer = false) {
    watchingAnswer_ = watchAnswer;
    while (size > 0) {
      if (watchAnswer && answerStarted()) {
        watchingAnswer_ = false;
        return false;
      }
      const qsizetype n = writeSome(data, std::min<qsizetype>(size, kWriteChunk));
      data += n;
      size -= n;
      if (n > 0) deadlines_.progress();
    }
    watchingAnswer_ = false;
    return true;
  }

  // Some bytes into `buffer`; 0 at the end of the connection.
  qsizetype readSome(char* buffer, qsizetype size) {
    if (!early_.isEmpty()) {
      const qsizetype n = std::min(size, early_.size());
      std::memcpy(buffer, early_.constData(), size_t(n));
      early_.remove(0, n);
      return n;
    }
    return transfer([&] { return SSL_read(ssl_, buffer, int(std::min<qsizetype>(size, 1 << 30))); },
                    [&] { return ::read(fd_, buffer, size_t(size)); }, POLLIN);
  }

 private:
  static constexpr qsizetype kWriteChunk = 64 * 1024;

  // Whether the server has begun to answer (or closed), without waiting. A
  // TLS record that is no answer (a session ticket) is taken in and does not
  // count; answer bytes read here are kept for the reader.
  bool answerStarted() {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || fd.revents == 0) return false;
    if (!ssl_) return true;
    char buffer[16384];
    ERR_clear_error();
    const int r = SSL_read(ssl_, buffer, sizeof buffer);
    if (r > 0) {
      early_.append(buffer, r);
      return true;
    }
    const int e = SSL_get_error(ssl_, r);
    return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
  }

  // Some of the bytes written; 0 when bytes came in while the connection
  // took none and the answer is watched for (the same bytes are written
  // again next: OpenSSL wants a write it put off repeated as it was).
  qsizetype writeSome(const char* data, qsizetype size) {
    const qsizetype n =
        transfer([&] { return SSL_write(ssl_, data, int(std::min<qsizetype>(size, 1 << 30))); },
                 [&] { return ::send(fd_, data, size_t(size), MSG_NOSIGNAL); }, POLLOUT);
    if (n == 0) throw Broken{QStringLiteral("The remote host closed the connection")};
    return std::max<qsizetype>(n, 0);
  }

  // Runs one read or write until it moves bytes, or meets the end of the
  // connection (0): through OpenSSL, or on the plain socket, waiting for the
  // socket as either asks. -1 when a write's wait ends for bytes come in
  // (only while the answer is watched for).
  template <typename TlsOperation, typename PlainOperation>
  qsizetype transfer(TlsOperation tls, PlainOperation plain, short plainWait) {
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        const int r = tls();
        if (r > 0) return r;
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ) {
          wait(POLLIN);
        } else if (e == SSL_ERROR_WANT_WRITE) {
          if (!wait(POLLOUT)) return -1;
        } else {
          throw Broken{failureText(e)};
        }
      } else {
        const ssize_t r = plain();
        if (r >= 0) return r;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!wait(plainWait)) return -1;
        } else if (errno != EINTR) {
          throw Broken{systemText(errno)};
        }
      }
    }
  }

  QString failureText(int sslError) const {
    if (sslError == SSL_ERROR_SYSCALL) {
      if (ERR_peek_error() != 0) return tlsErrorText();
      return errno != 0 ? systemText(errno) : QStringLiteral("The remote host closed the connection");
    }
    return tlsErrorText();
  }

  // Until the socket is ready for `events`, the nearest limit, or the
  // caller's end; true when ready. While the answer is watched for, a wait
  // to write also ends (false) when bytes come in.
  bool wait(short events) {
    const bool orInput = watchingAnswer_ && events == POLLOUT;
    for (;;) {
      const auto [at, what] = deadlines_.nearest();
      int timeoutMs = -1;
      if (at != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        if (left <= 0) throw Timeout{what};
        timeoutMs = int(std::min<long long>(left, 1 << 30));
      }
      pollfd fds[2] = {{fd_, short(orInput ? events | POLLIN : events), 0}, {cancel_.fd(), POLLIN, 0}};
      const int r = ::poll(fds, 2, timeoutMs);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw Broken{systemText(errno)};
      }
      if (fds[1].revents) throw Cancelled{};
      const short ready = fds[0].revents;
      if (orInput && (ready & POLLIN) && !(ready & POLLOUT)) return false;
      if (ready) return true;  // ready, or an error the next operation reports
    }
  }

  Deadlines& deadlines_;
  const Cancel& cancel_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  QByteArray early_;
  bool watchingAnswer_ = false;
};

// An answer's head: status and the headers that frame its body.
struct Head {
  int status = 0;
  std::optional<qint64> contentLength;
  bool chunked = false;
  std::optional<int> retryAfterSeconds;
};

Head parseHead(const QByteArray& head) {
  const QList<QByteArray> lines = head.split('\n');
  Head out;
  const QByteArray statusLine = lines.value(0).trimmed();
  const QList<QByteArray> parts = statusLine.split(' ');
  bool ok = false;
  if (parts.size() >= 2 && parts[0].startsWith("HTTP/1.") && parts[1].size() == 3) out.status = parts[1].toInt(&ok);
  if (!ok || out.status < 100) throw Broken{QStringLiteral("The server's answer is not HTTP")};
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
      const qint64 length = value.toLongLong(&ok);
      if (!ok || length < 0 || (out.contentLength && *out.contentLength != length))
        throw Broken{QStringLiteral("The server's answer has an invalid length")};
      out.contentLength = length;
    } else if (name == "transfer-encoding") {
      out.chunked = value.toLower().split(',').constLast().trimmed() == "chunked";
    } else if (name == "retry-after") {
      // Seconds only (a date form is left unread), within a day.
      const int seconds = value.toInt(&ok);
      if (ok && seconds >= 0 && seconds <= 86400) out.retryAfterSeconds = seconds;
    }
  }
  return out;
}

// Reads an answer off a connection: its head, then its body as its head
// frames it (chunks, a length, or up to the connection's end).
class AnswerReader {
 public:
  AnswerReader(Connection& connection, Deadlines& deadlines) : connection_(connection), deadlines_(deadlines) {}

  CallTransport::Answer read() {
    Head head;
    for (;;) {
      head = parseHead(readHead());
      // Interim answers (100 Continue) precede the real one.
      if (head.status >= 200 || head.status == 101) break;
    }
    deadlines_.headSeen();
    CallTransport::Answer answer;
    answer.status = head.status;
    answer.retryAfterSeconds = head.retryAfterSeconds;
    if (head.status == 204 || head.status == 304) return answer;
    if (head.chunked) {
      answer.body = readChunks();
    } else if (head.contentLength) {
      if (*head.contentLength > CallTransport::kMaxAnswerBody) tooLong();
      answer.body = take(*head.contentLength);
    } else {
      while (fill())
        if (buffer_.size() > CallTransport::kMaxAnswerBody) tooLong();
      answer.body = std::move(buffer_);
      buffer_.clear();
    }
    return answer;
  }

 private:
  // More bytes at the end of the buffer; false at the connection's end.
  bool fill() {
    char chunk[16384];
    const qsizetype n = connection_.readSome(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer_.append(chunk, n);
    deadlines_.progress();
    return true;
  }

  [[noreturn]] static void cut() {
    throw Broken{QStringLiteral("The remote host closed the connection before the answer was complete")};
  }

  [[noreturn]] static void tooLong() {
    throw Broken{QStringLiteral("The server's answer is longer than the %1 bytes a call takes")
                     .arg(CallTransport::kMaxAnswerBody)};
  }

  // The bytes up to `end` (which is taken off too), read within kMaxHead.
  QByteArray upTo(const char* end, const char* tooLong) {
    const qsizetype endLength = qsizetype(std::strlen(end));
    for (;;) {
      const qsizetype at = buffer_.indexOf(end);
      if (at >= 0) {
        QByteArray out = buffer_.left(at);
        buffer_.remove(0, at + endLength);
        return out;
      }
      if (buffer_.size() > kMaxHead) throw Broken{QString::fromLatin1(tooLong)};
      if (!fill()) cut();
    }
  }

  QByteArray readHead() { return upTo("\r\n\r\n", "The server's answer has too long a head"); }
  QByteArray line() { return upTo("\r\n", "The server's answer has too long a chunk line"); }

  QByteArray take(qint64 length) {
    while (buffer_.size() < length)
      if (!fill()) cut();
    QByteArray out = buffer_.left(qsizetype(length));
    buffer_.remove(0, qsizetype(length));
    return out;
  }

  QByteArray readChunks() {
    QByteArray body;
    for (;;) {
      QByteArray sizeLine = line();
      const qsizetype extension = sizeLine.indexOf(';');
      if (extension >= 0) sizeLine.truncate(extension);
      bool ok = false;
      const qint64 size = sizeLine.trimmed().toLongLong(&ok, 16);
      if (!ok || size < 0) throw Broken{QStringLiteral("The server's answer has an invalid chunk")};
      if (size == 0) break;
      if (size > CallTransport::kMaxAnswerBody - body.size()) tooLong();
      body.append(take(size));
      if (!line().isEmpty()) throw Broken{QStringLiteral("The server's answer has an invalid chunk")};
    }
    // Trailers, up to the empty line, within the bound of a head.
    qsizetype trailers = 0;
    for (QByteArray trailer = line(); !trailer.isEmpty(); trailer = line()) {
      trailers += trailer.size() + 2;
      if (trailers > kMaxHead) throw Broken{QStringLiteral("The server's answer has too long a trailer")};
    }
    return body;
  }

  Connection& connection_;
  Deadlines& deadlines_;
  QByteArray buffer_;
};

bool safeHeaderText(const QByteArray& text) { return !text.contains('\r') && !text.contains('\n'); }

// The request's head: request line, host, the call's headers and the body's
// length.
QByteArray requestHead(const CallTransport::Request& request, const QString& host, quint16 port, bool tls) {
  QByteArray head = request.method + ' ' + request.target + " HTTP/1.1\r\nhost: ";
  QHostAddress address;
  const bool ipv6 = address.setAddress(host) && address.protocol() == QAbstractSocket::IPv6Protocol;
  head += ipv6 ? '[' + host.toUtf8() + ']' : host.toUtf8();
  if (port != (tls ? 443 : 80)) head += ':' + QByteArray::number(port);
  head += "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  if (request.body) head += "content-length: " + QByteArray::number(request.body->size()) + "\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

// ---------------------------------------------------------------------------

CallTransport::CallTransport(QString host, quint16 port, bool tls,
                             const QList<QSslCertificate>& extraCaCertificates)
    : host_(std::move(host)), port_(port), tls_(tls ? std::make_shared<Tls>(extraCaCertificates) : nullptr) {}

CallTransport::~CallTransport() = default;

QCoro::Task<CallTransport::Answer> CallTransport::exchange(Request request, Limits limits) {
  if (!safeHeaderText(request.method) || request.method.contains(' ') || !safeHeaderText(request.target) ||
      request.target.contains(' ')) {
    throw ArgumentError(QStringLiteral("Invalid request line"), QStringLiteral("request"));
  }
  for (const auto& [name, value] : request.headers)
    if (!safeHeaderText(name) || !safeHeaderText(value))
      throw ArgumentError(QStringLiteral("Invalid request header"), QString::fromLatin1(name));

  QByteArray head = requestHead(request, host_, port_, tls_ != nullptr);
  QByteArray body = request.body.value_or(QByteArray());
  auto delivery = std::make_shared<Delivery>();
  auto cancel = std::make_shared<Cancel>();
  QObject* context = answerContext();

  callThreads()->start([delivery, cancel, context, limits, head = std::move(head), body = std::move(body),
                        host = host_, port = port_, tls = tls_]() mutable {
    blockBrokenPipe();
    std::optional<Answer> answer;
    Failure failure;
    try {
      Deadlines deadlines(limits);
      Connection connection(deadlines, *cancel);
      connection.open(host, port);
      if (tls) connection.secure(*tls, host);
      // A small body goes out with its head.
      if (body.size() <= 16 * 1024) {
        head += body;
        body.clear();
      }
      // An answer that comes before the whole body ends the sending.
      if (connection.writeAll(head.constData(), head.size()))
        connection.writeAll(body.constData(), body.size(), true);
      deadlines.sent();
      AnswerReader reader(connection, deadlines);
      answer = reader.read();
      connection.finished();
    } catch (const Timeout& t) {
      failure = {true, QStringLiteral("Time limit exceeded while ") + QString::fromLatin1(t.what)};
    } catch (const Broken& b) {
      failure = {false, b.text};
    } catch (const Cancelled&) {
      dropBrokenPipe();
      return;  // nobody waits for it any more
    } catch (const std::exception& e) {
      failure = {false, QString::fromLocal8Bit(e.what())};
    }
    dropBrokenPipe();
    QMetaObject::invokeMethod(
        context,
        [delivery, answer = std::move(answer), failure = std::move(failure)]() mutable {
          if (delivery->abandoned) return;
          if (answer)
            delivery->answer = std::move(answer);
          else
            delivery->failure = std::move(failure);
          if (auto waiting = std::exchange(delivery->waiting, {})) waiting.resume();
        },
        Qt::QueuedConnection);
  });

  // Leaving this frame in any way, before the answer came or after, ends the
  // connection's waits: a dropped call's connection closes at once.
  struct Leave {
    std::shared_ptr<Delivery> delivery;
    std::shared_ptr<Cancel> cancel;
    ~Leave() {
      delivery->abandoned = true;
      delivery->waiting = {};
      cancel->fire();
    }
  } leave{delivery, cancel};

  struct Awaiter {
    Delivery* delivery;
    bool await_ready() const noexcept { return delivery->answer || delivery->failure; }
    void await_suspend(std::coroutine_handle<> waiting) noexcept { delivery->waiting = waiting; }
    void await_resume() const noexcept {}
  };
  co_await Awaiter{delivery.get()};

  if (delivery->failure) {
    if (delivery->failure->timeout) throw TimeoutException(delivery->failure->text);
    throw TransportException(delivery->failure->text);
  }
  co_return std::move(*delivery->answer);
}
