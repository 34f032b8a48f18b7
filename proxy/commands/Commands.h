#pragma once
// The commands that run once and exit, without a window and without
// listening: --authorize gets an access token by the out-of-band PIN flow
// (RFC 5849 section 2), --check asks the API whose keys these are. Both
// speak through the engine, as the proxy does.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/SystemSettings.h"
#include "proxy/engine/TimeSource.h"

namespace pellix::proxy {

struct CommandContext {
  std::string settingsPath;
  ApiOrigin defaultApi;  // where API_URL is absent
  // The account of section "[USER:<account>]"; empty: section USER (and, for
  // --check, every account besides).
  std::string account;
  // What the user reads: results on stdout, failures and the log's lines on stderr.
  std::function<void(const std::string& line)> say;
  std::function<void(const std::string& line)> warn;
  // Shows prompt and reads one line; nullopt at the end of input.
  std::function<std::optional<std::string>(const std::string& prompt)> ask;
  // The longest one call to the API may take, from its start to the reply's
  // last byte, however the server drips it; and where the time is read.
  std::chrono::milliseconds callDeadline{std::chrono::seconds(60)};
  TimeSource* time = &RealTime();
};

// Exit status: 0 when the tokens were written, 1 otherwise. With an account,
// they go to its section, made when new, and no other section is touched.
int RunAuthorize(const CommandContext& context);
// Exit status: 0 when the API named the account, 1 otherwise. Without an
// account and with accounts in the settings, section USER and each account
// are checked in turn, one line each; 1 when any fails.
int RunCheck(const CommandContext& context);

// The URLs of the flow and the check: the key's, else the API's own path.
AbsoluteUrl UrlOrDefault(const std::optional<AbsoluteUrl>& url, const ApiOrigin& api,
                         std::string_view path);
// The page the user opens: url with oauth_token added to its query.
std::string AuthorizationPage(const AbsoluteUrl& url, std::string_view requestToken);

}  // namespace pellix::proxy
