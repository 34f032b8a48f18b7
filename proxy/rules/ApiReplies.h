#pragma once
// The API's replies as the program's own command-line modes read them: the
// token replies of the PIN flow (RFC 5849 section 2), the account a signed
// "who am I" names, and a refusal's words for one line on a terminal. Plain
// functions over bytes; no sockets.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::proxy {

// A token reply of RFC 5849 sections 2.1 and 2.3: an
// application/x-www-form-urlencoded body.
struct TokenReply {
  std::string token;               // oauth_token
  std::string tokenSecret;         // oauth_token_secret
  bool callbackConfirmed = false;  // oauth_callback_confirmed=true (exactly "true")
  std::string screenName;          // screen_name, when the API names the account
  std::string userId;              // user_id, likewise
};

// nullopt when the body is not such a form or lacks a non-empty oauth_token or
// oauth_token_secret. Not such a form: after white space at either end is
// trimmed, a byte a form encoder never writes (a control byte, a blank, a byte
// above 0x7E), as in an HTML or JSON error page. "+" is a blank, %XX a byte;
// repeated names: the first wins. The values are the decoded bytes, unchecked:
// print screenName and userId as any text from the network.
std::optional<TokenReply> ParseTokenReply(std::string_view body);

// The account a signed "who am I" reply names: the JSON object's data.username
// (X API v2 GET /2/users/me), else its screen_name (the legacy GET
// /1.1/account/verify_credentials.json), else its username. nullopt when none
// is a non-empty string or the body is not a JSON object. The name is UTF-8 as
// the API wrote it, unchecked.
std::optional<std::string> AccountName(std::string_view body);

// The API's own words in a refusal, as it wrote them (UTF-8, unchecked): of a
// JSON object, the problem's "title: detail" (only one of them when the other
// is missing, blank or the same), else the first entry of "errors" that has
// words: its "message", else its own "title: detail". Empty when there are
// none. The x-v2 route puts them in the legacy reply; the commands show them.
std::string ApiRefusalWords(std::string_view body);

// A refusal for one line on a terminal: the API's words (ApiRefusalWords),
// otherwise the body's first 200 bytes. Either way made printable: line
// breaks and tabs become blanks, runs of blanks one, trimmed; other control
// characters (C0, DEL, C1), the bidirectional overrides, lone surrogates and
// bytes that are not UTF-8 become '?'. At most 200 bytes, cut on a UTF-8
// boundary. Empty body: empty text.
std::string RefusalMessage(std::string_view body);

// Any text from the network made printable as RefusalMessage makes the API's
// words: an account name, a user id. At most 200 bytes.
std::string ShownText(std::string_view text);

// The forms in which a server may quote a secret it was sent: as it is;
// percent-encoded once and twice (RFC 3986 section 2.1), with upper- or
// lower-case hexadecimal digits; and form-encoded (blanks as "+", the
// WHATWG application/x-www-form-urlencoded byte set), raw and percent-encoded
// once more. Each form once, the secret itself first.
std::vector<std::string> SecretForms(std::string_view secret);

// The text with each occurrence of each secret, in each of its SecretForms,
// replaced by "****" (a run of overlapping or touching occurrences by one),
// for showing on a terminal, e.g. a token reply echoed in an error. The result
// contains none of those forms, however the blots and the text around them
// line up. Empty secrets are ignored, and so are secrets of '*' alone, which
// no blot could hide.
std::string BlotOut(std::string_view text, std::span<const std::string_view> secrets);

}  // namespace pellix::proxy
