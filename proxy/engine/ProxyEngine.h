#pragma once
// The proxy's sockets: the listeners and local clients on their descriptors,
// and one Exchange (proxy/engine/Exchange.h) per request out to the API server. The
// window only shows what this object reports.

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
#include <unordered_set>

#include "common/Result.h"
#include "oauth/Signing.h"
#include "proxy/engine/EngineConfig.h"
#include "proxy/engine/Exchange.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/engine/SendLog.h"
#include "proxy/routes/RequestRules.h"
#include "proxy/rules/ApiCall.h"
#include "proxy/rules/ClientPolicy.h"
#include "proxy/rules/Outcome.h"
#include "proxy/rules/ResponseFramer.h"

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

class ProxyEngine : public QObject, private ExchangeHost {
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
  // What the TLS listener's bridges hold, both ways: at most 64 KiB each way
  // per client, with what Qt reads ahead.
  std::size_t HeldTlsBytes() const;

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
  using Snapshot = SettingsSnapshot;
  struct Client;
  // A forward's reply goes to its client through this.
  class ClientSink;

  static std::shared_ptr<Snapshot> MakeSnapshot(EngineConfig config);
  Status TakeListener(LocalListener* fresh);
  // ---- What the exchanges need of the engine
  void Report(Outcome what, std::string_view detail = {}) override;
  void ShowApiStatus(const QString& caption) override;
  SettingsSnapshot& CurrentSettings() override;
  UpstreamPool& Pool() override;
  void DescriptorFreed() override;
  void Retire(Exchange& exchange) override;

  void EmitDrainedIfIdle();
  // Accepting has stopped for want of descriptors; it resumes once one is
  // freed, or on a slow retry.
  void DescriptorShortage(const char* error);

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
  // user: none until the account's user has been asked for, then what the
  // API named (none when the call failed).
  void StartMediaJob(Client& client, std::optional<std::optional<AccountUser>> user = {});
  void RewriteRequest(Client& client, std::string_view request,
                      std::shared_ptr<const Snapshot> settings, Authorized authorized);
  // The request as the route rewrites it, told the account's user when known.
  void RewriteWithUser(Client& client, std::string_view request,
                       std::shared_ptr<const Snapshot> settings, Authorized authorized,
                       const AccountUser* user);
  // Who the account is: asked of the API with the route's CheckPath, once
  // for every request of the account that comes while the call is out, and
  // kept with the current settings. then gets none when the call failed.
  void AskAccountUser(const std::shared_ptr<const Snapshot>& settings, std::size_t account,
                      std::function<void(const std::optional<AccountUser>&)> then);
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

  // ---- The API side: one Exchange per request out to the API server
  // Only a request whose credential has passed goes upstream.
  void ForwardRequest(Client& client, const Authorized& authorized, Rewrite request,
                      std::shared_ptr<const Snapshot> settings);
  // Held in forwards_ until it has ended; not started yet.
  Exchange& NewExchange(Exchange::Setup setup, std::unique_ptr<ExchangeSink> sink);
  // A forward has ended: its client gets an answer, when it is still there,
  // and its connection goes on or ends.
  void EndForward(Client* client, Exchange& exchange, Ending ending, const QString& caption,
                  std::string_view reason);
  // A gathered reply, as the route finalizes it, or a local 502.
  void SendTranslatedReply(Client* client, Exchange& exchange);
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
  std::unordered_map<Exchange*, std::unique_ptr<Exchange>> forwards_;
  // Forwards whose client has left, still waiting for their reply: each holds
  // a connection to the API, so each counts as a client under the cap.
  std::unordered_set<const Exchange*> orphans_;
  // The accounts' users as the API named them, by account (0 for section
  // USER), for current_ alone: a reload drops them.
  std::unordered_map<std::size_t, AccountUser> accountUsers_;
  // The calls out for them, each with the requests that wait for its answer.
  struct AccountUserCall;
  std::unordered_map<std::size_t, std::shared_ptr<AccountUserCall>> accountUserCalls_;
  GuessThrottle guesses_;
  NoticeLimiter outsiderNotices_;  // one line a minute per address outside ALLOW
  bool limitReported_ = false;
  bool shortageReported_ = false;
  std::unique_ptr<Alarm> shortageRetry_;
  bool stopping_ = false;  // StopListening() was called
  bool drainedSaid_ = false;
};

}  // namespace pellix::proxy
