/*
 * Turns each Outcome into one log line by putting the caller's detail between a fixed text before
 * it and a fixed text after it. WordingOf picks the pair for the enumerator and FormatOutcome
 * joins the three parts. Printable limits a piece of text to 200 bytes and masks control bytes
 * before it is used as a detail.
 */
#include "proxy/rules/Outcome.h"

#include "common/AsciiText.h"

namespace pellix::proxy {

namespace {

// The detail always goes between before and after; an empty after means the line ends with the
// detail itself.
struct Wording {
  std::string_view before;
  std::string_view after;
};

// Every enumerator has its own case, so the return below the switch is reached only by a value
// outside the enum.
Wording WordingOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Accepted:
      return {"accepted: credential matches; forwarding to ", ""};
    case Outcome::Refused:
      return {"refused: ", ""};
    case Outcome::AnsweredHere:
      return {"answered here: ", ""};
    case Outcome::Forwarded:
      return {"forwarded: ", ""};
    case Outcome::Trace:
      return {"base string: ", ""};
    case Outcome::UpstreamStatus:
      return {"upstream: ", ""};
    case Outcome::Relayed:
      // Relayed with the detail "1234" gives "relayed: 1234 bytes; exchange done".
      return {"relayed: ", " bytes; exchange done"};
    case Outcome::Translated:
      return {"translated: ", ""};
    case Outcome::ConnectionError:
      return {"connection error: ", "; answered 501"};
    case Outcome::GatewayTimeout:
      return {"no reply from the API server: ", "; answered 504"};
    case Outcome::CutShort:
      return {"connection error: ", "; reply cut short, client closed"};
    case Outcome::BadGateway:
      return {"unreadable reply: ", "; answered 502"};
    case Outcome::Unreadable:
      return {"unreadable reply: ", "; reply cut short, client closed"};
    case Outcome::ClientLeft:
      // The whole text is in before, so a detail passed here would be appended right after
      // "dropped" with no separator.
      return {"client has left; reply dropped", ""};
    case Outcome::SendLogUnavailable:
      return {"send log cannot be opened; forwarding without it", ""};
    case Outcome::ConnectionLimit:
      // The detail is the limit itself: "64" gives "connection limit reached (64 at once); closing
      // new connections until one ends".
      return {"connection limit reached (", " at once); closing new connections until one ends"};
    case Outcome::DescriptorShortage:
      return {"descriptors used up (", "); not accepting new connections until one is freed"};
    case Outcome::RequestTimeout:
      return {"request timeout: ", ""};
    case Outcome::SendTimeout:
      return {"send timeout: the client took nothing for ", " while its reply waited; closed"};
    case Outcome::DroppedFields:
      return {"x-v2: form fields without a place in the post, dropped: ", ""};
    case Outcome::DroppedHeaders:
      return {"request fields with '_' in their names, not sent upstream: ", ""};
    case Outcome::BadOption:
      // The detail ends up between double quotes, so an empty option still shows as "".
      return {"unknown option \"", "\"; the usage follows"};
    case Outcome::OffscreenPlatform:
      return {
          "no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running without a "
          "window on Qt's offscreen platform; set QT_QPA_PLATFORM to choose another",
          ""};
    case Outcome::SettingsMissing:
      return {"no settings file: ",
              "; run pellixsetting to write it (until then every post is refused with 401)"};
    case Outcome::SettingsMistake:
      return {"settings file: ", ""};
    case Outcome::Resent:
      return {"resent on a fresh connection: ", ""};
    case Outcome::MaybeApplied:
      return {"the API server ended the connection after taking the request: ",
              "; not sent again, as it may have been acted on; answered 502"};
    case Outcome::Reloaded:
      return {"reload: settings read again from ", "; exchanges that start from now on use them"};
    case Outcome::ReloadRefused:
      return {"reload: the settings in use are kept: ", ""};
    case Outcome::ReloadPortKept:
      return {"reload: the new settings are in use, but ", ""};
    case Outcome::NotAllowed:
      return {"refused: client ",
              " is outside ALLOW (403); ALLOW in section SYSTEM names the addresses let in"};
    case Outcome::GuessHold:
      return {"guessing: ", ""};
    case Outcome::WrongProtocol:
      return {"TLS: ", ""};
    case Outcome::LoopbackLeftOut:
      return {"LISTEN: ",
              " is not an address of this machine now (is IPv6 turned off?); listening without it"};
  }
  // For an out-of-range value, such as one cast from an integer, the line is the bare detail.
  return {"", ""};
}

}  // namespace

std::string FormatOutcome(Outcome outcome, std::string_view detail) {
  const Wording wording = WordingOf(outcome);
  std::string line;
  // Reserving the exact total means the three appends allocate at most once.
  line.reserve(wording.before.size() + detail.size() + wording.after.size());
  line.append(wording.before).append(detail).append(wording.after);
  return line;
}

// The limit counts bytes, not characters. A 300-byte text with a newline at byte 10 gives 200
// bytes with '?' at byte 10, and shorter text is kept whole.
std::string Printable(std::string_view text) {
  std::string shown(text.substr(0, 200));
  for (char& c : shown) {
    // Each flagged byte is replaced in place, so the length never changes.
    if (IsAsciiControl(c)) c = '?';
  }
  return shown;
}

}  // namespace pellix::proxy
