#pragma once
// An x-v2 post with pictures or video, on the engine's side: the client's body
// held as it comes (in memory, then in a private temporary file), and the
// upload plan run as a chain of the proxy's own API calls, one at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Result.h"
#include "common/SystemSettings.h"
#include "proxy/engine/TimeSource.h"
#include "proxy/routes/XV2Media.h"
#include "proxy/rules/Multipart.h"

namespace pellix::proxy {

class ProxyEngine;
struct ApiResult;

// A request body kept in memory up to kHeldInMemory bytes, and beyond that in
// a file made with mode 0600 in $TMPDIR (or /tmp) and unlinked at once: the
// file is gone when the body is, however the exchange ends. A body announced
// larger goes to the file from its first byte.
class MediaBody final : public ByteSource {
 public:
  static constexpr std::size_t kHeldInMemory = 8 * 1024 * 1024;

  explicit MediaBody(std::uint64_t announced = 0);
  MediaBody(const MediaBody&) = delete;
  MediaBody& operator=(const MediaBody&) = delete;
  ~MediaBody() override;

  Status Append(std::string_view bytes);
  std::uint64_t Size() const override { return size_; }
  std::string Read(std::uint64_t offset, std::size_t length) const override;
  bool Spooled() const { return fd_ >= 0; }
  // Bytes held in memory (none once spooled).
  std::size_t Held() const { return fd_ >= 0 ? 0 : memory_.capacity(); }

 private:
  std::uint64_t announced_;
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// What signs the job's calls: the account's keys.
struct MediaKeys {
  std::string consumerKey;
  std::string consumerSecret;
  std::string token;
  std::string tokenSecret;
};

class MediaJob : public std::enable_shared_from_this<MediaJob> {
 public:
  // reply: the whole reply for the client; note: what happened, for the log.
  using Done = std::function<void(std::string reply, std::string note, bool posted)>;

  MediaJob(ProxyEngine& engine, TimeSource& time, ApiOrigin api, MediaKeys keys,
           std::function<std::int64_t()> epochSeconds);

  // Runs plan over body; done is called once, from the event loop, and never
  // once the job is gone (calls still out then end unheard).
  void Start(std::shared_ptr<const ByteSource> body, MediaPlan plan, Done done);

 private:
  void Step();
  void Took(ApiResult result);

  ProxyEngine& engine_;
  TimeSource& time_;
  ApiOrigin api_;
  MediaKeys keys_;
  std::function<std::int64_t()> epochSeconds_;
  std::shared_ptr<const ByteSource> body_;
  std::optional<MediaPlan> plan_;
  Done done_;
  std::unique_ptr<Alarm> wait_;
};

}  // namespace pellix::proxy
