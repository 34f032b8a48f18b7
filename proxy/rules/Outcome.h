#pragma once
// What happened to the program, a connection or an exchange, as one line for
// the log on stderr. Every line comes from this enum and its one formatter.

#include <string>
#include <string_view>

namespace pellix::proxy {

enum class Outcome {
  Accepted,            // the credential matches; the request is forwarded
  Refused,             // answered locally
  AnsweredHere,        // a reply the route made itself went to the client
  Forwarded,           // the request went upstream
  Trace,               // the signature base string (TRACE=1)
  UpstreamStatus,      // the API server's status line
  Relayed,             // the reply went to the client whole; the exchange is done
  Translated,          // a v2 reply went to the client in the form it asked for
  ConnectionError,     // no connection to the API: 501
  GatewayTimeout,      // the API went silent: 504
  CutShort,            // the reply broke off after some of it was relayed
  BadGateway,          // the API's reply could not be read: 502
  Unreadable,          // the reply became unreadable after some of it was relayed
  ClientLeft,          // the reply had nobody to go to
  SendLogUnavailable,  // the send log could not be opened
  ConnectionLimit,     // too many local connections
  DescriptorShortage,  // no descriptor left to accept with
  RequestTimeout,      // a client went silent mid-request
  SendTimeout,         // a client took nothing of its reply for too long: closed
  DroppedFields,       // form fields the route has no place for upstream
  DroppedHeaders,      // request fields whose names hold '_', not sent upstream
  BadOption,           // a command-line argument not understood; the usage follows
  OffscreenPlatform,   // no display: the program picked Qt's offscreen platform
  SettingsMissing,     // no settings file (or no folder for it): defaults in use
  SettingsMistake,     // a line of the settings file the reader passes over
  Resent,              // a kept-alive connection closed before replying; sent once more
  MaybeApplied,        // a kept-alive connection ended after taking a post: 502, not resent
  Reloaded,            // SIGHUP: the settings read again are in use
  ReloadRefused,       // SIGHUP: the settings read again cannot be used; the old ones stay
  ReloadPortKept,      // SIGHUP: the new settings are in use, but not their port
  NotAllowed,          // a client outside ALLOW: 403
  GuessHold,           // wrong credentials from one client: it is held back
  WrongProtocol,       // TLS on the plain port, plain HTTP on the TLS port, a failed handshake
  LoopbackLeftOut,     // a loopback address of LISTEN the machine lacks (IPv6 off): not listened on
};

// Text for the log: at most 200 bytes, control bytes shown as '?', as they
// would break the one-line-per-outcome log.
std::string Printable(std::string_view text);

// The log line: a fixed text for the outcome with the detail in its place.
std::string FormatOutcome(Outcome outcome, std::string_view detail = {});

}  // namespace pellix::proxy
