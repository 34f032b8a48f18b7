/*
 * Holds a client's request body and runs a MediaPlan over it as a chain of signed API calls, one
 * at a time. MediaBody keeps bytes in memory until they would pass kHeldInMemory, then moves them
 * into an unlinked temporary file. Start stores the body, plan and callback and queues the first
 * Step. Each Step either finishes, arms the wait alarm, or sends one call. Each reply returns
 * through a queued Took, which feeds the plan and steps again. Every callback holds only a weak
 * pointer to the job.
 */
#include "proxy/engine/MediaJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaObject>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proxy/engine/ProxyEngine.h"

namespace pellix::proxy {

namespace {

Error SpoolError(const char* what) {
  return Error{std::string("media spool: ") + what + ": " + std::strerror(errno)};
}

}  // namespace

MediaBody::MediaBody(std::uint64_t announced) : announced_(announced) {
  if (announced_ <= kHeldInMemory) memory_.reserve(static_cast<std::size_t>(announced_));
}

MediaBody::~MediaBody() {
  if (fd_ >= 0) ::close(fd_);
}

Status MediaBody::Append(std::string_view bytes) {
  // Spools once the announced size or the held bytes plus these would pass kHeldInMemory: 7 MiB
  // held plus a 2 MiB chunk moves all 9 MiB to the file.
  if (fd_ < 0 && (announced_ > kHeldInMemory || memory_.size() + bytes.size() > kHeldInMemory)) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/pellix-media-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkstemp makes the file 0600 (POSIX); it has no name once unlinked.
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) return SpoolError("mkstemp");
    ::unlink(name.data());
    // The held bytes are moved out and size_ reset, so the recursive Append writes them to the
    // file before the new bytes and counts them again; fd_ is already set, so it does not spool
    // twice.
    const std::string held = std::move(memory_);
    memory_ = std::string();
    size_ = 0;
    if (Status written = Append(held); !written) return written;
  }
  if (fd_ < 0) {
    memory_.append(bytes);
    size_ += bytes.size();
    return {};
  }
  // write may take only part of the bytes, so it loops; EINTR retries, and any other error returns
  // with the bytes already written counted in size_.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return SpoolError("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::string MediaBody::Read(std::uint64_t offset, std::size_t length) const {
  if (offset >= size_) return {};
  // Clamps to what is held: offset 10 and length 100 on a 50-byte body yield 40 bytes.
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  if (fd_ < 0) return memory_.substr(static_cast<std::size_t>(offset), length);
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t read =
        ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    // An error or end of file stops early and the string comes back shorter, which Step detects.
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  out.resize(got);
  return out;
}

MediaJob::MediaJob(ProxyEngine& engine, TimeSource& time, ApiOrigin api, MediaKeys keys,
                   std::function<std::int64_t()> epochSeconds)
    : engine_(engine),
      time_(time),
      api_(std::move(api)),
      keys_(std::move(keys)),
      epochSeconds_(std::move(epochSeconds)) {}

void MediaJob::Start(std::shared_ptr<const ByteSource> body, MediaPlan plan, Done done) {
  body_ = std::move(body);
  plan_.emplace(std::move(plan));
  done_ = std::move(done);
  const std::weak_ptr<MediaJob> weak = weak_from_this();
  // Fires after a Wait step: the plan is told the wait is over before the next Step.
  wait_ = time_.MakeAlarm([weak] {
    if (const std::shared_ptr<MediaJob> self = weak.lock()) {
      self->plan_->Waited();
      self->Step();
    }
  });
  // From the event loop, as every later step.
  QMetaObject::invokeMethod(
      &engine_,
      [weak] {
        if (const std::shared_ptr<MediaJob> self = weak.lock()) self->Step();
      },
      Qt::QueuedConnection);
}

void MediaJob::Step() {
  switch (plan_->Next()) {
    case MediaPlan::Step::Done: {
      // The caller may let the job go from inside done.
      const std::shared_ptr<MediaJob> self = shared_from_this();
      // done_ is emptied before the call, so a later Done step finds nothing to call again.
      Done done = std::move(done_);
      done_ = nullptr;
      if (done) done(plan_->Reply(), plan_->Note(), plan_->Posted());
      return;
    }
    case MediaPlan::Step::Wait:
      wait_->Start(std::chrono::duration_cast<std::chrono::milliseconds>(plan_->WaitFor()));
      return;
    case MediaPlan::Step::Call:
      break;
  }
  const MediaRequest& request = plan_->Request();
  ApiCall call;
  call.method = request.method;
  call.url = AbsoluteUrl{api_, request.path, request.query};
  call.ownConsumer = true;
  call.consumerKey = keys_.consumerKey;
  call.consumerSecret = keys_.consumerSecret;
  call.ownToken = true;
  call.token = keys_.token;
  call.tokenSecret = keys_.tokenSecret;
  if (!request.contentType.empty()) {
    call.contentType = request.contentType;
    // One segment at a time is held: at most kSegmentBytes of the file.
    call.body.reserve(static_cast<std::size_t>(request.BodySize()));
    call.body = request.bodyHead;
    if (request.segmentLength > 0) {
      call.body +=
          body_->Read(request.segmentOffset, static_cast<std::size_t>(request.segmentLength));
      // A short read from the spool leaves the body shorter than head plus segment; the plan is
      // failed and stepped again to decide what follows.
      if (call.body.size() != request.bodyHead.size() + request.segmentLength) {
        plan_->Fail("the spooled body could not be read back");
        Step();
        return;
      }
    }
    call.body += request.bodyTail;
  }
  const std::weak_ptr<MediaJob> weak = weak_from_this();
  ProxyEngine* engine = &engine_;
  engine_.CallApi(call, [weak, engine](ApiResult result) {
    // The next call starts from the event loop, once the engine has let go of
    // this one and its bytes.
    QMetaObject::invokeMethod(
        engine,
        [weak, result = std::move(result)]() mutable {
          if (const std::shared_ptr<MediaJob> self = weak.lock()) self->Took(std::move(result));
        },
        Qt::QueuedConnection);
  });
}

void MediaJob::Took(ApiResult result) {
  if (result.reply) {
    // A reply is handed over with the current epoch seconds; without one, the plan fails with the
    // engine's failure text.
    plan_->Take(*result.reply, epochSeconds_());
  } else {
    plan_->Fail(result.failure);
  }
  Step();
}

}  // namespace pellix::proxy
