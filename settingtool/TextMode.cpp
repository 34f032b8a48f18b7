#include "settingtool/TextMode.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <exception>
#include <optional>
#include <string_view>

#include "common/AsciiText.h"
#include "common/IniFile.h"
#include "settingtool/ConnectionSettings.h"
#include "settingtool/SettingsWrite.h"

namespace pellix::setting {

namespace {

// The terminal's mode before echo was turned off, for the signal handler to
// put back: a Ctrl-C at the password prompt must not leave the shell mute.
struct termios savedMode;
volatile std::sig_atomic_t savedFd = -1;

extern "C" void RestoreEchoAndDie(int signal) {
  if (savedFd >= 0) ::tcsetattr(savedFd, TCSAFLUSH, &savedMode);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

class Questions {
 public:
  Questions(std::FILE* in, std::FILE* out) : in_(in), out_(out), terminal_(::isatty(fileno(in))) {}

  // One answer; nullopt at the end of input (and for every question after it).
  std::optional<std::string> Ask(std::string_view prompt, bool secret) {
    if (ended_) return std::nullopt;
    // Echo goes off before the prompt shows: whatever is typed after it stays unseen.
    const bool mute = terminal_ && secret && MuteEcho();
    if (terminal_) {
      std::fwrite(prompt.data(), 1, prompt.size(), out_);
      std::fflush(out_);
    }
    std::optional<std::string> line = ReadLine();
    if (mute) {
      RestoreEcho();
      std::fputc('\n', out_);  // the Enter the terminal did not echo
    }
    if (!line) ended_ = true;
    return line;
  }

  bool Terminal() const { return terminal_; }

 private:
  std::optional<std::string> ReadLine() {
    std::string line;
    for (int c = std::fgetc(in_); c != EOF; c = std::fgetc(in_)) {
      if (c == '\n') {
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      line.push_back(static_cast<char>(c));
    }
    // A last line without its line end still counts.
    if (line.empty()) return std::nullopt;
    return line;
  }

  bool MuteEcho() {
    const int fd = fileno(in_);
    if (::tcgetattr(fd, &savedMode) != 0) return false;
    savedFd = fd;
    std::signal(SIGINT, RestoreEchoAndDie);
    std::signal(SIGTERM, RestoreEchoAndDie);
    std::signal(SIGHUP, RestoreEchoAndDie);
    struct termios mute = savedMode;
    mute.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH drops what was typed ahead with echo on, as getpass does.
    if (::tcsetattr(fd, TCSAFLUSH, &mute) != 0) {
      savedFd = -1;
      return false;
    }
    return true;
  }

  void RestoreEcho() {
    // TCSANOW keeps what was typed ahead for the next question.
    ::tcsetattr(savedFd, TCSANOW, &savedMode);
    savedFd = -1;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
  }

  std::FILE* in_;
  std::FILE* out_;
  bool terminal_;
  bool ended_ = false;
};

// "Consumer key: [ck] ": the label as the window shows it, and the default
// an empty answer keeps. A secret's default is never shown.
std::string Prompt(std::string_view label, std::string_view current, bool secret) {
  std::string prompt(TrimAsciiWhitespace(label));
  if (!current.empty()) {
    prompt += secret ? " [stored; Enter keeps it]" : " [" + std::string(current) + "]";
  }
  prompt += ' ';
  return prompt;
}

// "Route (legacy, x-v2, passthrough):"
template <std::size_t N>
std::string ChoiceLabel(std::string_view label, const std::array<std::string_view, N>& names) {
  std::string text(label.substr(0, label.rfind(':')));
  text += " (";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text + "):";
}

// "API (1 X API v2, 2 Original (http://…), 3 Other):"
std::string ApiQuestion() {
  std::string text(kApiLabel.substr(0, kApiLabel.rfind(':')));
  text += " (";
  for (std::size_t i = 0; i < kApiChoices.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(i + 1) + " " + ApiChoiceName(kApiChoices[i]);
  }
  return text + "):";
}

// A number of the list, or a choice's name, or the first word of it.
std::optional<ApiChoice> ApiAnswer(std::string_view answer) {
  for (std::size_t i = 0; i < kApiChoices.size(); ++i) {
    const std::string name = ApiChoiceName(kApiChoices[i]);
    if (answer == std::to_string(i + 1) || EqualsIgnoringAsciiCase(answer, name) ||
        EqualsIgnoringAsciiCase(answer, std::string_view(name).substr(0, name.find(' ')))) {
      return kApiChoices[i];
    }
  }
  return std::nullopt;
}

void AskKeeping(Questions& questions, std::string_view label, std::string& value) {
  std::optional<std::string> answer = questions.Ask(Prompt(label, value, false), false);
  if (answer && !answer->empty()) value = std::move(*answer);
}

// An empty answer keeps the value; "-" removes it.
void AskRemovable(Questions& questions, std::string_view label, std::string& value) {
  std::string prompt(TrimAsciiWhitespace(label));
  prompt += value.empty() ? " [none] " : " [" + value + "; - for none] ";
  std::optional<std::string> answer = questions.Ask(prompt, false);
  if (!answer || answer->empty()) return;
  value = *answer == "-" ? std::string() : std::move(*answer);
}

void Print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int RunTextMode(const std::string& settingsPath, std::FILE* in, std::FILE* out, std::FILE* err) {
  Questions questions(in, out);
  if (questions.Terminal()) {
    Print(out, "Settings file: " + settingsPath +
                   "\nAn empty answer keeps the value shown in brackets.\n");
  }

  // The OAuth values as the file holds them, as the window's start shows them.
  const IniFile settings(settingsPath);
  UserValues values;
  for (const OAuthField& field : kOAuthFields) {
    std::string& value = values.*field.value;
    value = settings.ReadString("USER", field.key, "");
    std::optional<std::string> answer =
        questions.Ask(Prompt(field.label, value, field.secret), field.secret);
    if (answer && !answer->empty()) value = std::move(*answer);
  }
  if (questions.Terminal()) {
    Print(out, "Leave the account and password empty to keep the stored ones.\n");
  }
  values.account = questions.Ask(Prompt(kAccountLabel, "", false), false).value_or("");
  values.password = questions.Ask(Prompt(kPasswordLabel, "", true), true).value_or("");

  // The connection panel's questions, the file's values as defaults.
  const Connection before = ReadConnection(settings);
  Connection after = before;
  if (std::optional<std::string> port =
          questions.Ask(Prompt(kPortLabel, before.port, false), false);
      port && !port->empty()) {
    after.port = std::move(*port);
  }
  if (questions.Terminal() && PrivilegedPort(after.port)) {
    Print(out, "  Port " + after.port + ": " + std::string(kPrivilegedPortNote) + "\n");
  }
  const std::optional<std::string> api =
      questions.Ask(Prompt(ApiQuestion(), ApiChoiceName(before.api), false), false);
  if (api && !api->empty()) {
    const std::optional<ApiChoice> choice = ApiAnswer(*api);
    if (!choice) {
      Print(err, "pellixsetting: " + FieldName(kApiLabel) + " \"" + *api +
                     "\": answer 1, 2 or 3. Nothing was written.\n");
      return 1;
    }
    if (*choice == ApiChoice::Other && before.api != ApiChoice::Other) {
      // "Other" starts from what the preset stood for, as in the window.
      after = WithPresetFields(after);
    }
    after.api = *choice;
  }
  if (after.api == ApiChoice::Other) {
    AskKeeping(questions, kApiUrlLabel, after.apiUrl);
    AskKeeping(questions, ChoiceLabel(kRouteLabel, kRouteNames), after.route);
    AskKeeping(questions, ChoiceLabel(kSignatureLabel, kSignatureMethodNames),
               after.signatureMethod);
  }
  AskRemovable(questions, kCaFileLabel, after.caFile);
  AskRemovable(questions, kHttpProxyLabel, after.httpProxy);

  try {
    const Result<Written> written = WriteSettings(settingsPath, values, before, after);
    if (!written) {
      Print(err, "pellixsetting: " + written.error() + ". Nothing was written.\n");
      return 1;
    }
    Print(out, std::string(kTokenLabel) + written->TokenText() + "\n");
  } catch (const std::exception& error) {
    Print(err, std::string("pellixsetting: ") + error.what() + ".\n");
    return 1;
  }
  return 0;
}

}  // namespace pellix::setting
