#include "settingtool/TextMode.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/AsciiText.h"
#include "common/IniFile.h"
#include "common/ListenAddresses.h"
#include "common/PidFile.h"
#include "common/SettingsKeys.h"
#include "settingtool/Accounts.h"
#include "settingtool/ConnectionSettings.h"
#include "settingtool/KeyLines.h"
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

std::optional<std::string> ReadLine(std::FILE* in) {
  std::string line;
  for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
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

class Questions {
 public:
  // On a terminal the questions are asked as they come; otherwise lines are
  // the whole input, read beforehand.
  Questions(std::FILE* in, std::FILE* out, std::vector<std::string> lines)
      : in_(in), out_(out), terminal_(::isatty(fileno(in))), lines_(std::move(lines)) {}

  // One answer; nullopt at the end of input (and for every question after it).
  std::optional<std::string> Ask(std::string_view prompt, bool secret) {
    if (ended_) return std::nullopt;
    if (!terminal_) {
      if (next_ == lines_.size()) {
        ended_ = true;
        return std::nullopt;
      }
      return lines_[next_++];
    }
    // Echo goes off before the prompt shows: whatever is typed after it stays unseen.
    const bool mute = secret && MuteEcho();
    std::fwrite(prompt.data(), 1, prompt.size(), out_);
    std::fflush(out_);
    std::optional<std::string> line = ReadLine(in_);
    if (mute) {
      RestoreEcho();
      std::fputc('\n', out_);  // the Enter the terminal did not echo
    }
    if (!line) ended_ = true;
    return line;
  }

  bool Terminal() const { return terminal_; }
  // Lines of a pipe no question took.
  std::size_t LinesLeft() const { return lines_.size() - next_; }

 private:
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
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

void Print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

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

// The listening choices offered: the two, and the file's own value when it
// holds one.
std::vector<Connection> ListenOffers(const Connection& before) {
  std::vector<Connection> offers;
  for (ListenChoice choice : kListenChoices) {
    Connection offer;
    offer.listen = choice;
    offers.push_back(offer);
  }
  if (before.listen == ListenChoice::AsFile) offers.push_back(before);
  return offers;
}

// "Who may connect (1 this computer only, 2 the local network):"
std::string ListenQuestion(const std::vector<Connection>& offers) {
  std::string text(kListenLabel.substr(0, kListenLabel.rfind(':')));
  text += " (";
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(i + 1) + " " + ListenChoiceName(offers[i].listen, offers[i].listenValue);
  }
  return text + "):";
}

// A number of the list, or a choice's name.
std::optional<Connection> ListenAnswer(std::string_view answer,
                                       const std::vector<Connection>& offers) {
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (answer == std::to_string(i + 1) ||
        EqualsIgnoringAsciiCase(answer,
                                ListenChoiceName(offers[i].listen, offers[i].listenValue))) {
      return offers[i];
    }
  }
  return std::nullopt;
}

template <typename T>
Status StatusOf(const Result<T>& result) {
  if (result) return {};
  return Error{result.error()};
}

// Whether this process may listen below port 1024 without a capability.
bool Privileged() {
  return ::geteuid() == 0;
}

using Answers = TextAnswers;

// A refused answer on a pipe; the run ends there and writes nothing.
struct Refused {
  std::string message;
};

// Asks until check accepts the answer: on a terminal a refused answer is
// asked again, from a pipe it ends the run. nullopt at the end of input.
using Check = std::function<Status(const std::string&)>;
Result<std::optional<std::string>> AskChecked(Questions& questions, std::FILE* err,
                                              const std::string& prompt, bool secret,
                                              const Check& check) {
  for (;;) {
    std::optional<std::string> answer = questions.Ask(prompt, secret);
    if (!answer) return std::optional<std::string>();
    const Status valid = check(*answer);
    if (valid) return answer;
    if (!questions.Terminal()) {
      // Piped answers may have slid into the wrong question: the one refused
      // here may be a password, so it is not repeated.
      std::string words = valid.error();
      const std::string quoted = "\"" + *answer + "\"";
      for (std::size_t at; !answer->empty() && (at = words.find(quoted)) != std::string::npos;) {
        words.replace(at, quoted.size(), "(answer not shown)");
      }
      return Error{words};
    }
    Print(err, "  " + valid.error() + ": try again.\n");
  }
}

// The six questions of the upper panels. On a terminal the password is asked
// twice, and an empty pair where nothing is stored is asked again.
Status AskUserValues(Questions& questions, std::FILE* out, std::FILE* err, Answers& answers) {
  for (const OAuthField& field : kOAuthFields) {
    std::string& value = answers.values.*field.value;
    Result<std::optional<std::string>> answer =
        AskChecked(questions, err, Prompt(field.label, value, field.secret), field.secret,
                   [&field](const std::string& text) { return OAuthValueCheck(field, text); });
    if (!answer) return Error{answer.error()};
    if (*answer && !(*answer)->empty()) value = std::move(**answer);
  }
  if (questions.Terminal() && answers.digestStored) {
    Print(out, "Leave the account and password empty to keep the stored ones.\n");
  }
  for (;;) {
    answers.values.account = questions.Ask(Prompt(kAccountLabel, "", false), false).value_or("");
    std::optional<std::string> password;
    for (;;) {
      password = questions.Ask(Prompt(kPasswordLabel, "", true), true);
      if (!questions.Terminal() || !password || password->empty()) break;
      // Typed unseen: a typo would lock the client out.
      const std::optional<std::string> again = questions.Ask("Pass Word again: ", true);
      if (!again) return Error{"the password was not typed again"};
      if (*again == *password) break;
      Print(err, "  The two passwords differ: type the password again.\n");
    }
    answers.values.password = password.value_or("");
    if (!answers.digestStored && answers.values.account.empty() &&
        answers.values.password.empty()) {
      if (!questions.Terminal() || !password) return Error{std::string(kEmptyCredentialFix)};
      Print(err, "  " + std::string(kEmptyCredentialFix) + ".\n");
      continue;
    }
    return {};
  }
}

// The connection panel's questions, each answer checked by the proxy's parsers.
Status AskConnection(Questions& questions, std::FILE* out, std::FILE* err, Answers& answers) {
  const Connection& before = answers.before;
  Connection& after = answers.after;
  // A check of the panel with one field changed.
  const auto trying = [&](std::string Connection::*field) {
    return [&after, &before, field](const std::string& text) {
      if (text.empty()) return Status{};
      Connection trial = after;
      trial.*field =
          text == "-" && (field == &Connection::caFile || field == &Connection::httpProxy)
              ? std::string()
              : text;
      return StatusOf(ConnectionChanges(before, trial));
    };
  };

  // As a normal user port 80 cannot be listened on: offer one that can.
  const bool offer8080 = questions.Terminal() && !answers.portStored && !Privileged();
  Result<std::optional<std::string>> port =
      AskChecked(questions, err, Prompt(kPortLabel, offer8080 ? "8080" : before.port, false), false,
                 trying(&Connection::port));
  if (!port) return Error{port.error()};
  if (*port) {
    if (!(*port)->empty()) {
      after.port = std::move(**port);
    } else if (offer8080) {
      after.port = "8080";
    }
  }
  if (questions.Terminal() && PrivilegedPort(after.port)) {
    Print(out, "  Port " + after.port + ": " + std::string(kPrivilegedPortNote) +
                   (Privileged() ? "" : "; " + std::string(kPortFix)) + "\n");
  }

  Result<std::optional<std::string>> api = AskChecked(
      questions, err, Prompt(ApiQuestion(), ApiChoiceName(before.api), false), false,
      [](const std::string& text) {
        if (text.empty() || ApiAnswer(text)) return Status{};
        return Status{Error{FieldName(kApiLabel) + " \"" + text + "\": answer 1, 2 or 3"}};
      });
  if (!api) return Error{api.error()};
  if (*api && !(*api)->empty()) {
    const ApiChoice choice = *ApiAnswer(**api);
    if (choice == ApiChoice::Other && before.api != ApiChoice::Other) {
      // "Other" starts from what the preset stood for, as in the window.
      after = WithPresetFields(after);
    }
    after.api = choice;
  }

  struct Field {
    std::string label;
    std::string Connection::*value;
    bool removable;
  };
  std::vector<Field> fields;
  if (after.api == ApiChoice::Other) {
    fields.push_back({std::string(kApiUrlLabel), &Connection::apiUrl, false});
    fields.push_back({ChoiceLabel(kRouteLabel, kRouteNames), &Connection::route, false});
    fields.push_back(
        {ChoiceLabel(kSignatureLabel, kSignatureMethodNames), &Connection::signatureMethod, false});
  }
  fields.push_back({std::string(kCaFileLabel), &Connection::caFile, true});
  fields.push_back({std::string(kHttpProxyLabel), &Connection::httpProxy, true});
  for (const Field& field : fields) {
    std::string& value = after.*field.value;
    std::string prompt;
    if (field.removable) {
      // An empty answer keeps the value; "-" removes it.
      prompt = std::string(TrimAsciiWhitespace(field.label)) +
               (value.empty() ? " [none] " : " [" + value + "; - for none] ");
    } else {
      prompt = Prompt(field.label, value, false);
    }
    Result<std::optional<std::string>> answer =
        AskChecked(questions, err, prompt, false, trying(field.value));
    if (!answer) return Error{answer.error()};
    if (!*answer || (*answer)->empty()) continue;
    value = field.removable && **answer == "-" ? std::string() : std::move(**answer);
  }

  // Who may connect: asked on a terminal only. Old scripts pipe one line per
  // question, and a new question would shift their answers.
  if (!questions.Terminal()) return {};
  const std::vector<Connection> offers = ListenOffers(before);
  std::string answersHint = "1";
  for (std::size_t i = 2; i <= offers.size(); ++i) {
    answersHint += (i == offers.size() ? " or " : ", ") + std::to_string(i);
  }
  Result<std::optional<std::string>> listen = AskChecked(
      questions, err,
      Prompt(ListenQuestion(offers), ListenChoiceName(after.listen, after.listenValue), false),
      false, [&offers, &answersHint](const std::string& text) {
        if (text.empty() || ListenAnswer(text, offers)) return Status{};
        return Status{Error{FieldName(kListenLabel) + " \"" + text + "\": answer " + answersHint}};
      });
  if (!listen) return Error{listen.error()};
  if (*listen && !(*listen)->empty()) {
    const Connection chosen = *ListenAnswer(**listen, offers);
    after.listen = chosen.listen;
    after.listenValue = chosen.listenValue;
  }
  return {};
}

// ---- What was written ----------------------------------------------------------

// Each key as given: its value when not secret, else whether it was set,
// kept as stored, or left empty. The old one-answer-a-line input has no
// names, and this shows where each answer went.
std::string Summary(const Answers& answers, const Written& written) {
  std::string text;
  for (const OAuthField& field : kOAuthFields) {
    const std::string& value = answers.values.*field.value;
    text += "  " + std::string(field.key);
    if (!field.secret) {
      text += "=" + value + "\n";
    } else if (value.empty()) {
      text += ": not set\n";
    } else {
      text += value == answers.stored.*field.value ? ": kept\n" : ": set\n";
    }
  }
  if (written.credentialKept) {
    text += written.digestStored ? "  Password: kept\n" : "  Password: not set\n";
  } else {
    text += "  Account=" + answers.values.account + "\n  Password: set\n";
  }
  for (const SystemChange& change : written.system) {
    text += "  " + std::string(change.key) +
            (change.value ? "=" + *change.value : std::string(": removed (its default holds)")) +
            "\n";
  }
  return text;
}

}  // namespace

int RunTextMode(const std::string& settingsPath, std::FILE* in, std::FILE* out, std::FILE* err,
                std::string_view account) {
  const std::string userSection = AccountSection(account);
  const bool terminal = ::isatty(fileno(in));
  std::vector<std::string> lines;
  if (!terminal) {
    for (std::optional<std::string> line = ReadLine(in); line; line = ReadLine(in)) {
      lines.push_back(std::move(*line));
    }
  }
  // Named lines cannot land in the wrong field: one of them makes the whole
  // input KEY=VALUE lines.
  const bool named = NamedLines(lines);
  Questions questions(in, out, named ? std::vector<std::string>() : std::move(lines));
  if (terminal) {
    Print(out, "Settings file: " + settingsPath + "\nEditing [" + userSection +
                   "]\nAn empty answer keeps the value shown in brackets.\n");
  }
  // What tells the user goes with the questions; from a pipe, standard
  // output holds the token alone.
  std::FILE* notes = terminal ? out : err;

  // The OAuth values as the file holds them, as the window's start shows them.
  const IniFile settings(settingsPath);
  Answers answers;
  for (const OAuthField& field : kOAuthFields) {
    answers.stored.*field.value = settings.ReadString(userSection, field.key, "");
  }
  answers.values = answers.stored;
  answers.digestStored = !settings.ReadString(userSection, "ID_Pass", "").empty();
  answers.before = ReadConnection(settings);
  answers.after = answers.before;
  // A new file listens on this computer only, whichever form the input takes.
  if (NewSettingsFile(settingsPath)) answers.after = ForNewFile(answers.after);
  answers.portStored = !settings.ReadString(kSystemSection, kPortKey, "").empty();

  Status asked =
      named ? ReadNamedLines(lines, answers) : AskUserValues(questions, out, err, answers);
  if (asked && !named) asked = AskConnection(questions, out, err, answers);
  if (asked && !named && questions.LinesLeft() > 0) {
    asked = Error{std::to_string(questions.LinesLeft()) +
                  " more line(s) than questions: an answer may have landed in the wrong field "
                  "(KEY=VALUE lines avoid that)"};
  }
  if (!asked) {
    Print(err, "pellixsetting: " + asked.error() + ". Nothing was written.\n");
    return 1;
  }

  try {
    const Result<Written> written =
        WriteSettings(settingsPath, answers.values, answers.before, answers.after, account);
    if (!written) {
      Print(err, "pellixsetting: " + written.error() + ". Nothing was written.\n");
      return 1;
    }
    Print(out, std::string(kTokenLabel) + written->TokenText() + "\n");
    if (!terminal && !named) Print(notes, "pellixsetting wrote:\n" + Summary(answers, *written));
    if (!terminal && !Privileged() && PrivilegedPort(answers.after.port)) {
      Print(notes, "pellixsetting: Port " + answers.after.port + " " +
                       std::string(kPrivilegedPortNote) + ": " + std::string(kPortFix) + "\n");
    }
    Print(notes, ApplySavedSettings(settingsPath) + "\n");
  } catch (const std::exception& error) {
    Print(err, std::string("pellixsetting: ") + error.what() + ".\n");
    return 1;
  }
  return 0;
}

}  // namespace pellix::setting
