// x-v2 pictures and video: a multipart post is taken off the usual road, its
// body held as it comes (spooled to a private file past 8 MiB), then MediaJob
// uploads the files and posts through CallApi, one call at a time.

#include <algorithm>
#include <string>
#include <string_view>

#include "proxy/engine/LocalConnection.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/ProxyEngineClient.h"
#include "proxy/rules/Forms.h"
#include "proxy/rules/Http10Reply.h"

namespace pellix::proxy {

// Returns false to hand the request back to the usual road, and true once it has taken the client,
// either to hold its body or to answer it. Only a media route's request is considered, and only
// when it is whole, still arriving, or too large with a header block within kMaxHeaderBlock.
bool ProxyEngine::TakeMediaPost(Client& client, const CompletionResult& completion) {
  const EngineConfig& config = client.settings->config;
  if (!config.route->PostsMedia()) return false;
  const bool whole = completion.state == Completion::Complete;
  const std::size_t headerEnd = client.completion.HeaderEnd();
  if (!whole && completion.state != Completion::Incomplete &&
      !(completion.state == Completion::TooLarge && headerEnd <= kMaxHeaderBlock)) {
    return false;
  }
  std::optional<MediaPostHead> head =
      ReadMediaPostHead(std::string_view(client.RecvBuffer).substr(0, headerEnd));
  if (!head) return false;
  // A statuses/update small enough for the usual road takes it, unless its
  // body holds a file.
  if (!head->withMedia && completion.state != Completion::TooLarge) {
    // Whether a file is present can only be told from the whole body, so a post without withMedia
    // that is still arriving goes back.
    if (!whole) return false;
    const MemoryBytes body(
        std::string_view(client.RecvBuffer).substr(headerEnd, head->contentLength));
    const auto parts = ReadMultipartParts(head->contentType, body);
    if (!parts || std::none_of(parts->begin(), parts->end(), [](const MultipartPart& part) {
          return part.filename.has_value();
        })) {
      return false;
    }
  }
  // For a client not yet authorized, a false from JudgeHeaderBlock still counts as taken, and
  // nothing more is done here.
  if (!client.authorized && !JudgeHeaderBlock(client, completion)) return true;
  if (head->contentLength > kMaxMediaForm) {
    // Refused at its head: none of the body is read.
    client.RecvBuffer.clear();
    Report(Outcome::Refused, "a media post of " + std::to_string(head->contentLength) +
                                 " bytes, more than X takes; answered 413");
    SendLocalReply(&client, LocalReply::TooLarge);
    CloseClient(client);
    return true;
  }
  // This is decided before the head is erased. 100 Continue goes out only when the client asked
  // for it, no body byte has arrived yet, and the request is not HTTP/1.0.
  const bool sendContinue = client.completion.ExpectsContinue() &&
                            client.RecvBuffer.size() == headerEnd &&
                            !IsHttp10Request(client.RecvBuffer);
  client.RecvBuffer.erase(0, headerEnd);
  client.media = std::make_unique<Client::MediaPost>();
  // The body is sized from the head before the next line moves the head out of the optional.
  client.media->body = std::make_shared<MediaBody>(head->contentLength);
  client.media->head = std::move(*head);
  if (sendContinue) SendToClient(&client, kContinueReply);
  FeedMediaBody(client);
  return true;
}

// Appends only what the body still lacks and drops the rest. Example: with Content-Length 1000,
// 900 bytes held and 300 buffered, left is 100, so 100 are appended and 200 dropped.
void ProxyEngine::FeedMediaBody(Client& client) {
  Client::MediaPost& media = *client.media;
  // StartMediaJob runs only on a complete body, so once a job or a user lookup is pending, new
  // bytes are just cleared.
  if (!media.job && !client.awaitingUser) {
    const std::uint64_t left = media.head.contentLength - media.body->Size();
    const std::string_view piece = std::string_view(client.RecvBuffer)
                                       .substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                      left, client.RecvBuffer.size())));
    const Status held = media.body->Append(piece);
    if (!held) {
      client.RecvBuffer.clear();
      client.media.reset();
      Report(Outcome::BadGateway, held.error());
      SendLocalReply(&client, LocalReply::BadGateway);
      CloseClient(client);
      return;
    }
  }
  // What follows the body is never read: the connection ends with the reply.
  client.RecvBuffer.clear();
  // A buffer grown past twice one event's read is asked to shrink, so a large upload does not keep
  // its peak allocation.
  if (client.RecvBuffer.capacity() > 2 * LocalConnection::kReadPerEvent) {
    client.RecvBuffer.shrink_to_fit();
  }
  // An incomplete body whose client has stopped sending can never complete, so the client is
  // closed. Otherwise it waits for more.
  if (!media.job && !client.awaitingUser && media.body->Size() == media.head.contentLength) {
    StartMediaJob(client);
  } else if (!media.job && !client.awaitingUser && client.connection->ReadClosed()) {
    CloseClient(client);
  }
}

// In user, an empty outer optional means the account user has not been looked up yet, and an empty
// inner one means it was asked but not named. The callback calls back in with the outer optional
// engaged, so the lookup runs at most once per post.
void ProxyEngine::StartMediaJob(Client& client, std::optional<std::optional<AccountUser>> user) {
  Client::MediaPost& media = *client.media;
  client.deadline->Stop();
  const EngineConfig& config = client.settings->config;
  const std::size_t accountIndex = client.authorized->account();
  if (!user && !config.route->CheckPath().empty()) {
    // The post's reply names the account: who it is, asked first as for any
    // other post (see RewriteRequest).
    if (client.settings == current_) {
      if (const auto known = accountUsers_.find(accountIndex); known != accountUsers_.end()) {
        user = known->second;
      }
    }
    if (!user) {
      client.awaitingUser = true;
      // The guard and a fresh lookup in clients_ tell whether the client still exists when the
      // answer comes; no reference to it is kept across the wait.
      const QPointer<LocalConnection> guard = client.connection;
      AskAccountUser(client.settings, accountIndex,
                     [this, guard](const std::optional<AccountUser>& named) {
                       if (!guard) return;
                       const auto found = clients_.find(guard.data());
                       if (found == clients_.end()) return;
                       Client& owner = *found->second;
                       owner.awaitingUser = false;
                       if (!owner.connection->IsOpen() || !owner.media) return;
                       StartMediaJob(owner, named);
                     });
      return;
    }
  }
  // A body whose parts cannot be read is answered with 400.
  const auto parts = ReadMultipartParts(media.head.contentType, *media.body);
  if (!parts) {
    client.media.reset();
    Report(Outcome::Refused, RefusalReason(LocalReply::BadRequest));
    SendLocalReply(&client, LocalReply::BadRequest);
    CloseClient(client);
    return;
  }
  MediaForm form = ReadMediaForm(*parts, *media.body);
  // Fields of the query the body does not name, as the old API read them.
  for (FormField& field : ReadUrlEncodedForm(media.head.query).fields) {
    // Body fields win: query status=a with body status=b keeps b, while a query field the body
    // lacks is added.
    if (std::none_of(form.fields.begin(), form.fields.end(),
                     [&field](const FormField& known) { return known.name == field.name; })) {
      form.fields.push_back(std::move(field));
    }
  }
  const std::size_t files = form.files.size();
  const Credentials credentials = CredentialsOf(config, client.authorized->account());
  const std::string account = AccountShown(config, client.authorized->account());
  MediaKeys keys{std::string(credentials.ConsumerKey), std::string(credentials.ConsumerSecret),
                 std::string(credentials.AccessToken), std::string(credentials.AccessTokenSecret)};
  // The account's id, as an X access token carries it before its '-'.
  std::string userId = keys.token.substr(0, keys.token.find('-'));
  // The id is kept only when there is a '-' with nothing but digits before it. 12345-abc gives
  // 12345. -abc, 12a-b and a token without '-' give an empty id; in the last case npos keeps the
  // whole token, so the sizes match.
  if (userId.size() == keys.token.size() || userId.empty() ||
      !std::all_of(userId.begin(), userId.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    userId.clear();
  }
  MediaPlan plan(std::move(form), media.head.xml, media.head.path, std::move(userId));
  if (user && *user) plan.NameAccount((*user)->id, (*user)->screenName, (*user)->name);
  Report(Outcome::Accepted, config.api.Text() + " (x-v2, a post with " + std::to_string(files) +
                                (files == 1 ? " file" : " files") + ", " +
                                std::to_string(media.body->Size()) + " bytes" +
                                (media.body->Spooled() ? " spooled" : "") + ")" +
                                (account.empty() ? "" : " as " + account));
  // The clock is copied by value, and the lambda gives whole seconds: 12345678 ms becomes 12345.
  const Clock clock = config_.clock;
  media.job = std::make_shared<MediaJob>(*this, *config_.time, config.api, std::move(keys),
                                         [clock] { return clock().unixMilliseconds / 1000; });
  const QPointer<LocalConnection> guard = client.connection;
  // Runs when the job ends. The reply is sent and the client closed, but only if the guard and
  // clients_ still find the client.
  media.job->Start(media.body, std::move(plan),
                   [this, guard](std::string reply, std::string note, bool posted) {
                     if (!guard) return;
                     const auto found = clients_.find(guard.data());
                     if (found == clients_.end()) return;
                     Client& owner = *found->second;
                     Report(posted ? Outcome::Translated : Outcome::Refused, "x-v2 media: " + note);
                     SendToClient(&owner, reply);
                     CloseClient(owner);
                     // The body, and its file, go with the exchange.
                     owner.media.reset();
                     EmitDrainedIfIdle();
                   });
}

}  // namespace pellix::proxy
