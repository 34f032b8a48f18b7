// What the engine's clients are told when their request is not forwarded:
// local replies, refusals and the answers routes make themselves.

#include <QByteArray>
#include <string>
#include <vector>

#include "proxy/engine/LocalConnection.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/ProxyEngineClient.h"

namespace pellix::proxy {

namespace {

QByteArray Bytes(std::string_view text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void ProxyEngine::AnswerLocally(Client& client, const Rewrite& rewrite) {
  // Nothing was signed: the lines hold no signature to mask.
  for (const std::string& line : rewrite.shownLines) emit twitterSendLine(Bytes(line));
  for (LocalReply reply : rewrite.replies) SendLocalReply(&client, reply);
  if (!rewrite.answer.empty()) SendToClient(&client, rewrite.answer);
  emit bodyShown(Bytes(rewrite.RequestBody));
  CountRefusals(client, rewrite);
  if (!rewrite.answer.empty()) Report(Outcome::AnsweredHere, rewrite.answerNote);
  if (rewrite.outcome == RewriteOutcome::AnswerAndClose) CloseClient(client);
}

void ProxyEngine::QueueForClient(Client* client, std::string_view text) {
  if (!client || !client->connection->IsOpen()) return;
  // The client's time to take them runs from when bytes begin to wait.
  if (client->connection->PendingBytes() == 0) client->lastSend = config_.time->Now();
  client->connection->Write(text);
  if (!client->sendArmed && !text.empty()) {
    client->sendArmed = true;
    client->sendDeadline->Start(config_.limits.clientSend);
  }
  emit twitterReceived(Bytes(text));
}

void ProxyEngine::SendToClient(Client* client, std::string_view text) {
  QueueForClient(client, text);
  if (client) client->connection->SendQueued();
}

void ProxyEngine::SendLocalReply(Client* client, LocalReply reply) {
  SendReplyTexts(client, LocalReplyTexts(reply));
}

void ProxyEngine::SendReplyTexts(Client* client, const std::vector<std::string>& texts) {
  // The texts leave together, in one send.
  for (const std::string& text : texts) QueueForClient(client, text);
  if (client) client->connection->SendQueued();
}

bool ProxyEngine::RefuseOutsider(Client& client) {
  // Judged at accept, by the settings in force then: no request has begun.
  if (current_->config.allow.Allows(client.address)) return false;
  // Answered before a byte of it is read; what it sends meanwhile is dropped
  // unread while the connection closes.
  if (outsiderNotices_.Due(client.address, config_.time->Now())) {
    Report(Outcome::NotAllowed, AddressText(client.address));
  }
  SendReplyTexts(&client, ForbiddenReplyTexts());
  CloseClient(client);
  return true;
}

bool ProxyEngine::RefuseHeldBack(Client& client) {
  const std::optional<std::chrono::seconds> wait =
      guesses_.HeldBack(client.address, config_.time->Now());
  if (!wait) return false;
  Report(Outcome::Refused, "too many wrong credentials from " + AddressText(client.address) +
                               ", credential not checked; held back " +
                               std::to_string(wait->count()) + " s more (429)");
  SendReplyTexts(&client, TooManyRequestsReplyTexts(*wait));
  CloseClient(client);
  return true;
}

void ProxyEngine::CountRefusals(const Client& client, const Rewrite& rewrite) {
  const std::string from = " from " + AddressText(client.address);
  for (LocalReply reply : rewrite.replies) {
    Report(Outcome::Refused, std::string(RefusalReason(reply)) + from);
    // A request without a credential is a client waiting for the challenge
    // (RFC 9110 section 11.6.1), not a guess.
    if (reply != LocalReply::WrongCredential) continue;
    if (const auto hold = guesses_.WrongCredential(client.address, config_.time->Now())) {
      Report(Outcome::GuessHold, "wrong credentials from " + AddressText(client.address) +
                                     "; its requests get 429 for the next " +
                                     std::to_string(hold->count()) + " s");
    }
  }
}

}  // namespace pellix::proxy
