#pragma once
// The proxy's sockets: local clients on their descriptors, one upstream socket
// per forwarded request. The window only shows what this object reports.

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/Result.h"
#include "oauth/Signing.h"
#include "proxy/ApiCall.h"
#include "proxy/ClientPolicy.h"
#include "proxy/EngineConfig.h"
#include "proxy/Outcome.h"
#include "proxy/ProxySettings.h"
#include "proxy/RequestRules.h"
#include "proxy/ResponseFramer.h"
#include "proxy/SendLog.h"

namespace pellix::proxy {

class LocalConnection;
class LocalListener;
class TlsFront;
class UpstreamPool;

// How a request of the proxy's own ended: the API's reply, read whole, or
// why there is none, in the words the log gives a forward.
struct ApiResult {
  std::optional<ParsedReply> reply;
  std::string failure;
};

class ProxyEngine : public QObject {
  Q_OBJECT

 public:
  explicit ProxyEngine(EngineConfig config, QObject* parent = nullptr);
  ~ProxyEngine() override;

  Status Listen(const QHostAddress& address, quint16 port);
  // LISTEN's addresses, all on one port; none: every address.
  Status Listen(const std::vector<IpAddress>& addresses, quint16 port);
  quint16 ServerPort() const;

  // Exchanges that start from now on run with config's settings; those under
  // way finish with the settings they began with. What the engine was made
  // with stays: the send log, the clocks, the limits.
  void Reload(EngineConfig config);
  // Listens on another port, then lets the current one go once the clients
  // queued on it are taken; when the new one cannot be opened, the current
  // one stays.
  Status ListenAnew(const QHostAddress& address, quint16 port);
  Status ListenAnew(const std::vector<IpAddress>& addresses, quint16 port);
  // The TLS listener (TLS_PORT) on the same addresses: opened, or opened
  // anew with tls, keeping sockets on unchanged addresses and port.
  Status ListenTls(const std::vector<IpAddress>& addresses, quint16 port, QSslConfiguration tls);
  // No TLS listener; clients in the middle of an exchange finish it.
  void CloseTls();
  quint16 TlsPort() const;

  // A request of the proxy's own, signed with the current settings and the
  // engine's signer, over a connection made as for a forward (the same TLS
  // configuration and HTTP_PROXY tunnel) and never pooled. done is called
  // once, from the event loop.
  void CallApi(const ApiCall& call, std::function<void(ApiResult)> done);

  // A clean stop: no new clients; exchanges already out to the API go on.
  void StopListening();
  // A request is out to the API server, or a reply is still being written to
  // its local client.
  bool Busy() const;
  // Room the engine holds now for requests its clients are sending: what a
  // connection without a credential can make it hold is bounded
  // (kMaxHeldBeforeCredential each).
  std::size_t HeldRequestBytes() const;
  // Reply bytes the engine holds now: read from the API servers (or read
  // ahead by their sockets) and not yet taken by the kernel for a client.
  std::size_t HeldReplyBytes() const;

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
  struct Snapshot;
  struct Client;
  struct Forward;

  static std::shared_ptr<Snapshot> MakeSnapshot(EngineConfig config);
  Status TakeListener(LocalListener* fresh);
  enum class Ending {
    Relayed,
    ConnectionError,
    GatewayTimeout,
    CutShort,
    Unreadable,
    MaybeApplied,  // a kept-alive connection ended after taking a request not sent again
    ClientGone,    // the client left while its reply was coming: the rest is not read
  };

  void Report(Outcome what, std::string_view detail = {});
  void EmitDrainedIfIdle();
  // Accepting has stopped for want of descriptors; it resumes once one is
  // freed, or on a slow retry.
  void DescriptorShortage(const char* error);
  void DescriptorFreed();

  // ---- The local side
  // A client of the plain port, or of the TLS port with its address.
  void ServerSocketClientConnect(qintptr descriptor,
                                 const std::optional<IpAddress>& address = std::nullopt);
  void ServerSocketClientDisconnect(LocalConnection* connection);
  void ServerSocketClientRead(Client& client);
  // Handles every complete request in the buffer until one is being forwarded,
  // the connection is ending, or the rest is incomplete.
  void HandleBuffered(Client& client);
  // A request's first byte has come: it takes the settings in force now.
  void BeginRequest(Client& client);
  // The request has been handled; the next one starts from nothing.
  void EndRequest(Client& client);
  // The header block has ended: its credential is judged before any of the
  // body is read. True when it passed; a refusal is answered at once, and
  // the body that follows is dropped as it comes.
  bool JudgeHeaderBlock(Client& client, const CompletionResult& completion);
  // After dropping bytes of a refused body: true when it has ended and the
  // next request may be read.
  bool EndDrain(Client& client);
  void ResumeIntakeLater(LocalConnection* connection);
  void ArmClientDeadline(Client& client);
  void ClientDeadline(Client& client);
  // The client has taken nothing of what waits for it since lastSend.
  void SendDeadline(Client& client);
  // x-v2: a multipart post that may carry pictures or video is taken off the
  // usual road once its header block (and, for a small one, its body) is in:
  // its body is held as it comes, then MediaJob uploads and posts. True when
  // the request was taken (or refused).
  bool TakeMediaPost(Client& client, const CompletionResult& completion);
  void FeedMediaBody(Client& client);
  void StartMediaJob(Client& client);
  void RewriteRequest(Client& client, std::string_view request,
                      std::shared_ptr<const Snapshot> settings, Authorized authorized);
  // A request that stays here: shown, answered, logged.
  void AnswerLocally(Client& client, const Rewrite& rewrite);
  // Shown on the reply tab and queued; SendToClient also sends it now, as the
  // client is waiting.
  void QueueForClient(Client* client, std::string_view text);
  void SendToClient(Client* client, std::string_view text);
  void SendLocalReply(Client* client, LocalReply reply);
  void SendReplyTexts(Client* client, const std::vector<std::string>& texts);
  // ALLOW and the guessing back-off: true when the client was answered here.
  bool RefuseOutsider(Client& client);
  bool RefuseHeldBack(Client& client);
  void CountRefusals(const Client& client, const Rewrite& rewrite);
  void CloseClient(Client& client);

  // ---- The API side, one state machine per exchange
  // Only a request whose credential has passed goes upstream.
  void ForwardRequest(Client& client, const Authorized& authorized, Rewrite request,
                      std::shared_ptr<const Snapshot> settings);
  // A forward with its deadlines armed, not yet connecting.
  Forward& NewForward(std::shared_ptr<const Snapshot> settings);
  // A call's forward has ended: its result goes to its caller.
  void FinishCall(Forward& forward, Ending ending, std::string_view reason);
  // A new connection for the forward: TCP, then the proxy's tunnel and TLS.
  void ConnectFresh(Forward& forward);
  // Signals of the forward's socket, fresh or taken from the pool.
  void WatchTwitterSocket(Forward& forward);
  // A request on a reused connection that ended before anything of the reply
  // reached the client goes once more on a fresh one when the server cannot
  // have acted on it, or repeating it changes nothing (RFC 9112 section 9.3.1,
  // RFC 9110 section 9.2.2). False when the rule does not apply.
  bool ResendOnFreshConnection(Forward& forward, std::string_view reason);
  // With kept-alive connections, the reply's head waits until it has ended and
  // then goes to the client with its hop-by-hop fields replaced; returns what
  // goes to the client now.
  void TwitterSocketTcpConnected(Forward& forward);
  void TwitterSocketConnect(Forward& forward);  // the API link can carry the request
  void TwitterSocketRead(Forward& forward);
  void TwitterSocketDisconnect(Forward& forward);
  // The client has taken what was held for it: read from the API server again.
  void ResumeReply(Forward& forward);
  void TwitterSocketError(Forward& forward, QAbstractSocket::SocketError error);
  void ReadTunnelReply(Forward& forward, std::string_view piece);
  void ReadReply(Forward& forward, std::string_view piece);
  // A gathered reply, as the route finalizes it, or a local 502.
  void SendTranslatedReply(Forward& forward);
  // The one place an exchange ends, with its outcome.
  void FinishForward(Forward& forward, Ending ending, const QString& caption,
                     std::string_view reason = {});
  static QString AddressOfApi(const EngineConfig& config);

  // As made: the send log, the clocks and the limits are read from here alone.
  const EngineConfig config_;
  // The settings the next exchange starts with.
  std::shared_ptr<Snapshot> current_;
  SigningState signer_;
  SendLog sendLog_;
  UpstreamPool* pool_;  // idle upstream connections, when kept alive
  LocalListener* ServerSocket;
  TlsFront* tlsFront_ = nullptr;  // TLS_PORT's listener, when set
  std::unordered_map<LocalConnection*, std::unique_ptr<Client>> clients_;
  std::string drainScratch_;  // a refused body's bytes, dropped as soon as read
  std::unordered_map<Forward*, std::unique_ptr<Forward>> forwards_;
  // Forwards whose client has left, still waiting for their reply: each holds
  // a connection to the API, so each counts as a client under the cap.
  std::size_t orphans_ = 0;
  GuessThrottle guesses_;
  NoticeLimiter outsiderNotices_;  // one line a minute per address outside ALLOW
  bool limitReported_ = false;
  bool shortageReported_ = false;
  std::unique_ptr<Alarm> shortageRetry_;
  bool stopping_ = false;  // StopListening() was called
  bool drainedSaid_ = false;
};

}  // namespace pellix::proxy
