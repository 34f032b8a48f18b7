// The settings window's connection panel: filled from [SYSTEM], written only
// where the user changed it, and checked by the proxy's own parsers first.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "settingtool/Setteingunit1.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestPki.h"

namespace pellix::setting {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

// Looks up a child widget by its object name. A missing widget records a non-fatal failure that
// carries the name, so a renamed widget is identified, but the null pointer is still returned to
// the caller.
template <typename T = QWidget>
T* Find(const TForm1& window, const char* name) {
  T* widget = window.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}
// Thin typed wrappers over Find for the two widget kinds the tests read and set most.
QLineEdit* Edit(const TForm1& window, const char* name) {
  return Find<QLineEdit>(window, name);
}
QComboBox* Box(const TForm1& window, const char* name) {
  return Find<QComboBox>(window, name);
}

// The user section the window finds: a press with the account and password
// left empty writes these back as they are.
const std::string kUser =
    "[USER]\r\nConsumer_key=ck\r\nConsumer_secret=cs\r\nAccess_Token=at\r\n"
    "Access_Token_Secret=ats\r\nID_Pass=0123\r\n";

// The preset label is built at compile time from the test host macro, so it matches the combo text
// the window shows for the default API.
const QString kOriginal = QStringLiteral("Original (http://" PELLIX_TEST_API_HOST ")");

// Each test gets a fresh temporary folder. path_ is the settings file the window reads and writes,
// and errors_ collects every message the window reports through its callback, in order.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before any window touches an unusable path.
    ASSERT_TRUE(folder_.Valid());
    path_ = folder_ / "mornel_pellix.ini";
  }

  // Bytes are written only when given. With nullopt the window opens on whatever is at path_,
  // either no file or what an earlier window wrote, and the tests use that to model the next
  // start. The callback captures this, so a window must not outlive the fixture.
  std::unique_ptr<TForm1> Open(const std::optional<std::string>& bytes) {
    if (bytes) WriteBytes(path_, *bytes);
    return std::make_unique<TForm1>(path_,
                                    [this](const QString& message) { errors_.push_back(message); });
  }

  // Button1 is the button that validates the panel and writes the file.
  void Press(TForm1& window) { Find<QPushButton>(window, "Button1")->click(); }
  // A missing file reads as "<no file>", which cannot equal any expected file content.
  std::string Bytes() const { return ReadBytes(path_).value_or("<no file>"); }
  // A missing key reads as "<absent>" so it can be told apart from a key with an empty value.
  std::string System(const char* key) const {
    return IniFile(path_).ReadString("SYSTEM", key, "<absent>");
  }

  TempFolder folder_;
  std::string path_;
  std::vector<QString> errors_;
};

// ---- Opening --------------------------------------------------------------------

struct OpenCase {
  const char* name;
  // The text appended after kUser. It is empty for a file with no [SYSTEM] section at all.
  std::string system;  // the [SYSTEM] section's lines
  // The expected texts of the API, URL, route, signature and port widgets right after opening.
  QString api;
  QString apiUrl, route, method;
  QString port;
};

TEST_F(PanelTest, OpensOnThePresetTheFileMatchesElseOther) {
  const OpenCase cases[] = {
      {"no section: the original", "", kOriginal, "", "legacy", "HMAC-SHA1", "80"},
      {"explicit defaults: the original",
       "[SYSTEM]\r\nROUTE=LEGACY\r\nSIGNATURE_METHOD=hmac-sha1\r\n", kOriginal, "", "legacy",
       "HMAC-SHA1", "80"},
      {"X API v2", "[SYSTEM]\r\nAPI_URL=https://api.x.com\r\nROUTE=x-v2\r\nPORT=8080\r\n",
       "X API v2", "https://api.x.com", "x-v2", "HMAC-SHA1", "8080"},
      {"X API v2 written otherwise", "[SYSTEM]\r\nAPI_URL=HTTPS://API.X.COM:443/\r\nROUTE=X-V2\r\n",
       "X API v2", "https://api.x.com", "x-v2", "HMAC-SHA1", "80"},
      {"X's URL on the legacy route: Other", "[SYSTEM]\r\nAPI_URL=https://api.x.com\r\n", "Other",
       "https://api.x.com", "legacy", "HMAC-SHA1", "80"},
      {"the route alone: Other", "[SYSTEM]\r\nROUTE=passthrough\r\n", "Other", "", "passthrough",
       "HMAC-SHA1", "80"},
      {"another API",
       "[SYSTEM]\r\nAPI_URL=https://localhost:8443\r\nSIGNATURE_METHOD=HMAC-SHA256\r\n", "Other",
       "https://localhost:8443", "legacy", "HMAC-SHA256", "80"},
      {"values the proxy refuses, shown as they are",
       "[SYSTEM]\r\nAPI_URL=ftp://x\r\nROUTE=sideways\r\nPORT=0x1F90\r\n", "Other", "ftp://x",
       "sideways", "HMAC-SHA1", "8080"},
  };
  for (const OpenCase& c : cases) {
    // SCOPED_TRACE tags every failure inside the loop body with the case name.
    SCOPED_TRACE(c.name);
    auto window = Open(kUser + c.system);
    EXPECT_EQ(Box(*window, "CbApi")->currentText(), c.api);
    EXPECT_EQ(Edit(*window, "EdApiUrl")->text(), c.apiUrl);
    EXPECT_EQ(Box(*window, "CbRoute")->currentText(), c.route);
    EXPECT_EQ(Box(*window, "CbSignature")->currentText(), c.method);
    EXPECT_EQ(Edit(*window, "EdPort")->text(), c.port);
    // Only "Other" lets the three be changed.
    const bool other = c.api == "Other";
    EXPECT_EQ(Edit(*window, "EdApiUrl")->isEnabled(), other);
    EXPECT_EQ(Box(*window, "CbRoute")->isEnabled(), other);
    EXPECT_EQ(Box(*window, "CbSignature")->isEnabled(), other);
  }
}

// The label shows path_ exactly, and the CA file and HTTP proxy fields show the file's values
// unchanged.
TEST_F(PanelTest, ShowsTheSettingsFileAndTheCaAndProxyOfTheFile) {
  auto window = Open(kUser + "[SYSTEM]\r\nCA_FILE=/etc/ca.pem\r\nHTTP_PROXY=http://gw:3128\r\n");
  EXPECT_EQ(Find<QLabel>(*window, "LSettingsFile")->text().toStdString(), path_);
  EXPECT_EQ(Edit(*window, "EdCaFile")->text(), "/etc/ca.pem");
  EXPECT_EQ(Edit(*window, "EdHttpProxy")->text(), "http://gw:3128");
}

// The note is checked at the boundary, 1023 noted and 1024 not. Non-numeric and empty text get no
// note.
TEST_F(PanelTest, PortBelow1024IsNotedBesideTheField) {
  auto window = Open(std::nullopt);
  QLabel* note = Find<QLabel>(*window, "LPortNote");
  const struct {
    const char* port;
    bool noted;
  } cases[] = {{"80", true},    {"1023", true}, {"1024", false},
               {"8080", false}, {"abc", false}, {"", false}};
  for (const auto& c : cases) {
    // setText alone must update the note, without a press, so the window reacts to each text
    // change as it happens.
    Edit(*window, "EdPort")->setText(c.port);
    EXPECT_EQ(note->text().isEmpty(), !c.noted) << c.port;
  }
}

// ---- What a press writes ----------------------------------------------------------

// A hand-written file with what the panel shows in forms it would not write,
// and keys it does not show.
const std::string kHandWritten =
    kUser +
    "\r\n; the proxy\r\n[SYSTEM]\r\nport = 0x1F90 \r\n"
    "route=LEGACY\r\nREALM=home\r\nTRACE=1\r\nCA_FILE=/nowhere.pem\r\n";

// An untouched panel rewrites nothing. This holds for a lowercase key with spaces, a hex port,
// values the proxy would refuse, and a file with no [SYSTEM] section. Values already in the file
// are not checked unless the user changes them, so no error is reported either.
TEST_F(PanelTest, PressWithTheUntouchedPanelLeavesTheFileByteForByte) {
  const std::string files[] = {
      kHandWritten,
      kUser + "[SYSTEM]\r\nAPI_URL=HTTPS://API.X.COM/\r\nROUTE=X-V2\r\n",
      kUser + "[SYSTEM]\r\nAPI_URL=ftp://refused\r\nHTTP_PROXY=bad\r\nPORT=70000\r\n",
      kUser,
  };
  for (const std::string& before : files) {
    SCOPED_TRACE(before);
    auto window = Open(before);
    Press(*window);
    // errors_.front() is evaluated only when the expectation fails, and then the vector is not
    // empty.
    EXPECT_TRUE(errors_.empty()) << errors_.front().toStdString();
    EXPECT_EQ(Bytes(), before);
  }
}

TEST_F(PanelTest, ChangingOnlyThePortWritesOnlyPort) {
  auto window = Open(kHandWritten);
  Edit(*window, "EdPort")->setText("8081");
  Press(*window);
  EXPECT_TRUE(errors_.empty());
  std::string expected = kHandWritten;
  // 14 is the length of "port = 0x1F90 ", trailing space included. The changed key is rewritten in
  // place in the canonical form, and the CRLF after it stays.
  expected.replace(expected.find("port = 0x1F90 "), 14, "PORT=8081");
  EXPECT_EQ(Bytes(), expected);

  // Back to the default: the key goes.
  Edit(*window, "EdPort")->setText("80");
  Press(*window);
  // 11 is the length of "PORT=8081\r\n". Setting the default 80 removes the whole line instead of
  // writing PORT=80.
  expected.erase(expected.find("PORT=8081\r\n"), 11);
  EXPECT_EQ(Bytes(), expected);
}

TEST_F(PanelTest, ChangingOnlyTheApiWritesOnlyItsKeys) {
  auto window = Open(kHandWritten);
  // Choosing the preset fills the URL field at once, before any press.
  Box(*window, "CbApi")->setCurrentText("X API v2");
  EXPECT_EQ(Edit(*window, "EdApiUrl")->text(), "https://api.x.com");
  Press(*window);
  EXPECT_TRUE(errors_.empty());
  std::string expected = kHandWritten;
  // 12 is the length of "route=LEGACY". The route line is replaced in place, and API_URL, which
  // the file lacked, is appended at the end of [SYSTEM], here the end of the file.
  // SIGNATURE_METHOD is not written because the preset's method equals the default.
  expected.replace(expected.find("route=LEGACY"), 12, "ROUTE=x-v2");
  expected += "API_URL=https://api.x.com\r\n";
  EXPECT_EQ(Bytes(), expected);

  // Back to the original: both keys go, since they mean the defaults.
  Box(*window, "CbApi")->setCurrentText(kOriginal);
  Press(*window);
  EXPECT_TRUE(errors_.empty());
  // Keys the panel does not show, and the unchanged hex port, survive a press that removes other
  // keys.
  EXPECT_EQ(System("API_URL"), "<absent>");
  EXPECT_EQ(System("ROUTE"), "<absent>");
  EXPECT_EQ(System("REALM"), "home");
  EXPECT_EQ(System("TRACE"), "1");
  EXPECT_EQ(System("PORT"), "0x1F90");
}

// With no [SYSTEM] section, the press appends one after [USER], with the changed keys in the order
// API_URL, ROUTE, SIGNATURE_METHOD, HTTP_PROXY.
TEST_F(PanelTest, OtherWritesItsUrlRouteAndMethod) {
  auto window = Open(kUser);
  Box(*window, "CbApi")->setCurrentText("Other");
  ASSERT_TRUE(Edit(*window, "EdApiUrl")->isEnabled());
  Edit(*window, "EdApiUrl")->setText("https://api.example:8443");
  Box(*window, "CbRoute")->setCurrentText("passthrough");
  Box(*window, "CbSignature")->setCurrentText("HMAC-SHA256");
  Edit(*window, "EdHttpProxy")->setText("http://gw:3128");
  Press(*window);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(Bytes(), kUser +
                         "[SYSTEM]\r\nAPI_URL=https://api.example:8443\r\nROUTE=passthrough\r\n"
                         "SIGNATURE_METHOD=HMAC-SHA256\r\nHTTP_PROXY=http://gw:3128\r\n");

  // The next start shows the same.
  auto again = Open(std::nullopt);
  EXPECT_EQ(Box(*again, "CbApi")->currentText(), "Other");
  EXPECT_EQ(Box(*again, "CbRoute")->currentText(), "passthrough");
  EXPECT_EQ(Box(*again, "CbSignature")->currentText(), "HMAC-SHA256");
}

// The injected chooser replaces the file dialog. It receives the field's current text and returns
// the chosen path, and an empty string means cancelled.
TEST_F(PanelTest, CaFileFromTheChooserIsCheckedAndWritten) {
  test::TestPki pki;
  // The CA is real so that the check at the press accepts it. Errors() explains a failure to
  // create it.
  ASSERT_TRUE(pki.MakeCa()) << pki.Errors();
  auto window = Open(kUser);
  QString offered;
  window->SetFileChooser([&](const QString& current) {
    offered = current;
    return pki.CaFile();
  });
  Edit(*window, "EdCaFile")->setText("/old.pem");
  // Button2 opens the chooser.
  Find<QPushButton>(*window, "Button2")->click();
  EXPECT_EQ(offered, "/old.pem");
  EXPECT_EQ(Edit(*window, "EdCaFile")->text(), pki.CaFile());
  Press(*window);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(System("CA_FILE"), pki.CaFile().toStdString());

  // A cancelled chooser keeps the field.
  window->SetFileChooser([](const QString&) { return QString(); });
  Find<QPushButton>(*window, "Button2")->click();
  EXPECT_EQ(Edit(*window, "EdCaFile")->text(), pki.CaFile());
}

// ---- Refused values ----------------------------------------------------------------

TEST_F(PanelTest, RefusedValueShowsTheLabelAndReasonAndWritesNothing) {
  // Each case sets one field to a value the checks refuse. The expected message names the field's
  // label, quotes the value and ends with the reason.
  struct Case {
    const char* name;
    const char* field;
    QString value;
    QString error;
  };
  // The path lies inside the temp folder but is never created.
  const QString missing = QString::fromStdString(folder_ / "missing.pem");
  const Case cases[] = {
      {"bad URL", "EdApiUrl", "ftp://api.example",
       "API URL \"ftp://api.example\": the scheme must be http or https."},
      {"URL with a path", "EdApiUrl", "https://api.example/1.1",
       "API URL \"https://api.example/1.1\": a path, query or fragment is not allowed."},
      {"missing CA file", "EdCaFile", missing, "CA file \"" + missing + "\": no such file."},
      {"CA file that is a folder", "EdCaFile", folder_.Path(),
       "CA file \"" + folder_.Path() + "\": is not a regular file."},
      {"proxy without port", "EdHttpProxy", "http://gw",
       "HTTP proxy \"http://gw\": the port is required."},
      {"proxy over https", "EdHttpProxy", "https://gw:3128",
       "HTTP proxy \"https://gw:3128\": write it as http://host:port."},
      {"port not a number", "EdPort", "eighty",
       "Port \"eighty\": must be a number from 1 to 65535."},
      {"port out of range", "EdPort", "65536", "Port \"65536\": must be a number from 1 to 65535."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    auto window = Open(kHandWritten);
    // Other is chosen in every case so the URL field is enabled. The other fields are editable
    // under any preset.
    Box(*window, "CbApi")->setCurrentText("Other");
    Edit(*window, c.field)->setText(c.value);
    // Good values elsewhere: not one of them may reach the file either.
    Edit(*window, "EdCKey")->setText("new");
    Edit(*window, "EdAcc")->setText("user");
    Edit(*window, "EdPass")->setText("pass");
    Press(*window);
    ASSERT_EQ(errors_.size(), 1u);
    // chopped(1) drops the reason's final period before ". Nothing was written." is added. For
    // example, "...must be http or https." becomes "...must be http or https. Nothing was
    // written."
    EXPECT_EQ(errors_[0], c.error.chopped(1) + ". Nothing was written.");
    // A single refusal blocks the whole write, including the credential fields changed above.
    EXPECT_EQ(Bytes(), kHandWritten);
    // After a refused press, LBasicEncode is expected to have no text.
    EXPECT_TRUE(Find<QLabel>(*window, "LBasicEncode")->text().isEmpty());
  }
}

// PLAINTEXT is refused over plain http, and the file keeps its bytes.
TEST_F(PanelTest, PlaintextNeedsAnHttpsApi) {
  auto window = Open(kUser);
  Box(*window, "CbApi")->setCurrentText("Other");
  Edit(*window, "EdApiUrl")->setText("http://api.example");
  Box(*window, "CbSignature")->setCurrentText("PLAINTEXT");
  Press(*window);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(errors_[0].startsWith("Signature method PLAINTEXT")) << errors_[0].toStdString();
  EXPECT_EQ(Bytes(), kUser);

  Edit(*window, "EdApiUrl")->setText("https://api.example");
  Press(*window);
  // The count stays at 1, so the https retry adds no error, and the method is written as chosen.
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_EQ(System("SIGNATURE_METHOD"), "PLAINTEXT");
}

// ---- Who may connect ---------------------------------------------------------------

// LISTEN: "this computer only" writes the loopback pair, "the local network"
// removes the key, and a value of the file's own stays unless changed.
TEST_F(PanelTest, WhoMayConnectShowsTheFileAndWritesOnlyAChange) {
  // An existing [SYSTEM] section with a non-default port, so LISTEN changes land inside a section
  // the file already has.
  const std::string system = "[SYSTEM]\r\nPORT=8080\r\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    QString shown;                      // the choice the window opens on
    int choices;                        // 3 with the file's own value
    std::optional<QString> chosen;      // the user's choice, if any
    std::string after;                  // the file after a press
  };
  // For a new file, the expected bytes are kUser cut before ID_Pass, because the digest line of
  // the typed credential is removed from the result before comparing.
  const Case cases[] = {
      {"new file: this computer only", std::nullopt, "this computer only", 2, std::nullopt,
       kUser.substr(0, kUser.find("ID_Pass")) + "[SYSTEM]\r\nLISTEN=127.0.0.1,::1\r\n"},
      {"new file, the local network chosen", std::nullopt, "this computer only", 2,
       "the local network", kUser.substr(0, kUser.find("ID_Pass"))},
      {"no LISTEN: the local network, kept", kUser + system, "the local network", 2, std::nullopt,
       kUser + system},
      {"no LISTEN, this computer chosen", kUser + system, "the local network", 2,
       "this computer only", kUser + system + "LISTEN=127.0.0.1,::1\r\n"},
      {"loopback in another spelling, kept", kUser + system + "listen = ::1, 127.0.0.1\r\n",
       "this computer only", 2, std::nullopt, kUser + system + "listen = ::1, 127.0.0.1\r\n"},
      {"the local network chosen removes the key", kUser + system + "LISTEN=127.0.0.1,::1\r\n",
       "this computer only", 2, "the local network", kUser + system},
      {"another value, kept", kUser + system + "LISTEN=192.168.1.20\r\n",
       "as the file says: 192.168.1.20", 3, std::nullopt,
       kUser + system + "LISTEN=192.168.1.20\r\n"},
      {"a value the proxy refuses, kept", kUser + system + "LISTEN=nowhere\r\n",
       "as the file says: nowhere", 3, std::nullopt, kUser + system + "LISTEN=nowhere\r\n"},
      {"another value, this computer chosen", kUser + system + "LISTEN=192.168.1.20\r\n",
       "as the file says: 192.168.1.20", 3, "this computer only",
       kUser + system + "LISTEN=127.0.0.1,::1\r\n"},
      {"another value, the local network chosen", kUser + system + "LISTEN=192.168.1.20\r\n",
       "as the file says: 192.168.1.20", 3, "the local network", kUser + system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    // Deleting the file lets the cases without a file start clean. The other cases overwrite it in
    // Open anyway.
    std::remove(path_.c_str());
    auto window = Open(c.before);
    QComboBox* listen = Box(*window, "CbListen");
    EXPECT_EQ(listen->currentText(), c.shown);
    // A third entry, "as the file says: …", appears only when LISTEN holds something other than
    // the loopback pair. The pair is recognised in any order and spacing.
    EXPECT_EQ(listen->count(), c.choices);
    if (c.chosen) listen->setCurrentText(*c.chosen);
    // A new file needs a credential; an existing one keeps its ID_Pass.
    if (!c.before) {
      Edit(*window, "EdCKey")->setText("ck");
      Edit(*window, "EdCKeySecret")->setText("cs");
      Edit(*window, "EdToken")->setText("at");
      Edit(*window, "EdTokenSecret")->setText("ats");
      Edit(*window, "EdAcc")->setText("user");
      Edit(*window, "EdPass")->setText("pass");
    }
    Press(*window);
    EXPECT_TRUE(errors_.empty()) << errors_.front().toStdString();
    std::string bytes = Bytes();
    if (!c.before) {
      // The digest of the credential typed, between the keys and [SYSTEM].
      const std::size_t digest = bytes.find("ID_Pass=");
      ASSERT_NE(digest, std::string::npos) << bytes;
      // The erase runs from "ID_Pass=" through its CRLF, since the test does not fix the digest's
      // value.
      bytes.erase(digest, bytes.find("\r\n", digest) + 2 - digest);
    }
    EXPECT_EQ(bytes, c.after);

    // The next start shows what was written, and a second press changes nothing.
    auto again = Open(std::nullopt);
    const std::string written = Bytes();
    EXPECT_EQ(Box(*again, "CbListen")->currentText(), c.chosen.value_or(c.shown));
    Press(*again);
    EXPECT_EQ(Bytes(), written);
  }
}

}  // namespace
}  // namespace pellix::setting
