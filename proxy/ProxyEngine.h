#pragma once
// The proxy's sockets: local clients on a QTcpServer, one upstream QTcpSocket
// per forwarded request. The window only shows what this object reports.

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <string>
#include <string_view>

#include "RequestRules.h"
#include "oauth/Signing.h"

class QTcpServer;
class QTcpSocket;

namespace pellix::proxy {

struct EngineConfig {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string AccessToken;
  std::string AccessTokenSecret;
  std::string IdPassDigest;
  QString upstreamHost;  // where requests go; ApiHost in production
  quint16 upstreamPort = 80;
  std::string sendLogPath;  // emptied and rewritten at every forward
  Clock clock = SystemClockReading;
};

class ProxyEngine : public QObject {
  Q_OBJECT

 public:
  explicit ProxyEngine(EngineConfig config, QObject* parent = nullptr);
  ~ProxyEngine() override;

  // Starts listening; on failure returns false and sets *error to the reason.
  bool Listen(const QHostAddress& address, quint16 port, QString* error);
  quint16 ServerPort() const;

  // ---- Clean stop (used by proxy/CleanStop on SIGTERM and SIGINT) ----
  // Closes the listening socket; connections already accepted go on.
  void StopListening();
  // True while a request is out to the API server or a reply is still being
  // written to its local client.
  bool Busy() const;

 signals:
  void serverStatus(const QString& caption);      // LServer: "connect", "wait ... "
  void twitterStatus(const QString& caption);     // LTwitter: "Connect", "wait ...", "Error"
  void clientConnected();                         // clear the received and reply memos
  void serverReceived(const QByteArray& masked);  // one line of the received memo
  void twitterSendCleared();                      // a request is being rewritten
  void twitterSendLine(const QByteArray& line);   // one rewritten line
  void bodyShown(const QByteArray& body);         // the request body
  void twitterReceived(const QByteArray& text);   // one text sent to the local client
  void outcome(const QString& line);              // one line for the log on stderr
  // After StopListening(): Busy() has just become false. Said once.
  void drained();

 private:
  struct Exchange;
  using ExchangePtr = std::shared_ptr<Exchange>;

  void ServerSocketClientConnect(QTcpSocket* socket);
  void ServerSocketClientDisconnect(QTcpSocket* socket);
  void ServerSocketClientRead(QTcpSocket* socket);
  // Handles every complete request in the exchange's buffer until one is
  // being forwarded or the rest is incomplete.
  void HandleBuffered(const ExchangePtr& exchange);
  void RewriteRequest(Exchange& exchange, std::string_view request);
  void SendToClient(QTcpSocket* connection, const std::string& text);
  void SendLocalReply(QTcpSocket* connection, LocalReply reply);
  void ForwardRequest(const ExchangePtr& exchange);
  void TwitterSocketConnect(Exchange& exchange);
  void TwitterSocketDisconnect(Exchange& exchange);
  void TwitterSocketRead(Exchange& exchange);
  void TwitterSocketError(Exchange& exchange, QAbstractSocket::SocketError error);
  // The forward has failed: 501 when nothing was relayed yet, else the
  // client's connection is closed.
  void UpstreamFailure(Exchange& exchange, const QString& reason);
  // Lets go of the exchange's upstream socket and takes up the client's
  // next request, if any.
  void EndForward(Exchange& exchange);
  void ResumeIntakeLater(const ExchangePtr& exchange);

  EngineConfig config_;
  SigningState signer_;
  QTcpServer* ServerSocket;
  QPointer<QTcpSocket> LocalClient;  // newest local connection
  QHash<QTcpSocket*, ExchangePtr> exchanges_;

  // ---- Clean stop ----
  void EmitDrainedIfIdle();
  int forwardsUnderWay_ = 0;  // exchanges with forwarding set
  bool stopping_ = false;     // StopListening() was called
  bool drainedSaid_ = false;
};

}  // namespace pellix::proxy
