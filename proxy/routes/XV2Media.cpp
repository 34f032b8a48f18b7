/*
 * Turns a legacy status update that carries files into a series of v2 media requests, followed by
 * the post. ReadMediaPostHead accepts a head only when it is a POST to statuses/update or
 * update_with_media with a multipart body and an all-digit Content-Length. ReadMediaForm splits
 * the parsed parts into text fields and sniffed files, and JudgeMedia checks their kinds, sizes
 * and count. MediaPlan is a state machine driven from outside: request_ holds the next request to
 * send, Take reads each reply, and Waited resumes the plan after a Wait step. Unsegmented files go
 * up in one upload; segmented ones go through initialize, one append per segment, finalize, then
 * status polls until processing ends.
 */
#include "proxy/routes/XV2Media.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <utility>

#include "common/AsciiText.h"
#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/Intake.h"
#include "proxy/rules/JsonText.h"

namespace pellix::proxy {

namespace {

constexpr std::string_view kCrLf = "\r\n";

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += text;
  return out;
}

// One complete text part: a delimiter line with kUploadBoundary, its Content-Disposition header, a
// blank line, the value, and a CRLF that ends it.
std::string FieldPart(std::string_view name, std::string_view value) {
  std::string part = "--";
  part.append(kUploadBoundary).append(kCrLf);
  part.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
  part.append(value).append(kCrLf);
  return part;
}

// The head of a file part named "media"; its content and the closing
// delimiter follow.
std::string FilePartHead(std::string_view type) {
  std::string part = "--";
  part.append(kUploadBoundary).append(kCrLf);
  part.append("Content-Disposition: form-data; name=\"media\"; filename=\"media\"\r\n");
  part.append("Content-Type: ").append(type).append("\r\n\r\n");
  return part;
}

std::string ClosingDelimiter() {
  // The leading CRLF follows the file content, which has none of its own, so the content's bytes
  // end exactly where the delimiter begins.
  return std::string(kCrLf) + "--" + std::string(kUploadBoundary) + "--\r\n";
}

std::string MultipartType() {
  return "multipart/form-data; boundary=" + std::string(kUploadBoundary);
}

bool IsSuccess(const ParsedReply& reply) {
  // Any 2xx status counts as success.
  return reply.status >= 200 && reply.status <= 299;
}

QJsonObject DataOf(const ParsedReply& reply) {
  return JsonObjectOf(reply.body).value(u"data").toObject();
}

// data.id, a string of digits as X writes it (a number is taken too).
std::string IdOf(const QJsonObject& data) {
  // A numeric id is read through toInteger, and a negative one is refused.
  const QJsonValue id = data.value(u"id");
  std::string text;
  if (id.isString()) {
    text = Utf8Of(id.toString());
  } else if (id.isDouble() && id.toDouble() >= 0) {
    text = std::to_string(id.toInteger());
  }
  // At most 20 digits, the length of 2^64 - 1. Anything else gives the empty string, which callers
  // take as no id.
  const bool digits =
      !text.empty() && text.size() <= 20 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? text : std::string();
}

// A reply of the proxy's own in the shape of an API problem, for
// TranslateV2Reply to put in the client's form.
ParsedReply Problem(int status, std::string reason, std::string_view title,
                    std::string_view detail) {
  // The body carries only title and detail as compact JSON, with no headers, so TranslateV2Reply
  // reads it as an API problem reply with that status.
  QJsonObject body{
      {"title", QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()))},
      {"detail", QString::fromUtf8(detail.data(), static_cast<qsizetype>(detail.size()))}};
  return ParsedReply{status,
                     std::move(reason),
                     {},
                     QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString()};
}

}  // namespace

std::optional<MediaPostHead> ReadMediaPostHead(std::string_view head) {
  // The target is whatever lies between the first and the last space of the request line.
  const std::string_view firstLine = head.substr(0, head.find("\r\n"));
  const std::size_t first = firstLine.find(' ');
  const std::size_t last = firstLine.rfind(' ');
  // With one space or none there is no separate version, and the head is not taken.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  if (firstLine.substr(0, first) != "POST") return std::nullopt;
  const ClientCall call = ReadClientCall("POST", firstLine.substr(first + 1, last - first - 1));
  if (call.kind != CallKind::StatusUpdate) return std::nullopt;
  const std::optional<std::string_view> type = HeaderValue(head, "Content-Type");
  const std::optional<std::string_view> length = HeaderValue(head, "Content-Length");
  // Content-Length must be 1 to 18 digits, which keeps its value below 10^18 and within stoull's
  // range, so the conversion below cannot overflow.
  if (!type || !IsMultipartFormData(*type) || !length || length->empty() || length->size() > 18 ||
      !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  MediaPostHead out;
  out.contentLength = std::stoull(std::string(*length));
  out.contentType = *type;
  out.path = call.path;
  out.query = call.query;
  out.xml = call.xml;
  // Only this path sets withMedia; a plain statuses/update with files is accepted too.
  out.withMedia = call.name == "statuses/update_with_media";
  return out;
}

MediaForm ReadMediaForm(const std::vector<MultipartPart>& parts, const ByteSource& body) {
  MediaForm form;
  // A part with a filename becomes a file, sniffed from at most kSniffBytes of its start and kept
  // as an offset and length into the body instead of being read whole; every other part becomes a
  // text field.
  for (const MultipartPart& part : parts) {
    if (part.filename) {
      const std::string head = body.Read(
          part.offset, static_cast<std::size_t>(std::min<std::uint64_t>(part.length, kSniffBytes)));
      form.files.push_back(MediaFile{SniffMedia(head), part.offset, part.length});
    } else {
      form.fields.push_back(FormField{part.name, PartText(body, part)});
    }
  }
  return form;
}

MediaProblem JudgeMedia(const std::vector<MediaFile>& files) {
  // Unknown kinds are checked over all files first, so NotMedia wins over TooLarge even when the
  // larger file comes earlier. Then sizes, then count: more than four files, or a segmented kind
  // alongside any other file, is TooMany. No files gives None.
  std::size_t segmented = 0;
  for (const MediaFile& file : files) {
    if (file.kind == MediaKind::Unknown) return MediaProblem::NotMedia;
  }
  for (const MediaFile& file : files) {
    if (file.length > SizeLimitOf(file.kind)) return MediaProblem::TooLarge;
    if (IsSegmented(file.kind)) ++segmented;
  }
  if (files.size() > 4 || (segmented > 0 && files.size() > 1)) return MediaProblem::TooMany;
  return MediaProblem::None;
}

void MediaPlan::NameAccount(std::string id, std::string screenName, std::string name) {
  // An empty id keeps the one given at construction, while the screen name and name are always
  // replaced, even by empty text.
  if (!id.empty()) tweet_.userId = std::move(id);
  tweet_.screenName = std::move(screenName);
  tweet_.userName = std::move(name);
}

MediaPlan::MediaPlan(MediaForm form, bool xml, std::string clientPath, std::string userId)
    : form_(std::move(form)), xml_(xml) {
  // Ids the client names are the old API's; the post names those uploaded now.
  std::erase_if(form_.fields, [](const FormField& field) { return field.name == "media_ids"; });
  // The form is mapped once from its text fields alone, so a form that makes no post is refused
  // before any upload; Post maps it again with the new media ids.
  tweet_ = MapStatusUpdate(form_.fields);
  tweet_.clientPath = std::move(clientPath);
  tweet_.userId = std::move(userId);
  if (tweet_.problem != TweetProblem::None) {
    // The plan is done at once with a local 400, and nothing is sent.
    Finish(Joined(LocalReplyTexts(LocalReply::BadRequest)),
           "a form that makes no post; answered 400");
    return;
  }
  const MediaProblem problem = JudgeMedia(form_.files);
  if (problem != MediaProblem::None) {
    ParsedReply refusal;
    std::string note;
    if (problem == MediaProblem::NotMedia) {
      refusal = Problem(415, "Unsupported Media Type", "Unsupported Media Type",
                        "a file is not a JPEG, PNG, GIF, WebP or MP4 picture or video");
      note = "a file that is no picture or video; answered 415";
    } else if (problem == MediaProblem::TooLarge) {
      refusal = Problem(413, "Payload Too Large", "Payload Too Large",
                        "a file is over X's limit (5 MB an image, 15 MB a GIF, 512 MB a video)");
      note = "a file over X's limit; answered 413";
    } else {
      refusal = Problem(400, "Bad Request", "Bad Request",
                        "a post takes up to 4 images, or one GIF or video");
      note = "too many files for one post; answered 400";
    }
    Finish(*TranslateV2Reply(refusal, xml_, tweet_, 0), std::move(note));
    return;
  }
  // With the files judged fit, the first request is set up; with no files, StartFile goes straight
  // to the post.
  StartFile();
}

void MediaPlan::Finish(std::string reply, std::string note) {
  // Notes build up, joined by "; ", while the reply replaces any earlier one; once the step is
  // Done, Take, Fail and Waited do nothing.
  step_ = Step::Done;
  reply_ = std::move(reply);
  if (!note_.empty()) note_ += "; ";
  note_ += note;
}

void MediaPlan::StartFile() {
  // file_ indexes the next file, and once it passes the last file the post is built instead.
  // mediaId_ and segment_ are reset for each file.
  if (file_ == form_.files.size()) {
    Post();
    return;
  }
  const MediaFile& file = form_.files[file_];
  mediaId_.clear();
  segment_ = 0;
  step_ = Step::Call;
  if (!IsSegmented(file.kind)) {
    Upload();
    return;
  }
  // A segmented file first asks initialize, sending its MIME type, total length and category; the
  // id in the reply then names the append and finalize calls.
  phase_ = Phase::Initialize;
  request_ = MediaRequest{};
  request_.path = "/2/media/upload/initialize";
  request_.contentType = "application/json";
  request_.bodyHead = "{\"media_type\":\"" + std::string(MimeTypeOf(file.kind)) +
                      "\",\"total_bytes\":" + std::to_string(file.length) +
                      ",\"media_category\":\"" + std::string(CategoryOf(file.kind)) + "\"}";
}

// The whole file goes in one multipart request: the category field, then the file part, whose
// bytes the caller sends from segmentOffset for segmentLength, then bodyTail.
void MediaPlan::Upload() {
  const MediaFile& file = form_.files[file_];
  phase_ = Phase::Upload;
  request_ = MediaRequest{};
  request_.path = "/2/media/upload";
  request_.contentType = MultipartType();
  request_.bodyHead =
      FieldPart("media_category", CategoryOf(file.kind)) + FilePartHead(MimeTypeOf(file.kind));
  request_.segmentOffset = file.offset;
  request_.segmentLength = file.length;
  request_.bodyTail = ClosingDelimiter();
}

void MediaPlan::Append() {
  const MediaFile& file = form_.files[file_];
  // Segment n starts n * kSegmentBytes into the file, and the last segment is shorter: a 10-byte
  // file in 4-byte segments gives 4, 4 and 2 bytes.
  const std::uint64_t from = segment_ * kSegmentBytes;
  phase_ = Phase::Append;
  request_ = MediaRequest{};
  request_.path = "/2/media/upload/" + mediaId_ + "/append";
  request_.contentType = MultipartType();
  request_.bodyHead = FieldPart("segment_index", std::to_string(segment_)) +
                      FilePartHead("application/octet-stream");
  request_.segmentOffset = file.offset + from;
  request_.segmentLength = std::min(kSegmentBytes, file.length - from);
  request_.bodyTail = ClosingDelimiter();
}

void MediaPlan::Finalize() {
  // Its reply may carry processing_info, and Take reads it like a status reply.
  phase_ = Phase::Finalize;
  request_ = MediaRequest{};
  request_.path = "/2/media/upload/" + mediaId_ + "/finalize";
}

void MediaPlan::Status() {
  phase_ = Phase::Status;
  // The step goes back to Call, since it was Wait during the pause.
  step_ = Step::Call;
  request_ = MediaRequest{};
  request_.method = "GET";
  request_.path = "/2/media/upload";
  request_.query = "command=STATUS&media_id=" + mediaId_;
}

void MediaPlan::Post() {
  std::string ids;
  // Uploaded ids are joined in file order and added as media_ids, the client's own having been
  // removed in the constructor. Without any ids, no media key is written, and tweet_ keeps its
  // first mapping.
  for (const std::string& id : mediaIds_) ids += (ids.empty() ? "" : ",") + id;
  std::vector<FormField> fields = form_.fields;
  if (!ids.empty()) fields.push_back(FormField{"media_ids", ids});
  const TweetRequest mapped = MapStatusUpdate(fields);
  phase_ = Phase::Post;
  step_ = Step::Call;
  request_ = MediaRequest{};
  request_.path = "/2/tweets";
  request_.contentType = "application/json";
  request_.bodyHead = mapped.json;
}

void MediaPlan::Waited() {
  // Only a plan waiting out check_after_secs moves on, to a status poll; at any other step the
  // call does nothing.
  if (step_ == Step::Wait) Status();
}

void MediaPlan::Fail(std::string_view reason) {
  // This is ignored unless a request is outstanding, and the note names that request's method and
  // path.
  if (step_ != Step::Call) return;
  Finish(Joined(LocalReplyTexts(LocalReply::BadGateway)),
         request_.method + " " + request_.path + ": " + std::string(reason) + "; answered 502");
}

void MediaPlan::Refuse(const ParsedReply& reply, std::int64_t now, std::string_view what) {
  std::string note = std::string(what) + ": v2 status " + std::to_string(reply.status);
  if (const std::string type = ProblemTypeOf(reply); !type.empty()) note += ", problem " + type;
  std::optional<std::string> translated;
  // A 2xx reply that lacked what was needed, such as an id, is not translated and becomes a local
  // 502; a non-2xx reply is put in the client's form if TranslateV2Reply can do so, and is a 502
  // otherwise.
  if (!IsSuccess(reply)) translated = TranslateV2Reply(reply, xml_, tweet_, now);
  if (!translated) {
    Finish(Joined(LocalReplyTexts(LocalReply::BadGateway)),
           note + " without what the proxy needs; answered 502");
    return;
  }
  Finish(std::move(*translated), note + "; nothing posted");
}

void MediaPlan::ReadProcessing(const ParsedReply& reply, std::int64_t now) {
  const QJsonObject data = DataOf(reply);
  QJsonObject info = data.value(u"processing_info").toObject();
  // processing_info is looked for under data first, then at the top level of the body.
  if (info.isEmpty()) info = JsonObjectOf(reply.body).value(u"processing_info").toObject();
  const QString state = info.value(u"state").toString();
  // No processing_info, or the state succeeded, counts this file as done and starts the next.
  if (info.isEmpty() || state == u"succeeded") {
    mediaIds_.push_back(mediaId_);
    ++file_;
    StartFile();
    return;
  }
  if (state == u"failed") {
    const QJsonObject error = info.value(u"error").toObject();
    QString message = error.value(u"message").toString();
    if (message.isEmpty()) message = error.value(u"name").toString();
    if (message.isEmpty()) message = QStringLiteral("X could not process the file");
    const std::string detail = Utf8Of(message);
    Refuse(Problem(400, "Bad Request", "Media processing failed", detail), now,
           "media " + mediaId_ + " processing failed");
    return;
  }
  if (state != u"pending" && state != u"in_progress") {
    Refuse(Problem(502, "Bad Gateway", "Bad Gateway",
                   "X's media processing is in a state the proxy does not know"),
           now, "media " + mediaId_ + " processing state " + Utf8Of(state));
    return;
  }
  // A wait of 0 is taken as said, but counts as a second against the deadline,
  // so the polls are bounded either way.
  const std::int64_t after =
      std::clamp<std::int64_t>(info.value(u"check_after_secs").toInteger(1), 0, 60);
  // If the limit were 60, a plan that had waited 58 s and got a check_after_secs of 5 would be
  // refused with 504 instead of waiting; a wait of 0 adds 1 to waited_ but pauses for 0.
  if (waited_ + std::max<std::int64_t>(after, 1) > kMaxProcessingWait) {
    Refuse(Problem(504, "Gateway Timeout", "Gateway Timeout",
                   "X's processing of the media did not end within " +
                       std::to_string(kMaxProcessingWait) + " s"),
           now, "media " + mediaId_ + " still processing");
    return;
  }
  waited_ += std::max<std::int64_t>(after, 1);
  wait_ = std::chrono::seconds(after);
  step_ = Step::Wait;
}

void MediaPlan::Take(const ParsedReply& reply, std::int64_t now) {
  // A reply that comes when no request is outstanding is ignored.
  if (step_ != Step::Call) return;
  switch (phase_) {
    case Phase::Upload:
    case Phase::Initialize: {
      // Upload and initialize both need data.id from a 2xx reply. After an upload the id is final
      // and the next file starts; after initialize it names the appends.
      const std::string id = IsSuccess(reply) ? IdOf(DataOf(reply)) : std::string();
      if (id.empty()) {
        Refuse(reply, now, phase_ == Phase::Upload ? "media upload" : "media initialize");
        return;
      }
      mediaId_ = id;
      if (phase_ == Phase::Upload) {
        mediaIds_.push_back(id);
        ++file_;
        StartFile();
      } else {
        Append();
      }
      return;
    }
    case Phase::Append: {
      if (!IsSuccess(reply)) {
        Refuse(reply, now, "media " + mediaId_ + " append " + std::to_string(segment_));
        return;
      }
      ++segment_;
      // Appends go on while the next segment starts inside the file; with a length of exactly 2 *
      // kSegmentBytes, a segment_ of 2 ends them.
      if (segment_ * kSegmentBytes < form_.files[file_].length) {
        Append();
      } else {
        Finalize();
      }
      return;
    }
    case Phase::Finalize:
    case Phase::Status:
      if (!IsSuccess(reply)) {
        Refuse(reply, now,
               "media " + mediaId_ + (phase_ == Phase::Finalize ? " finalize" : " status"));
        return;
      }
      ReadProcessing(reply, now);
      return;
    case Phase::Post: {
      // Only 201 counts as posted, yet every reply is passed to TranslateV2Reply, and one it
      // cannot translate becomes a 502.
      posted_ = reply.status == 201;
      std::optional<std::string> translated = TranslateV2Reply(reply, xml_, tweet_, now);
      std::string note = "v2 status " + std::to_string(reply.status);
      if (posted_) note += ", new id " + IdOf(DataOf(reply));
      if (const std::string type = ProblemTypeOf(reply); !type.empty()) note += ", problem " + type;
      if (!translated) {
        Finish(Joined(LocalReplyTexts(LocalReply::BadGateway)),
               note + " without a post the client could read; answered 502");
        return;
      }
      Finish(std::move(*translated), std::move(note));
      return;
    }
  }
}

}  // namespace pellix::proxy
