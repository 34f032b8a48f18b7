// Fuzzes the multipart reader that works by offset and the media upload plan.
// The input's first line is a Content-Type value, the rest a body.
//
// Checks: small and large search windows find the same parts; the reader
// accepts exactly the bodies the whole-body form reader accepts, with the same
// field values; each part lies inside the body, after the one before; and the
// plan over those parts, answered by a server that takes everything, ends in
// a framed reply, every upload it asks for reading back as a form; a plan
// whose replies all carry the input as their body keeps within its bounds.
// The whole input, read as a header block, is taken as a media post only with
// a multipart/form-data type.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/routes/XV2Media.h"
#include "proxy/rules/Forms.h"
#include "proxy/rules/Multipart.h"

namespace {

using namespace pellix::proxy;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SameParts(const std::vector<MultipartPart>& a, const std::vector<MultipartPart>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].filename != b[i].filename ||
        a[i].contentType != b[i].contentType || a[i].offset != b[i].offset ||
        a[i].length != b[i].length) {
      return false;
    }
  }
  return true;
}

// Each request of the plan, then a reply that lets it go on.
void RunPlan(const std::vector<MultipartPart>& parts, std::string_view body) {
  const MemoryBytes bytes(body);
  MediaPlan plan(ReadMediaForm(parts, bytes), body.size() % 2 == 0, "/1/statuses/update.xml", "");
  for (int step = 0; step < 64 && plan.Next() != MediaPlan::Step::Done; ++step) {
    if (plan.Next() == MediaPlan::Step::Wait) {
      plan.Waited();
      continue;
    }
    const MediaRequest& request = plan.Request();
    Check(request.segmentOffset + request.segmentLength <= body.size());
    if (request.contentType.starts_with("multipart/")) {
      const std::string sent =
          request.bodyHead +
          std::string(body.substr(request.segmentOffset, request.segmentLength)) + request.bodyTail;
      Check(ReadMultipartParts(request.contentType, MemoryBytes(sent)).has_value());
    }
    const std::string reply =
        request.path == "/2/tweets"
            ? R"({"data":{"id":"1445880548472328192","text":"t"}})"
            : R"({"data":{"id":"77","processing_info":{"state":"succeeded"}}})";
    plan.Take(ParsedReply{request.path == "/2/tweets" ? 201 : 200, "OK", {}, reply}, 0);
  }
  Check(plan.Next() == MediaPlan::Step::Done);
  const std::string& whole = plan.Reply();
  const std::size_t blank = whole.find("\r\n\r\n");
  Check(blank != std::string::npos);
  Check(whole.find("Content-Length: " + std::to_string(whole.size() - blank - 4) + "\r\n") < blank);
}

// A fixed picture post whose every reply from the API carries the input as
// its body: the plan reads what it can and ends, or keeps within its bounds.
void RunPlanOnReplies(std::string_view replyBody) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"status\"\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"media\"; filename=\"f\"\r\n\r\n"
      "GIF89a\r\n--b--\r\n";
  const MemoryBytes bytes(body);
  const auto parts = ReadMultipartParts("multipart/form-data; boundary=b", bytes);
  Check(parts.has_value());
  MediaPlan plan(ReadMediaForm(*parts, bytes), false, "/1/statuses/update.json", "");
  int waits = 0;
  for (int step = 0; step < 400 && plan.Next() != MediaPlan::Step::Done; ++step) {
    if (plan.Next() == MediaPlan::Step::Wait) {
      ++waits;
      plan.Waited();
      continue;
    }
    const int status = plan.Request().path == "/2/tweets" ? 201 : 200;
    plan.Take(ParsedReply{status, "OK", {}, std::string(replyBody)}, 0);
  }
  Check(waits <= kMaxProcessingWait);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view contentType = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  // The whole input as a header block.
  if (const auto head = ReadMediaPostHead(input)) {
    Check(IsMultipartFormData(head->contentType));
  }

  RunPlanOnReplies(input);

  const MemoryBytes bytes(body);
  const auto parts = ReadMultipartParts(contentType, bytes);
  const auto small = ReadMultipartParts(contentType, bytes, 1);
  Check(parts.has_value() == small.has_value());
  const FormFields whole = ReadMultipartForm(contentType, body);
  Check(parts.has_value() == (whole.problem != FormProblem::Malformed));
  if (!parts) return 0;
  Check(SameParts(*parts, *small));

  std::uint64_t last = 0;
  bool file = false;
  for (const MultipartPart& part : *parts) {
    Check(part.offset >= last && part.offset + part.length <= body.size());
    last = part.offset + part.length;
    file = file || part.filename.has_value();
  }
  if (!file) {
    Check(whole.fields.size() == parts->size());
    for (std::size_t i = 0; i < parts->size(); ++i) {
      Check(whole.fields[i].name == (*parts)[i].name);
      Check(whole.fields[i].value == body.substr((*parts)[i].offset, (*parts)[i].length));
    }
  }
  RunPlan(*parts, body);
  return 0;
}
