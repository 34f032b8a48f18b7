#pragma once
// The engine's record of one local client, and what its forwards are shown
// with, shared by the files that define ProxyEngine's members; nothing
// outside the engine includes it.

#include <memory>
#include <optional>
#include <string>

#include "proxy/engine/EngineConfig.h"
#include "proxy/engine/Exchange.h"
#include "proxy/engine/MediaJob.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/engine/TimeSource.h"
#include "proxy/rules/Credential.h"
#include "proxy/rules/Intake.h"

namespace pellix::proxy {

// One local connection and the request it is gathering.
struct ProxyEngine::Client {
  LocalConnection* connection = nullptr;
  IpAddress address;
  bool overTls = false;  // came through the TLS listener
  bool heard = false;    // a byte has come
  // For the request being gathered, taken at its first byte: a connection
  // kept open across a reload meets the new settings with its next request.
  // None between requests.
  std::shared_ptr<const Snapshot> settings;
  std::string RecvBuffer;  // text not yet part of a handled request
  RequestCompletion completion;
  CredentialMask mask;
  // The header block's credential has passed: the body may be read and held.
  std::optional<Authorized> authorized;
  // The credential was refused before the body came: the body is read and dropped.
  std::optional<BodyDrain> drain;
  Exchange* forward = nullptr;  // the request out to the API server now
  // The request waits for the API to name its account (Route::WantsAccountUser).
  bool awaitingUser = false;
  bool continueSent = false;  // 100 Continue for the request being gathered
  bool http10 = false;        // the request being forwarded came as HTTP/1.0
  TimeSource::TimePoint requestStart;
  TimeSource::TimePoint lastByte;
  std::unique_ptr<Alarm> deadline;  // the client's time limits while it gathers a request
  // Bytes wait for the client: when it last took some, or when they began to wait.
  TimeSource::TimePoint lastSend;
  std::unique_ptr<Alarm> sendDeadline;
  bool sendArmed = false;
  // x-v2 pictures and video: the post being read, then uploaded.
  struct MediaPost;
  std::unique_ptr<MediaPost> media;
};

struct ProxyEngine::Client::MediaPost {
  MediaPostHead head;
  std::shared_ptr<MediaBody> body;
  std::shared_ptr<MediaJob> job;  // once the body is whole
};

// The keys that sign for the account the credential chose.
inline Credentials CredentialsOf(const EngineConfig& config, std::size_t account) {
  if (account == 0 || account > config.accounts.size()) {
    return {"myAppli", config.ConsumerKey, config.ConsumerSecret, config.AccessToken,
            config.AccessTokenSecret};
  }
  const OAuthKeys& keys = config.accounts[account - 1].keys;
  return {"myAppli", keys.ConsumerKey, keys.ConsumerSecret, keys.AccessToken,
          keys.AccessTokenSecret};
}

// "[USER:work]" for an account of its own; empty for section USER's.
inline std::string AccountShown(const EngineConfig& config, std::size_t account) {
  if (account == 0 || account > config.accounts.size()) return {};
  return AccountSection(config.accounts[account - 1].name);
}

}  // namespace pellix::proxy
