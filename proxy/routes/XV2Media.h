#pragma once
// Pictures and video on the x-v2 route: a legacy status update carrying file
// parts becomes X's v2 media upload (one request for an image; initialize,
// append, finalize and status polls for a GIF or video), then POST /2/tweets
// naming the media. The plan is a state machine over bytes: it says which
// request to make next and reads each reply; the engine makes the requests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/routes/XV2Route.h"
#include "proxy/rules/Forms.h"
#include "proxy/rules/MediaKind.h"
#include "proxy/rules/Multipart.h"
#include "proxy/rules/ResponseFramer.h"

namespace pellix::proxy {

struct MediaFile {
  MediaKind kind = MediaKind::Unknown;
  std::uint64_t offset = 0;  // in the client's body
  std::uint64_t length = 0;
};

// The header block of a multipart POST to statuses/update or
// statuses/update_with_media (.xml or .json) framed by Content-Length: a post
// that may carry pictures or video. None for any other request.
struct MediaPostHead {
  std::uint64_t contentLength = 0;
  std::string contentType;
  std::string path;   // the client's, for its reply
  std::string query;  // fields given in the query, read after the body's
  bool xml = true;
  bool withMedia = false;  // statuses/update_with_media
};
std::optional<MediaPostHead> ReadMediaPostHead(std::string_view head);

// The largest form a media post may be: the largest file, and room for the
// other parts.
inline constexpr std::uint64_t kMaxMediaForm = kLargestMedia + 1024 * 1024;

// The client's form: its text parts, and its file parts with what their own
// bytes say they are.
struct MediaForm {
  std::vector<FormField> fields;
  std::vector<MediaFile> files;
};
MediaForm ReadMediaForm(const std::vector<MultipartPart>& parts, const ByteSource& body);

enum class MediaProblem {
  None,
  NotMedia,  // a file that is no JPEG, PNG, GIF, WebP or MP4: 415
  TooLarge,  // a file over X's limit for its kind: 413
  TooMany,   // more than four images, or a GIF or video beside another file: 400
};
MediaProblem JudgeMedia(const std::vector<MediaFile>& files);

// Each append carries at most this much of the file.
inline constexpr std::uint64_t kSegmentBytes = 2 * 1024 * 1024;
// Processing is waited for this long in all, however often X says to look again.
inline constexpr std::int64_t kMaxProcessingWait = 300;
// The boundary of the multipart bodies sent to X.
inline constexpr std::string_view kUploadBoundary = "pellix-media-7d3f0b95c2e84a16";

// One request to the API: its body is bodyHead, then segmentLength bytes of
// the client's body from segmentOffset, then bodyTail.
struct MediaRequest {
  std::string method = "POST";
  std::string path;
  std::string query;
  std::string contentType;  // empty: no body
  std::string bodyHead;
  std::uint64_t segmentOffset = 0;
  std::uint64_t segmentLength = 0;
  std::string bodyTail;

  std::uint64_t BodySize() const { return bodyHead.size() + segmentLength + bodyTail.size(); }
};

class MediaPlan {
 public:
  enum class Step {
    Call,  // make Request(), then Take its reply (or Fail)
    Wait,  // wait WaitFor(), then Waited()
    Done,  // Reply() goes to the client
  };

  // xml and clientPath: the client's endpoint form and path, for its reply;
  // userId: the account's id, as its access token carries it (may be empty).
  MediaPlan(MediaForm form, bool xml, std::string clientPath, std::string userId);

  // The account as GET /2/users/me names it: its post's user.
  void NameAccount(std::string id, std::string screenName, std::string name);

  Step Next() const { return step_; }
  const MediaRequest& Request() const { return request_; }
  std::chrono::seconds WaitFor() const { return wait_; }
  void Waited();
  // The API's reply to Request(); now: seconds since the epoch.
  void Take(const ParsedReply& reply, std::int64_t now);
  // Request() got no reply: the client gets a 502.
  void Fail(std::string_view reason);

  // Done: the whole reply for the client, and what happened, for the log.
  const std::string& Reply() const { return reply_; }
  const std::string& Note() const { return note_; }
  // Done: the post was made.
  bool Posted() const { return posted_; }
  const std::vector<std::string>& MediaIds() const { return mediaIds_; }

 private:
  enum class Phase { Upload, Initialize, Append, Finalize, Status, Post };

  void StartFile();
  void Upload();
  void Append();
  void Finalize();
  void Status();
  void Post();
  void ReadProcessing(const ParsedReply& reply, std::int64_t now);
  void Refuse(const ParsedReply& reply, std::int64_t now, std::string_view what);
  void Finish(std::string reply, std::string note);

  MediaForm form_;
  bool xml_;
  TweetRequest tweet_;  // the post without its media, as the reply is translated
  Step step_ = Step::Call;
  Phase phase_ = Phase::Post;
  MediaRequest request_;
  std::chrono::seconds wait_{0};
  std::int64_t waited_ = 0;
  std::size_t file_ = 0;       // the file being uploaded
  std::uint64_t segment_ = 0;  // the next segment of a segmented upload
  std::string mediaId_;        // of the file being uploaded
  std::vector<std::string> mediaIds_;
  std::string reply_;
  std::string note_;
  bool posted_ = false;
};

}  // namespace pellix::proxy
