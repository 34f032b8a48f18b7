// Fuzzes the form readers and the x-v2 mapping. The input's first line is a
// Content-Type value, the rest a body read both as multipart and as urlencoded.
//
// Checks: every JSON produced passes a small validator written apart from the
// code under test, and its "text" decodes to the status sent; a multipart body
// built from the parsed fields reads back to the same fields; translated
// replies and the replies made here for a call (the first line read as a
// request target) carry a Content-Length that frames their body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/routes/XV2Route.h"
#include "proxy/rules/Forms.h"

namespace {

using pellix::proxy::FormField;
using pellix::proxy::FormFields;
using pellix::proxy::FormProblem;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A JSON reader for what this route writes: objects, arrays, strings,
// non-negative integers, true, false and null. Records the decoded top-level
// "text".
class JsonCheck {
 public:
  explicit JsonCheck(std::string_view text) : text_(text) {}

  bool Valid() {
    if (!Value(0)) return false;
    return at_ == text_.size();
  }
  const std::optional<std::string>& Text() const { return topText_; }

 private:
  bool Value(int depth) {
    if (at_ >= text_.size() || depth > 8) return false;
    const char c = text_[at_];
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') return String(nullptr);
    for (std::string_view literal : {"true", "false", "null"}) {
      if (text_.substr(at_, literal.size()) == literal) {
        at_ += literal.size();
        return true;
      }
    }
    if (c >= '0' && c <= '9') {
      if (c == '0' && at_ + 1 < text_.size() && text_[at_ + 1] >= '0' && text_[at_ + 1] <= '9') {
        return false;  // no leading zeros
      }
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return true;
    }
    return false;
  }

  bool Object(int depth) {
    ++at_;
    if (Peek('}')) return ++at_, true;
    while (true) {
      std::string key;
      if (!Peek('"') || !String(&key) || !Peek(':')) return false;
      ++at_;
      if (depth == 0 && key == "text" && Peek('"')) {
        std::string value;
        if (!String(&value)) return false;
        topText_ = value;
      } else if (!Value(depth + 1)) {
        return false;
      }
      if (Peek('}')) return ++at_, true;
      if (!Peek(',')) return false;
      ++at_;
    }
  }

  bool Array(int depth) {
    ++at_;
    if (Peek(']')) return ++at_, true;
    while (true) {
      if (!Value(depth + 1)) return false;
      if (Peek(']')) return ++at_, true;
      if (!Peek(',')) return false;
      ++at_;
    }
  }

  // Decodes \uXXXX below U+0080 only: the route escapes nothing above.
  bool String(std::string* out) {
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      const std::string_view simple = "\"\\/bfnrt";
      const std::string_view meaning = "\"\\/\b\f\n\r\t";
      if (const std::size_t k = simple.find(e); k != std::string_view::npos) {
        if (out) *out += meaning[k];
      } else if (e == 'u' && at_ + 4 <= text_.size()) {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
          const char h = text_[at_++];
          const int digit = h >= '0' && h <= '9'   ? h - '0'
                            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                   : -1;
          if (digit < 0) return false;
          value = value * 16 + static_cast<unsigned>(digit);
        }
        if (value >= 0x80) return false;
        if (out) *out += static_cast<char>(value);
      } else {
        return false;
      }
    }
    return false;
  }

  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  std::string_view text_;
  std::size_t at_ = 0;
  std::optional<std::string> topText_;
};

// A name fits a quoted-string: no control bytes but the tab.
bool Representable(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

bool Contains(const std::vector<FormField>& fields, const std::string& text) {
  for (const FormField& field : fields) {
    if (field.name.find(text) != std::string::npos) return true;
    if (field.value.find(text) != std::string::npos) return true;
  }
  return false;
}

// Writes the fields as multipart/form-data and reads them back.
void CheckMultipartRoundTrip(const std::vector<FormField>& parsed) {
  std::vector<FormField> fields;
  for (const FormField& field : parsed) {
    if (Representable(field.name)) fields.push_back(field);
  }
  if (fields.empty()) return;
  std::string boundary = "fz0";
  for (int n = 1; Contains(fields, boundary); ++n) boundary = "fz" + std::to_string(n);
  std::string body = "preamble\r\n";
  for (const FormField& field : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
    for (char c : field.name) {
      if (c == '"' || c == '\\') body += '\\';
      body += c;
    }
    body += "\"\r\n\r\n" + field.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  const FormFields back =
      pellix::proxy::ReadMultipartForm("multipart/form-data; boundary=" + boundary, body);
  Check(back.problem == FormProblem::None);
  Check(back.fields == fields);
}

void CheckMapping(const std::vector<FormField>& fields) {
  const pellix::proxy::TweetRequest request = pellix::proxy::MapStatusUpdate(fields);
  if (request.problem != pellix::proxy::TweetProblem::None) {
    Check(request.json.empty());
    return;
  }
  JsonCheck json(request.json);
  Check(json.Valid());
  const std::string* status = nullptr;
  for (const FormField& field : fields) {
    if (field.name == "status") {
      status = &field.value;
      break;
    }
  }
  Check(status != nullptr && json.Text() == *status);
}

// A whole reply's Content-Length frames its body, and a JSON body is JSON.
void CheckWholeReply(const std::string& whole, bool xml) {
  const std::size_t blank = whole.find("\r\n\r\n");
  Check(blank != std::string::npos);
  const std::string rest = whole.substr(blank + 4);
  Check(whole.find("Content-Length: " + std::to_string(rest.size()) + "\r\n") < blank);
  if (!xml) Check(JsonCheck(rest).Valid());
}

void CheckTranslation(const std::string& body, pellix::proxy::TweetRequest request) {
  using pellix::proxy::V2Call;
  // The body as GET /2/users/me's: an account read from it has an id of
  // digits and a handle, and its texts go into every reply below.
  const pellix::proxy::ParsedReply me{200, "OK", {}, body};
  static const auto route = pellix::proxy::MakeXV2Route([] { return std::int64_t{1797456129}; });
  if (const auto user = route->ReadAccountUser(me)) {
    Check(pellix::proxy::TweetIdNumber(user->id).has_value() && !user->screenName.empty());
    request.userId = user->id;
    request.screenName = user->screenName;
    request.userName = user->name;
  }
  for (V2Call call : {V2Call::Post, V2Call::Show, V2Call::Destroy, V2Call::Me}) {
    request.call = call;
    request.tweetId = call == V2Call::Destroy ? "1445880548472328192" : "";
    const int success = call == V2Call::Post ? 201 : 200;
    for (int status : {200, 201, 429}) {
      for (bool xml : {false, true}) {
        // The body doubles as the reset: digits, or any text.
        const pellix::proxy::ParsedReply reply{
            status, "Reason", {{"x-rate-limit-reset", body.substr(0, 20)}}, body};
        const auto translated = pellix::proxy::TranslateV2Reply(reply, xml, request, 1797456129);
        if (!translated) {
          Check(status == success);
          continue;
        }
        CheckWholeReply(*translated, xml);
      }
    }
  }
}

// The input's first line as a request target: what the route answers here
// for it is framed and, in the .json form, JSON.
void CheckClientCall(std::string_view target) {
  for (std::string_view method : {"GET", "POST", "DELETE"}) {
    const pellix::proxy::ClientCall call = pellix::proxy::ReadClientCall(method, target);
    CheckWholeReply(pellix::proxy::EmptyListReply(call), call.xml);
    CheckWholeReply(pellix::proxy::NotBridgedReply(call), call.xml);
    if (call.kind == pellix::proxy::CallKind::Show ||
        call.kind == pellix::proxy::CallKind::Destroy) {
      Check(call.id.empty() || call.name.ends_with(call.id));
    }
  }
  (void)pellix::proxy::IsoSeconds(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view contentType = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  const FormFields multipart = pellix::proxy::ReadMultipartForm(contentType, body);
  if (multipart.problem == FormProblem::None) {
    Check(!multipart.fields.empty());
    CheckMapping(multipart.fields);
    CheckMultipartRoundTrip(multipart.fields);
  } else {
    Check(multipart.fields.empty());
  }

  const FormFields urlEncoded = pellix::proxy::ReadUrlEncodedForm(input);
  Check(urlEncoded.problem == FormProblem::None);
  CheckMapping(urlEncoded.fields);
  CheckMultipartRoundTrip(urlEncoded.fields);

  pellix::proxy::TweetRequest request = pellix::proxy::MapStatusUpdate(urlEncoded.fields);
  CheckTranslation(std::string(body), request);
  CheckClientCall(contentType);
  return 0;
}
