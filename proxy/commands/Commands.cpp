/*
 * Runs the two one-shot commands, --authorize and --check, without listening. Each builds a
 * CommandRun, which reads the settings as the proxy's start does and then makes a ProxyEngine. Its
 * Call method turns the engine's callback into a blocking wait on a nested QEventLoop, bounded by
 * the context's deadline. RunAuthorize drives the out-of-band PIN flow through RequestToken twice
 * and writes both tokens to one section. RunCheck picks a URL that names the account and runs
 * CheckKeys for one account, or for section USER and then each account, calling UseKeys before
 * each account so the engine signs with that account's keys.
 */
#include "proxy/commands/Commands.h"

#include <QEventLoop>
#include <array>
#include <random>
#include <string_view>
#include <utility>

#include "common/AsciiText.h"
#include "common/IniFile.h"
#include "common/SettingsKeys.h"
#include "common/SettingsLint.h"
#include "oauth/PercentEncode.h"
#include "proxy/engine/EngineConfig.h"
#include "proxy/engine/ProxyEngine.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/routes/Routes.h"
#include "proxy/rules/ApiReplies.h"
#include "proxy/rules/Outcome.h"

namespace pellix::proxy {

namespace {

// Used only when the settings give no URL of their own; UrlOrDefault joins them to the API's
// origin.
constexpr std::string_view kRequestTokenPath = "/oauth/request_token";
constexpr std::string_view kAuthorizePath = "/oauth/authorize";
constexpr std::string_view kAccessTokenPath = "/oauth/access_token";

// The settings and an engine that never listens, for one command.
class CommandRun {
 public:
  // The context is kept by reference and the name as a view, so both must outlive the run.
  CommandRun(const CommandContext& context, std::string_view name)
      : context_(context), name_(name) {}

  // Reads the settings as the proxy's start does; false, having said why,
  // when they cannot be used.
  bool Start() {
    SettingsReading reading = ReadSettings({context_.settingsPath, context_.defaultApi});
    // Unlike a proxy start, a missing file is refused too: any state but Readable ends the
    // command, since the commands need the keys it holds.
    if (reading.file.state != SettingsFileState::Readable) {
      Fail("settings file " + reading.file.text + "; run pellixsetting to write it");
      return false;
    }
    // Mistakes are only warned about; the command goes on with what was read.
    for (const std::string& mistake : reading.mistakes) {
      Warn(FormatOutcome(Outcome::SettingsMistake, mistake));
    }
    if (!reading.error.empty()) {
      Fail(reading.error);
      return false;
    }
    settings_ = std::move(reading.settings);
    config_ = std::move(reading.config);
    // keys_ begins as section USER's keys; UseKeys replaces it, and Refusal blots out the secrets
    // of both.
    keys_ = settings_.keys;
    if (settings_.keys.ConsumerKey.empty() || settings_.keys.ConsumerSecret.empty()) {
      Fail("the settings hold no consumer key and secret; run pellixsetting to enter them");
      return false;
    }
    // The engine reads time from the same source that Call's deadline alarm uses.
    config_.time = context_.time;
    MakeEngine();
    return true;
  }

  const ProxySettings& Settings() const { return settings_; }

  // Signs from now on with keys, an account's, in an engine of their own.
  void UseKeys(const OAuthKeys& keys) {
    // Only the four key fields change; the rest of the configuration is kept, and a new engine is
    // built so the next call signs with these keys.
    keys_ = keys;
    config_.ConsumerKey = keys.ConsumerKey;
    config_.ConsumerSecret = keys.ConsumerSecret;
    config_.AccessToken = keys.AccessToken;
    config_.AccessTokenSecret = keys.AccessTokenSecret;
    MakeEngine();
  }

  // The call's result, or its deadline's failure; a reply after the
  // deadline finds nobody waiting.
  ApiResult Call(const ApiCall& call) {
    // Shared by the deadline alarm and the engine's callback. End keeps only the first result, so
    // whichever comes second is ignored.
    struct Waiting {
      std::optional<ApiResult> result;
      QEventLoop loop;
      void End(ApiResult ended) {
        if (result) return;
        result = std::move(ended);
        loop.quit();
      }
    };
    // A shared pointer, because the engine's callback may still run after Call has returned; a
    // late reply then lands in a Waiting that nobody reads.
    const auto waiting = std::make_shared<Waiting>();
    const std::unique_ptr<Alarm> deadline = context_.time->MakeAlarm([this, waiting] {
      // The deadline is shown in whole seconds by integer division: 60000 ms gives "60 s", and
      // 1500 ms gives "1 s".
      waiting->End({std::nullopt, "no complete reply within " +
                                      std::to_string(context_.callDeadline.count() / 1000) +
                                      " s, the deadline of one call"});
    });
    deadline->Start(context_.callDeadline);
    engine_->CallApi(call, [waiting](ApiResult done) { waiting->End(std::move(done)); });
    // If the engine answered inside CallApi, the result is already set, and the loop's quit has
    // already happened. Entering exec then would wait for a quit that never comes.
    if (!waiting->result) waiting->loop.exec();
    return std::move(*waiting->result);
  }

  // One line on stderr, named after the command.
  void Fail(const std::string& text) const { Warn(std::string(name_) + ": " + text); }
  void Warn(const std::string& line) const { context_.warn(line); }
  void Say(const std::string& line) const { context_.say(line); }

  // "HTTP 401 Unauthorized: <the API's words>", with the secrets blotted out.
  std::string Refusal(const ParsedReply& reply, std::string_view body) const {
    // Both the settings' secrets and those signing now are listed, plus the request token's secret
    // once KeepSecret has stored it.
    const std::array<std::string_view, 5> secrets = {
        settings_.keys.ConsumerSecret, settings_.keys.AccessTokenSecret, keys_.ConsumerSecret,
        keys_.AccessTokenSecret, secret_};
    // For example, status 401 with reason "Unauthorized" and the message "Invalid token" gives
    // "HTTP 401 Unauthorized: Invalid token" before blotting.
    std::string text = "HTTP " + std::to_string(reply.status);
    if (!reply.reason.empty()) text.append(" ").append(Printable(reply.reason));
    const std::string message = RefusalMessage(body);
    if (!message.empty()) text.append(": ").append(message);
    return BlotOut(text, secrets);
  }
  // A secret of this run beside the settings' own, never to be shown.
  void KeepSecret(std::string_view secret) { secret_ = secret; }

 private:
  void MakeEngine() {
    // Every run of the proxy starts its nonces alike; two commands within a
    // second must not send the same nonce and timestamp (RFC 5849 section 3.3).
    std::random_device random;
    EngineConfig config = config_;
    // Each engine gets a random start for its nonce counter, including each rebuild made by
    // UseKeys.
    config.nonceCounterStart = static_cast<std::int32_t>(random());
    // The old engine, and its outcome connection with it, is gone before the new one is built.
    engine_.reset();
    engine_ = std::make_unique<ProxyEngine>(std::move(config));
    // With trace on, the engine's outcome lines go to stderr through warn.
    if (settings_.system.trace) {
      QObject::connect(engine_.get(), &ProxyEngine::outcome,
                       [this](const QString& line) { Warn(line.toStdString()); });
    }
  }

  const CommandContext& context_;
  std::string_view name_;
  EngineConfig config_;
  OAuthKeys keys_;  // the keys signing now
  ProxySettings settings_;
  // The request token's secret during --authorize; empty until KeepSecret.
  std::string secret_;
  std::unique_ptr<ProxyEngine> engine_;
};

// Only 2xx counts as success; a redirect is reported as a refusal.
bool IsSuccess(const ParsedReply& reply) {
  return reply.status >= 200 && reply.status <= 299;
}

// A PIN goes into a header line: printable ASCII only.
bool IsPin(std::string_view pin) {
  if (pin.empty()) return false;
  for (char c : pin) {
    // This catches bytes above 0x7f whether char is signed or not. Signed, the byte 0xE9 is -23,
    // which is at most ' '. Unsigned, it is 233, which is at least 0x7f.
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

// What one of the flow's two requests is, for its messages.
struct TokenStep {
  std::string_view name;     // "request token"
  std::string_view refused;  // "the request token was refused"
  std::string_view advice;   // after a refusal: what to do
  std::string_view after;    // after any failure, e.g. that nothing was written
};

// One of the flow's token requests (RFC 5849 sections 2.1 and 2.3): the
// API's token reply, or nullopt having said why.
std::optional<TokenReply> RequestToken(CommandRun& run, const ApiCall& call,
                                       const TokenStep& step) {
  // Three ways to fail: no reply (transport failure or deadline), a status outside 2xx, or a body
  // with no token pair.
  const ApiResult result = run.Call(call);
  // step.after follows the transport and parse failures. A refusal gets step.advice instead.
  const std::string after(step.after);
  if (!result.reply) {
    run.Fail(std::string(step.name) + " from " + call.url.Text() + ": " + result.failure + after);
    return std::nullopt;
  }
  if (!IsSuccess(*result.reply)) {
    run.Fail(std::string(step.refused) + " (" + run.Refusal(*result.reply, result.reply->body) +
             "). " + std::string(step.advice));
    return std::nullopt;
  }
  std::optional<TokenReply> token = ParseTokenReply(result.reply->body);
  // A nullopt is returned from here too, after the message.
  if (!token) {
    run.Fail("the " + std::string(step.name) + " reply from " + call.url.Text() +
             " holds no oauth_token and oauth_token_secret" + after);
  }
  return token;
}

std::string Trimmed(std::string text) {
  // For example, "  1234\r\n" gives "1234", and an all-blank line gives "".
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The account of that name (any case), or nullptr.
const Account* FindAccount(const ProxySettings& settings, std::string_view name) {
  for (const Account& account : settings.accounts) {
    // The first match in settings order wins, and case is ignored, so "Work" finds [USER:work].
    if (EqualsIgnoringAsciiCase(account.name, name)) return &account;
  }
  return nullptr;
}

// "[USER], [USER:work] and [USER:club]"
std::string AccountList(const ProxySettings& settings) {
  // With no accounts the result is just "[USER]"; with one account, work, it is "[USER] and
  // [USER:work]".
  std::string text = "[" + std::string(kUserSection) + "]";
  for (std::size_t i = 0; i < settings.accounts.size(); ++i) {
    // The last account is joined by " and ", every earlier one by ", ".
    text += i + 1 == settings.accounts.size() ? " and " : ", ";
    text += AccountSection(settings.accounts[i].name);
  }
  return text;
}

}  // namespace

AbsoluteUrl UrlOrDefault(const std::optional<AbsoluteUrl>& url, const ApiOrigin& api,
                         std::string_view path) {
  // A URL from the settings is used whole, path and query included; the default has an empty
  // query.
  if (url) return *url;
  return AbsoluteUrl{api, std::string(path), ""};
}

std::string AuthorizationPage(const AbsoluteUrl& url, std::string_view requestToken) {
  AbsoluteUrl page = url;
  // An existing query keeps its parameters: "lang=en" becomes "lang=en&oauth_token=…", and an
  // empty one becomes "oauth_token=…".
  if (!page.query.empty()) page.query += "&";
  page.query += "oauth_token=" + PercentEncode(requestToken, false);
  return page.Text();
}

int RunAuthorize(const CommandContext& context) {
  CommandRun run(context, "--authorize");
  // Every failure before step 4 returns 1 with the settings file untouched.
  if (!run.Start()) return 1;
  const SystemSettings& system = run.Settings().system;
  // An account's tokens go to its own section, new or not; its own consumer
  // keys ask for them when it has them.
  std::string section(kUserSection);
  const Account* existing = nullptr;
  if (!context.account.empty()) {
    existing = FindAccount(run.Settings(), context.account);
    // An existing account keeps its name as the settings spell it; a new one takes the name as
    // typed. A new account asks with section USER's consumer keys.
    section = std::string(kAccountSectionPrefix) + (existing ? existing->name : context.account);
    if (existing) run.UseKeys(existing->keys);
  }

  // 1. Temporary credentials (RFC 5849 section 2.1), out of band.
  ApiCall temporary;
  temporary.method = "POST";
  temporary.url = UrlOrDefault(system.requestTokenUrl, system.api, kRequestTokenPath);
  // Signed without any access token, since none exists yet; "oob" asks for a PIN instead of a
  // redirect.
  temporary.withoutToken = true;
  temporary.callback = "oob";
  const std::optional<TokenReply> requestToken =
      RequestToken(run, temporary,
                   {"request token", "the request token was refused",
                    "Check Consumer_key and Consumer_secret, and that the app allows the PIN "
                    "(out-of-band) flow.",
                    "; is REQUEST_TOKEN_URL right?"});
  if (!requestToken) return 1;
  // From here on, the request token's secret is blotted out of any refusal the exchange reports.
  run.KeepSecret(requestToken->tokenSecret);
  if (!requestToken->callbackConfirmed) {
    run.Fail(
        "the request-token reply lacks oauth_callback_confirmed=true (RFC 5849 section "
        "2.1): the server does not speak OAuth 1.0a. Nothing was written.");
    return 1;
  }

  // 2. The user allows the app, and the API shows a PIN.
  const AbsoluteUrl authorize = UrlOrDefault(system.authorizeUrl, system.api, kAuthorizePath);
  run.Say("Open this page in a browser, sign in as the account the proxy should post as,");
  run.Say("and allow the app:");
  run.Say("  " + AuthorizationPage(authorize, requestToken->token));
  const std::optional<std::string> answer = context.ask("PIN: ");
  // End of input gives nullopt, which becomes "" and is reported as no PIN given.
  const std::string pin = Trimmed(answer.value_or(""));
  if (pin.empty()) {
    run.Fail("no PIN given. Nothing was written; run oauth_pellix --authorize again.");
    return 1;
  }
  if (!IsPin(pin)) {
    run.Fail("the PIN holds a blank or a character outside printable ASCII. Nothing was written.");
    return 1;
  }

  // 3. Token credentials (RFC 5849 section 2.3).
  ApiCall exchange;
  exchange.method = "POST";
  exchange.url = UrlOrDefault(system.accessTokenUrl, system.api, kAccessTokenPath);
  // Signed with the request token and its secret, not with the settings' access token.
  exchange.ownToken = true;
  exchange.token = requestToken->token;
  exchange.tokenSecret = requestToken->tokenSecret;
  exchange.verifier = pin;
  const std::optional<TokenReply> accessToken =
      RequestToken(run, exchange,
                   {"access token", "the PIN was refused",
                    "Nothing was written; a PIN is good for one try: run oauth_pellix "
                    "--authorize again.",
                    ". Nothing was written."});
  if (!accessToken) return 1;
  // Both values are checked before either is written, so a bad second value cannot leave the first
  // one stored alone.
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::string_view>{"Access_Token", accessToken->token},
        {"Access_Token_Secret", accessToken->tokenSecret}}) {
    if (const Status valid = CheckOAuthValue(key, value); !valid) {
      run.Fail("the API's " + std::string(key) + " cannot be stored: " + valid.error() +
               ". Nothing was written.");
      return 1;
    }
  }

  // 4. Both tokens in one replacement of the file; every other key stays.
  const std::pair<std::string_view, std::string_view> tokens[] = {
      {"Access_Token", accessToken->token}, {"Access_Token_Secret", accessToken->tokenSecret}};
  try {
    // Any exception from reading or writing the file is reported, and the command returns 1.
    IniFile(context.settingsPath).WriteStrings(section, tokens);
  } catch (const std::exception& error) {
    run.Fail(std::string("the tokens cannot be written: ") + error.what());
    return 1;
  }
  std::string who;
  // For example, screen name alice and user id 42 give " @alice (user id 42)"; the id alone gives
  // " user id 42".
  if (!accessToken->screenName.empty()) who = " @" + ShownText(accessToken->screenName);
  if (!accessToken->userId.empty()) {
    const std::string id = "user id " + ShownText(accessToken->userId);
    who += who.empty() ? " " + id : " (" + id + ")";
  }
  const std::string where = context.account.empty()
                                ? context.settingsPath
                                : "[" + section + "] of " + context.settingsPath;
  run.Say("Authorized" + who + ": Access_Token and Access_Token_Secret written to " + where + ".");
  // A section made here holds only the tokens, so a client cannot use it yet.
  if (!context.account.empty() && !existing) {
    run.Say("[" + section +
            "] needs an ID_Pass, the MD5 digest of base64(account:password), before a client "
            "can post as it.");
  }
  run.Say(
      "Next: oauth_pellix --check; a running proxy takes the new token on SIGHUP "
      "(systemctl --user reload oauth-pellix).");
  return 0;
}

namespace {

// One account's check: true when the API named it. Without an account,
// section USER's keys; else the account's, and its lines begin with
// "[USER:<name>]".
bool CheckKeys(CommandRun& run, const ApiCall& check, const Account* account) {
  // These keys are only tested for an access token. The engine signs with whatever keys Start or
  // the last UseKeys set, so the caller must switch keys before checking an account.
  const OAuthKeys& keys = account ? account->keys : run.Settings().keys;
  const std::string label = account ? AccountSection(account->name) : "";
  const std::string prefix = label.empty() ? "" : label + " ";
  const SystemSettings& system = run.Settings().system;
  // No call is made without an access token; the advice names the account when there is one.
  if (keys.AccessToken.empty() || keys.AccessTokenSecret.empty()) {
    run.Fail(prefix + (label.empty() ? "the settings hold" : "holds") +
             " no access token; run pellixsetting to enter one, or "
             "oauth_pellix --authorize" +
             (account ? " --account " + account->name : "") + " to get one");
    return false;
  }
  const ApiResult result = run.Call(check);
  if (!result.reply) {
    run.Fail(prefix + check.url.Text() + ": " + result.failure);
    return false;
  }
  const std::string api = "(API " + system.api.Text() + ")";
  const std::string ok = label.empty() ? "OK: " : "OK " + label + ": ";
  if (IsSuccess(*result.reply)) {
    // When the body yields no account name, the line gives the status instead, still counting as
    // OK.
    if (const std::optional<std::string> name = AccountName(result.reply->body)) {
      run.Say(ok + "signed in as @" + ShownText(*name) + " " + api);
    } else {
      run.Say(ok + check.url.Text() + " answered HTTP " + std::to_string(result.reply->status) +
              " " + api);
    }
    return true;
  }
  run.Fail(prefix + "refused: " + run.Refusal(*result.reply, result.reply->body));
  // A hint is added only for 401; other refusals get the refusal line alone.
  if (result.reply->status == 401) {
    run.Warn(
        "The usual causes of a 401: a wrong key or secret (Consumer_key, Consumer_secret, "
        "Access_Token, Access_Token_Secret), this machine's clock far off (OAuth "
        "timestamps must be near the server's), or an app without the permission the "
        "request needs.");
  }
  return false;
}

}  // namespace

int RunCheck(const CommandContext& context) {
  CommandRun run(context, "--check");
  if (!run.Start()) return 1;
  const ProxySettings& settings = run.Settings();
  const SystemSettings& system = settings.system;

  ApiCall check;
  // The URL comes from CHECK_URL first, then the route's own check path; with neither, the command
  // fails before any call.
  if (system.checkUrl) {
    check.url = *system.checkUrl;
  } else if (const Route* route = FindRoute(system.route);
             route != nullptr && !route->CheckPath().empty()) {
    check.url = UrlOrDefault(std::nullopt, system.api, route->CheckPath());
  } else {
    run.Fail("ROUTE " + system.route +
             " has no request of its own that names the account; set CHECK_URL in [SYSTEM] "
             "to the API's URL for it");
    return 1;
  }
  if (!context.account.empty()) {
    const Account* account = FindAccount(settings, context.account);
    // An unknown name fails at once and lists every account the settings hold.
    if (account == nullptr) {
      run.Fail("there is no account [" + std::string(kAccountSectionPrefix) + context.account +
               "]; the accounts are " + AccountList(settings));
      return 1;
    }
    run.UseKeys(account->keys);
    return CheckKeys(run, check, account) ? 0 : 1;
  }
  // The first check signs with section USER's keys, which the engine has held since Start.
  bool all = CheckKeys(run, check, nullptr);
  for (const Account& account : settings.accounts) {
    run.UseKeys(account.keys);
    // CheckKeys comes before "&& all", so every account is still checked after an earlier one
    // fails.
    all = CheckKeys(run, check, &account) && all;
  }
  return all ? 0 : 1;
}

}  // namespace pellix::proxy
