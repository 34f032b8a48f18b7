/*
 * Keeps every local reply's words in one table indexed by its LocalReply value, checked at compile
 * time against the enum. LocalReplyTexts adds the extra header a row calls for and passes the row
 * to LocalErrorTexts, which lays out the status lines, the XML body and a Content-Length counted
 * from it; RefusalReason reads only the log wording.
 */
#include "proxy/rules/LocalReply.h"

#include <array>
#include <utility>

namespace pellix::proxy {

namespace {

// One row of the table; an empty allow means the reply carries no Allow header.
struct Wording {
  LocalReply reply;
  std::string_view status;  // the status line's code and reason
  std::string_view error;   // the <error> text of the body
  std::string_view allow;   // a 405's Allow value (RFC 9110 section 15.5.6)
  std::string_view reason;  // what the log says of it
};

constexpr std::array<Wording, 13> kWordings = {{
    {LocalReply::MissingCredential,
     "401 Unauthorized",
     "No Basic Auth infomation Local",
     {},
     "no Basic credential (401)"},
    {LocalReply::WrongCredential,
     "401 Unauthorized",
     "Password Error Local",
     {},
     "wrong credential (401)"},
    {LocalReply::ConnectionError,
     "501 Connection Error",
     "Connection Error Local",
     {},
     "connection error (501)"},
    {LocalReply::MethodNotAllowed, "405 Method Not Allowed", "Method Not Allowed Local", "POST",
     "not a POST request (405)"},
    {LocalReply::UnknownMethod, "405 Method Not Allowed", "Method Not Allowed Local",
     "GET, HEAD, POST, PUT, PATCH, DELETE", "a method the proxy does not sign (405)"},
    {LocalReply::LengthRequired,
     "411 Length Required",
     "Length Required Local",
     {},
     "chunked body without Content-Length (411)"},
    {LocalReply::TooLarge,
     "413 Request Entity Too Large",
     "Request Too Large Local",
     {},
     "request too large (413)"},
    {LocalReply::BadRequest, "400 Bad Request", "Bad Request Local", {}, "malformed request (400)"},
    {LocalReply::MediaUnsupported,
     "400 Bad Request",
     "Bad Request Local: media upload is not supported",
     {},
     "a file in the form; media upload is not supported (400)"},
    {LocalReply::RequestTimeout,
     "408 Request Timeout",
     "Request Timeout Local",
     {},
     "request incomplete when the client went silent (408)"},
    {LocalReply::BadGateway, "502 Bad Gateway", "Bad Gateway Local", {}, "unreadable reply (502)"},
    {LocalReply::GatewayTimeout,
     "504 Gateway Timeout",
     "Gateway Timeout Local",
     {},
     "no reply (504)"},
    {LocalReply::MaybeApplied,
     "502 Bad Gateway",
     "Bad Gateway Local: the API server ended the connection after taking the request, "
     "so the post may or may not have been made",
     {},
     "the API server ended the connection after taking the request (502)"},
}};

// The table is in the enum's order, one row each, so a reply finds its row by
// its value and a new reply without a row does not compile.
constexpr bool InEnumOrder() {
  // Each row must sit at the index of its own reply value, since WordingOf finds a row by that
  // value alone.
  for (std::size_t i = 0; i < kWordings.size(); ++i) {
    if (static_cast<std::size_t>(kWordings[i].reply) != i) return false;
  }
  // The count is measured against MaybeApplied, so this holds only while MaybeApplied stays the
  // enum's last value.
  return kWordings.size() == static_cast<std::size_t>(LocalReply::MaybeApplied) + 1;
}
static_assert(InEnumOrder());

const Wording& WordingOf(LocalReply reply) {
  // There is no bounds check here: the static_assert above is what keeps every enumerator's index
  // inside the table.
  return kWordings[static_cast<std::size_t>(reply)];
}

}  // namespace

std::vector<std::string> LocalReplyTexts(LocalReply reply) {
  const Wording& wording = WordingOf(reply);
  std::string extra;
  // Only the two 405 rows have an Allow value and only the 401 rows get the challenge; a row that
  // were both would have its Allow line replaced by the challenge.
  if (!wording.allow.empty()) extra = "Allow: " + std::string(wording.allow) + "\r\n";
  if (wording.status.starts_with("401")) {
    // RFC 9110 section 11.6.1: a 401 carries the challenge.
    extra = "WWW-Authenticate: Basic realm=\"" + std::string(kBasicRealm) + "\"\r\n";
  }
  return LocalErrorTexts(wording.status, wording.error, std::move(extra));
}

std::string_view RefusalReason(LocalReply reply) {
  // The view points into the static table, so it stays valid for the whole run.
  return WordingOf(reply).reason;
}

std::vector<std::string> LocalErrorTexts(std::string_view status, std::string_view error,
                                         std::string extra) {
  // The fourth text is a placeholder held at index 3, so the Content-Length line can be filled in
  // once the body is built and still come before any extra header.
  std::vector<std::string> texts = {
      "HTTP/1.1 " + std::string(status) + "\r\n", "Status: " + std::string(status) + "\r\n",
      "Connection: close\r\n",
      "",  // Content-Length, once the body is known
  };
  if (!extra.empty()) texts.push_back(std::move(extra));
  texts.emplace_back("\r\n");
  const std::size_t bodyStart = texts.size();
  texts.emplace_back("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
  texts.emplace_back("<hash>\r\n");
  texts.emplace_back("  <request>/1/statuses/update.xml</request>\r\n");
  texts.push_back("  <error>" + std::string(error) + "</error>\r\n");
  texts.emplace_back("</hash>\r\n");
  texts.emplace_back("\r\n");
  std::size_t bodyLength = 0;
  for (std::size_t i = bodyStart; i < texts.size(); ++i) bodyLength += texts[i].size();
  // For BadRequest the fixed body texts come to 123 bytes and "Bad Request Local" adds 17, so this
  // writes "Content-Length: 140".
  texts[3] = "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  return texts;
}

}  // namespace pellix::proxy
