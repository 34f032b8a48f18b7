#pragma once
// The proxy's sockets: local clients on a QTcpServer, one upstream QTcpSocket
// per forwarded request. The window only shows what this object reports.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <string>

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
  QString upstreamHost;        // where requests go; ApiHost in production
  quint16 upstreamPort = 80;
  std::string sendLogPath;     // emptied and rewritten at every forward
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

 signals:
  void serverStatus(const QString& caption);       // LServer: "connect", "wait ... "
  void twitterStatus(const QString& caption);      // LTwitter: "Connect", "wait ...", "Error"
  void clientConnected();                          // clear the received and reply memos
  void serverReceived(const QByteArray& masked);   // one line of the received memo
  void twitterSendCleared();                       // a request is being rewritten
  void twitterSendLine(const QByteArray& line);    // one rewritten line
  void bodyShown(const QByteArray& body);          // the request body
  void twitterReceived(const QByteArray& text);    // one text sent to the local client
  void outcome(const QString& line);               // one line for the log on stderr

 private:
  struct Exchange;

  void ServerSocketClientConnect(QTcpSocket* socket);
  void ServerSocketClientDisconnect(QTcpSocket* socket);
  void ServerSocketClientRead(QTcpSocket* socket);
  void RewriteRequest(Exchange& exchange, std::string_view request);
  void SendToClient(QTcpSocket* connection, const std::string& text);
  void ForwardRequest(Exchange& exchange);
  void TwitterSocketConnect(Exchange& exchange);
  void TwitterSocketDisconnect(Exchange& exchange);
  void TwitterSocketRead(Exchange& exchange);
  void TwitterSocketError(Exchange& exchange);

  EngineConfig config_;
  SigningState signer_;
  QTcpServer* ServerSocket;
  QPointer<QTcpSocket> LocalClient;  // newest local connection
  QHash<QTcpSocket*, std::shared_ptr<Exchange>> exchanges_;
};

}  // namespace pellix::proxy
