#pragma once
// One request out to the API server, from its connection to its reply's end:
// a fresh connection (TCP, then the HTTP_PROXY tunnel and TLS) or one from the
// pool, the deadlines, the one resend a reused connection allows, the reply
// read and relayed or gathered, and the connection kept or closed at the end.
//
// Who calls whom, and what may be deleted when:
// - The engine makes an exchange, hands it its sink and the host (itself),
//   and calls Start(). From then on the exchange runs on its socket's signals
//   and its two alarms. The engine calls in only to say the client has left
//   (ClientLeft) or has taken every byte held for it (ClientTookAll).
// - An exchange ends exactly once, in End(): the sink hears Ended first (the
//   client's answer, or a caller's result), then the connection is pooled or
//   closed, then the host's Retire drops the exchange. Retire never deletes
//   it at once: one of its handlers is always on the stack (a socket signal,
//   an alarm, or the engine's call), and reads State::Done on its way out.
//   The host deletes it from the event loop.
// - A sink never deletes the exchange. From Ended it may read it and call
//   ReportClientLeft. The client's written() may come from inside Relay (its
//   socket took the bytes at once): ClientTookAll does nothing then, as the
//   reply is not paused until Relay has returned. Its closed() always comes
//   from the event loop, so ClientLeft never runs inside a sink's call.
// - Hops through the event loop, each to keep an end out of a handler that
//   does not expect one: a pooled connection's request is sent from the event
//   loop, as a fresh connection's would be, not from inside the client's read
//   handler; the exchange's deletion; a call's result, so that its caller
//   never runs inside CallApi or inside a socket's handler.

#include <QAbstractSocket>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/engine/EngineConfig.h"
#include "proxy/rules/HopByHop.h"
#include "proxy/rules/Outcome.h"
#include "proxy/rules/ResponseFramer.h"
#include "proxy/rules/Route.h"

class QTcpSocket;

namespace pellix::proxy {

class Alarm;
class UpstreamPool;

// The settings one exchange runs with, from its request's first byte to its
// reply's last: a reload makes a new one, and exchanges under way keep theirs.
struct SettingsSnapshot {
  EngineConfig config;
  QSslConfiguration tls;  // the system's CAs and the CA file's, and the newest session ticket
};

// How an exchange ended, for its sink to answer and report.
enum class Ending {
  Relayed,
  ConnectionError,
  GatewayTimeout,
  CutShort,
  Unreadable,
  MaybeApplied,  // a kept-alive connection ended after taking a request not sent again
  ClientGone,    // the client left while its reply was coming: the rest is not read
};

class Exchange;

// Where an exchange's reply goes: to a local client as it comes, or read
// whole for a caller.
class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  // Reply bytes for the client, in order.
  virtual void Relay(std::string_view bytes) = 0;
  // The bytes the client has yet to take, all told.
  virtual std::size_t Untaken() const = 0;
  // The reply's last byte has gone with Relay.
  virtual void RelayEnded() = 0;
  // The request has gone out (once more when a reused connection failed
  // and a fresh one carried it again).
  virtual void Sent(const Exchange& exchange) = 0;
  // The exchange is over; caption is the API label's word for it. The last
  // call the exchange makes of its sink.
  virtual void Ended(Exchange& exchange, Ending ending, const QString& caption,
                     std::string_view reason) = 0;
};

// What an exchange needs of the engine that runs it.
class ExchangeHost {
 public:
  virtual void Report(Outcome what, std::string_view detail) = 0;
  virtual void ShowApiStatus(const QString& caption) = 0;
  // The settings new exchanges start with now.
  virtual SettingsSnapshot& CurrentSettings() = 0;
  virtual UpstreamPool& Pool() = 0;
  // A connection of the engine's has closed: a descriptor is free again.
  virtual void DescriptorFreed() = 0;
  // The exchange has ended: the host drops it, from the event loop.
  virtual void Retire(Exchange& exchange) = 0;

 protected:
  ~ExchangeHost() = default;
};

class Exchange : public QObject {
 public:
  struct Setup {
    std::shared_ptr<const SettingsSnapshot> settings;
    ApiOrigin origin;  // where the request goes: the API's, or a call's URL's
    Rewrite request;
    ReplyMode mode = ReplyMode::Relay;
    bool http10Client = false;  // the client asked in HTTP/1.0
    // The connection may come from the pool and go back to it (with
    // KEEP_ALIVE), and its TLS session may be resumed by later connections.
    bool sharesConnection = true;
  };

  // engine: the clocks and limits the engine was made with. Sockets are
  // made children of socketParent, so that the pool can own them later.
  Exchange(ExchangeHost& host, const EngineConfig& engine, QObject* socketParent, Setup setup,
           std::unique_ptr<ExchangeSink> sink);
  ~Exchange() override;

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // On a connection from the pool, when there is one and the settings keep
  // connections alive; else on a fresh one.
  void Start();

  // The client has left. True when the exchange goes on without it (the
  // request still completes, sent and logged); false when it has ended here,
  // as its reply had begun and nobody is left to take the rest.
  bool ClientLeft();
  // The client has taken every byte held for it: a paused reply goes on.
  void ClientTookAll();

  const SettingsSnapshot& Settings() const { return *settings_; }
  const Rewrite& Request() const { return request_; }
  bool Gathers() const { return mode_ == ReplyMode::Gather; }
  const std::string& WholeReply() const { return wholeReply_; }
  bool ClientPresent() const { return client_ == ClientSide::Present; }
  // The request has gone out at least once.
  bool WasSent() const { return sent_; }
  qint64 Relayed() const { return relayed_; }
  // Once the client has left: says so in the log, once.
  void ReportClientLeft();
  // Reply bytes held here and in the socket's read buffer.
  std::size_t HeldBytes() const;

 private:
  enum class State {
    Connecting,
    ProxyTunnel,
    TlsHandshake,
    ReadingHead,  // relayed: the head is held until it is whole
    Relaying,     // relayed: the head has gone, the body goes as it comes
    Gathering,    // gathered: read whole, then finalized by the sink
    Done,
  };
  // Where the connection came from.
  enum class Link {
    Fresh,
    Reused,  // taken from the pool
    Resent,  // fresh, carrying the request once more after a reused one failed
  };
  // How the reply goes on to the client.
  enum class Flow {
    Flowing,
    Paused,           // the client has more than kMaxHeldForClient to take
    PausedApiClosed,  // paused, and the API server closed with bytes still unread
  };
  // Whether anyone takes the reply. A call's caller never leaves.
  enum class ClientSide {
    Present,
    Gone,
    GoneReported,  // the log has said the client left
  };
  // What the client can read of the reply's framing (RFC 9112 section 6.1).
  enum class ClientForm {
    Http11,
    Http10,           // no interim replies; the body ends with the close
    Http10Unchunked,  // as Http10, and a chunked body goes decoded
  };

  bool InReply() const {
    return state_ == State::ReadingHead || state_ == State::Relaying || state_ == State::Gathering;
  }
  void ResetFramer();
  void ConnectFresh();
  void WatchTwitterSocket();
  // A request on a reused connection that ended before anything of the reply
  // reached the client goes once more on a fresh one when the server cannot
  // have acted on it, or repeating it changes nothing (RFC 9112 section 9.3.1,
  // RFC 9110 section 9.2.2). False when the rule does not apply.
  bool ResendOnFreshConnection(std::string_view reason);
  void TwitterSocketTcpConnected();
  void TwitterSocketConnect();  // the API link can carry the request
  void TwitterSocketRead();
  void TwitterSocketDisconnect();
  void TwitterSocketError(QAbstractSocket::SocketError error);
  void ResumeReply();
  void ReadTunnelReply(std::string_view piece);
  void ReadReply(std::string_view piece);
  // With kept-alive connections, the reply's head waits until it has ended and
  // then goes to the client with its hop-by-hop fields replaced; returns the
  // head and what came after it, as the client gets them.
  std::string RelayHead(std::string_view reply);
  std::string PlainSchemeHint(bool closedWithoutReply) const;
  // The one place the exchange ends.
  void End(Ending ending, const QString& caption, std::string_view reason = {});
  // The connection after the end: back to the pool, or closed.
  void ReleaseConnection(QTcpSocket* socket, Ending ending);

  ExchangeHost& host_;
  const EngineConfig& engine_;
  QObject* socketParent_;
  std::unique_ptr<ExchangeSink> sink_;
  std::shared_ptr<const SettingsSnapshot> settings_;
  ApiOrigin origin_;
  Rewrite request_;
  const ReplyMode mode_;
  const bool sharesConnection_;
  ClientForm clientForm_;

  State state_ = State::Connecting;
  Link link_ = Link::Fresh;
  Flow flow_ = Flow::Flowing;
  ClientSide client_ = ClientSide::Present;
  QTcpSocket* TwitterSocket = nullptr;  // a QSslSocket for an https API
  ResponseFramer tunnel_{RequestKind::Connect};
  std::size_t tunnelBytes_ = 0;
  std::string tunnelStatus_;
  ResponseFramer framer_;
  // The reply's head, held until it is whole: a head that cannot be read gets
  // a 502 of the proxy's own rather than half a reply, and one framed by
  // Transfer-Encoding loses its Content-Length before it goes on.
  std::string head_;
  std::string decoded_;     // an HTTP/1.0 client's piece of body, as the framer decodes it
  std::string wholeReply_;  // a gathered reply
  qint64 received_ = 0;     // reply bytes from the API server
  qint64 relayed_ = 0;      // reply bytes passed to the client
  // The request went out at least once (and into the send log).
  bool sent_ = false;
  // Every byte of the request has left Qt's buffers for the kernel's on this
  // connection: the server may have it whole.
  bool wholeRequestOut_ = false;
  // Whether the server keeps the connection, and whether it sent more than
  // the reply; the framer's state is read at the end.
  ExchangeEnd linkEnd_;
  QString tlsErrors_;
  bool untrustedChain_ = false;  // among tlsErrors_: no trusted CA issued the server's chain
  std::string replyStart_;       // the first bytes of the reply, for what they say of its protocol
  std::unique_ptr<Alarm> connectTimer_;
  std::unique_ptr<Alarm> replyTimer_;
};

}  // namespace pellix::proxy
