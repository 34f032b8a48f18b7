/*
 * Spots signs that the API server speaks another scheme than API_URL names, and returns the hint
 * text to append, or empty.
 */
#include "proxy/rules/SchemeHint.h"

namespace pellix::proxy {

namespace {

constexpr char kAlertRecord = 0x15;
constexpr char kHandshakeRecord = 0x16;
constexpr char kTlsMajorVersion = 0x03;
constexpr std::uint16_t kHttpsPort = 443;

}  // namespace

bool IsTlsRecordStart(std::string_view bytes) {
  // Two bytes are needed, so a one-byte reply never counts as a TLS record.
  return bytes.size() >= 2 && (bytes[0] == kAlertRecord || bytes[0] == kHandshakeRecord) &&
         bytes[1] == kTlsMajorVersion;
}

std::string HttpsHint(std::string_view replyStart, bool closedWithoutReply, std::uint16_t port) {
  // A close with zero bytes counts only on port 443; on any other port silence alone gives no
  // hint.
  const bool silentHttpsPort = closedWithoutReply && replyStart.empty() && port == kHttpsPort;
  if (!IsTlsRecordStart(replyStart) && !silentHttpsPort) return {};
  return "; the server may speak TLS: use https:// in API_URL";
}

std::string HttpHint(std::string_view handshakeError) {
  if (handshakeError.find("wrong version number") == std::string_view::npos) return {};
  return "; the server may speak plain HTTP: use http:// in API_URL";
}

}  // namespace pellix::proxy
