// The engine's requests out to the API server: a client's forward, whose
// reply goes to the client, and a call of the proxy's own, whose reply goes
// to its caller. Each runs as one Exchange (proxy/engine/Exchange.h); what the
// engine does for them is here.

#include <QMetaObject>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/engine/LocalConnection.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/ProxyEngineClient.h"
#include "proxy/engine/UpstreamPool.h"

namespace pellix::proxy {

namespace {

// A call of the proxy's own: its reply, read whole, goes to its caller.
class CallSink : public ExchangeSink {
 public:
  CallSink(QObject* context, std::function<void(ApiResult)> done)
      : context_(context), done_(std::move(done)) {}

  void Relay(std::string_view) override {}
  std::size_t Untaken() const override { return 0; }
  void RelayEnded() override {}
  // No client's request: the send log keeps the last forward's.
  void Sent(const Exchange&) override {}
  void Ended(Exchange& exchange, Ending ending, const QString&, std::string_view reason) override {
    ApiResult result;
    if (ending == Ending::Relayed) {
      result.reply = ParseReply(exchange.WholeReply(), RequestKind::Ordinary);
      if (!result.reply) result.failure = "the reply cannot be read";
    } else if (ending == Ending::Unreadable) {
      result.failure = "unreadable reply: " + std::string(reason);
    } else {
      result.failure = std::string(reason);
    }
    // From the event loop: the caller never runs inside a socket's handler.
    QMetaObject::invokeMethod(
        context_,
        [done = std::move(done_), result = std::move(result)]() mutable {
          done(std::move(result));
        },
        Qt::QueuedConnection);
  }

 private:
  QObject* context_;
  std::function<void(ApiResult)> done_;
};

}  // namespace

// A forward's reply goes to its client as it comes; its end is the client's
// answer.
class ProxyEngine::ClientSink : public ExchangeSink {
 public:
  ClientSink(ProxyEngine& engine, Client& client, std::string account)
      : engine_(engine), client_(client), account_(std::move(account)) {}

  void Relay(std::string_view bytes) override { engine_.SendToClient(&client_, bytes); }
  std::size_t Untaken() const override { return client_.connection->PendingBytes(); }
  void RelayEnded() override { engine_.CloseClient(client_); }
  void Sent(const Exchange& exchange) override {
    // Written whole within the sending handler: exchanges forwarded at the
    // same time each leave the log whole, the last one's texts.
    const std::vector<std::string>& upstream = exchange.Request().upstream;
    bool logged = false;
    // An account of its own is named before the request it signed.
    std::vector<std::string> texts;
    if (!account_.empty()) texts.push_back(account_ + "\r\n");
    const bool plaintext = exchange.Settings().config.signatureMethod == SignatureMethod::Plaintext;
    if (texts.empty() && !plaintext) {
      logged = engine_.sendLog_.Replace(upstream);
    } else {
      for (const std::string& text : upstream) {
        texts.push_back(plaintext ? MaskOAuthSignature(text) : text);
      }
      logged = engine_.sendLog_.Replace(texts);
    }
    if (!logged) engine_.Report(Outcome::SendLogUnavailable);
  }
  void Ended(Exchange& exchange, Ending ending, const QString& caption,
             std::string_view reason) override {
    engine_.orphans_.erase(&exchange);
    // Once the client has left, client_ is gone with it.
    engine_.EndForward(exchange.ClientPresent() ? &client_ : nullptr, exchange, ending, caption,
                       reason);
  }

 private:
  ProxyEngine& engine_;
  Client& client_;
  std::string account_;  // "[USER:<name>]" when such an account signed; else empty
};

void ProxyEngine::CallApi(const ApiCall& call, std::function<void(ApiResult)> done) {
  const EngineConfig& config = current_->config;
  const Credentials credentials{"myAppli", config.ConsumerKey, config.ConsumerSecret,
                                config.AccessToken, config.AccessTokenSecret};
  BuiltCall built = BuildApiCall(call, credentials, signer_,
                                 SigningOptions{config.signatureMethod, config.realm});
  if (config.trace && !built.baseString.empty()) Report(Outcome::Trace, built.baseString);
  Exchange::Setup setup;
  setup.settings = current_;
  setup.origin = call.url.origin;
  setup.request.outcome = RewriteOutcome::Forward;
  setup.request.upstream.push_back(std::move(built.bytes));
  setup.mode = ReplyMode::Gather;
  setup.sharesConnection = false;
  NewExchange(std::move(setup), std::make_unique<CallSink>(this, std::move(done))).Start();
}

void ProxyEngine::ForwardRequest(Client& client, const Authorized& authorized, Rewrite request,
                                 std::shared_ptr<const Snapshot> settings) {
  const EngineConfig& config = settings->config;
  Exchange::Setup setup;
  setup.origin = config.api;
  setup.mode = config.route->ProcessHeader(request);
  setup.request = std::move(request);
  setup.http10Client = client.http10;
  auto sink =
      std::make_unique<ClientSink>(*this, client, AccountShown(config, authorized.account()));
  setup.settings = std::move(settings);
  Exchange& forward = NewExchange(std::move(setup), std::move(sink));
  // Before it starts: it may end at once, and its end frees the client.
  client.forward = &forward;
  client.deadline->Stop();
  forward.Start();
}

Exchange& ProxyEngine::NewExchange(Exchange::Setup setup, std::unique_ptr<ExchangeSink> sink) {
  auto owned = std::make_unique<Exchange>(static_cast<ExchangeHost&>(*this), config_, this,
                                          std::move(setup), std::move(sink));
  Exchange& exchange = *owned;
  forwards_.emplace(&exchange, std::move(owned));
  return exchange;
}

void ProxyEngine::ShowApiStatus(const QString& caption) {
  emit twitterStatus(caption);
}

SettingsSnapshot& ProxyEngine::CurrentSettings() {
  return *current_;
}

UpstreamPool& ProxyEngine::Pool() {
  return *pool_;
}

void ProxyEngine::Retire(Exchange& exchange) {
  const auto found = forwards_.find(&exchange);
  if (found != forwards_.end()) {
    // Deleted from the event loop: a handler of the exchange is on the stack.
    std::shared_ptr<Exchange> retired(std::move(found->second));
    forwards_.erase(found);
    QMetaObject::invokeMethod(
        this, [retired] {}, Qt::QueuedConnection);
  }
  EmitDrainedIfIdle();
}

void ProxyEngine::EndForward(Client* client, Exchange& exchange, Ending ending,
                             const QString& caption, std::string_view reason) {
  emit twitterStatus(caption);
  const bool translating = exchange.Gathers();
  bool keepClient = false;
  switch (ending) {
    case Ending::Relayed:
      if (translating) {
        SendTranslatedReply(client, exchange);
      } else {
        Report(Outcome::Relayed, std::to_string(exchange.Relayed()));
      }
      break;
    case Ending::ConnectionError:
      // A request that never left leaves the log empty.
      if (!exchange.WasSent()) sendLog_.Replace({});
      Report(Outcome::ConnectionError, reason);
      SendLocalReply(client, LocalReply::ConnectionError);
      keepClient = true;
      break;
    case Ending::GatewayTimeout:
      Report(Outcome::GatewayTimeout, reason);
      SendLocalReply(client, LocalReply::GatewayTimeout);
      keepClient = true;
      break;
    case Ending::MaybeApplied:
      Report(Outcome::MaybeApplied, reason);
      SendLocalReply(client, LocalReply::MaybeApplied);
      keepClient = true;
      break;
    case Ending::ClientGone:
      exchange.ReportClientLeft();
      break;
    case Ending::Unreadable:
      if (exchange.Relayed() == 0) {
        // The client has had nothing yet: it gets an answer of its own.
        Report(Outcome::BadGateway, reason);
        SendLocalReply(client, LocalReply::BadGateway);
      } else {
        Report(Outcome::Unreadable, reason);
      }
      break;
    case Ending::CutShort:
      if (translating || exchange.Relayed() == 0) {
        // Nothing was relayed yet: the client gets an answer of its own.
        Report(Outcome::BadGateway, reason);
        SendLocalReply(client, LocalReply::BadGateway);
      } else {
        Report(Outcome::CutShort, reason);
      }
      break;
  }
  // A gathered reply ends the connection with its exchange.
  if (translating) keepClient = false;
  if (!client) return;
  client->forward = nullptr;
  // The exchange ends with the reply; after a local reply the client may
  // send another request, unless it has finished sending.
  if (keepClient && !client->connection->ReadClosed()) {
    ResumeIntakeLater(client->connection);
  } else {
    CloseClient(*client);
  }
}

void ProxyEngine::SendTranslatedReply(Client* client, Exchange& exchange) {
  const FinalReply final =
      exchange.Settings().config.route->Finalize(exchange.Request(), exchange.WholeReply());
  if (!final.reply) {
    Report(Outcome::BadGateway, final.detail);
    SendLocalReply(client, LocalReply::BadGateway);
    return;
  }
  Report(Outcome::Translated, final.detail);
  if (!client) exchange.ReportClientLeft();
  SendToClient(client, *final.reply);
}

}  // namespace pellix::proxy
