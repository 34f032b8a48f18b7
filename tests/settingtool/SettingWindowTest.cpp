// The settings window: its layout, the file its button writes, the Basic
// credential it shows, and the error box of a refused write.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "common/PidFile.h"
#include "settingtool/Setteingunit1.h"
#include "tests/support/CodecOracles.h"
#include "tests/support/NamedProcess.h"
#include "tests/support/TempFolder.h"

namespace pellix::setting {
namespace {

// OpenSSL: the independent Base64 (RFC 4648) and MD5 (RFC 1321) the window is
// checked against.
using test::OpenSslBase64;
using test::OpenSslMd5Hex;
using test::TempFolder;

// The window's widgets, found by their objectName as the form names them.
template <typename T = QWidget>
T* Find(const TForm1& window, const char* name) {
  // A missing widget records a non-fatal failure naming it and the test goes on, so one misnamed
  // widget shows up as a named failure rather than stopping the whole test.
  T* widget = window.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}
QLineEdit* Edit(const TForm1& window, const char* name) {
  return Find<QLineEdit>(window, name);
}
QPushButton* Button(const TForm1& window) {
  return Find<QPushButton>(window, "Button1");
}
// The field that shows the Basic token.
QLabel* Token(const TForm1& window) {
  return Find<QLabel>(window, "LBasicEncode");
}

// The byte count is passed explicitly, so the QString holds exactly the bytes of the std::string,
// multi-byte UTF-8 included, without relying on a terminating zero.
QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The six texts in the order Enter puts them into the edits: the four OAuth values, then the
// account and password that make the Basic credential.
struct Fields {
  std::string consumerKey, consumerSecret, accessToken, accessTokenSecret, account, password;
};

// setText replaces each edit's whole contents, so a call after an earlier Enter leaves none of the
// old text behind.
void Enter(TForm1& window, const Fields& fields) {
  Edit(window, "EdCKey")->setText(Utf8(fields.consumerKey));
  Edit(window, "EdCKeySecret")->setText(Utf8(fields.consumerSecret));
  Edit(window, "EdToken")->setText(Utf8(fields.accessToken));
  Edit(window, "EdTokenSecret")->setText(Utf8(fields.accessTokenSecret));
  Edit(window, "EdAcc")->setText(Utf8(fields.account));
  Edit(window, "EdPass")->setText(Utf8(fields.password));
}

class SettingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An invalid folder stops the test in SetUp; path_ then names a file in that folder that no
    // test has written yet, so each test starts without a settings file.
    ASSERT_TRUE(folder_.Valid());
    path_ = folder_.FilePath("mornel_pellix.ini").toStdString();
  }

  // The window reports errors through this callback rather than a box, so each message lands in
  // errors_ for the tests to count and compare.
  std::unique_ptr<TForm1> OpenWindow() {
    return std::make_unique<TForm1>(path_,
                                    [this](const QString& message) { errors_.push_back(message); });
  }

  std::string FileBytes() const {
    // Binary mode keeps every \r\n as written, so byte-for-byte comparisons see the exact line
    // endings; if the file does not exist the result is an empty string.
    std::ifstream file(path_, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }

  void WriteFile(const std::string& bytes) const {
    // The temporary stream truncates the file and writes the bytes unchanged, CRLF included,
    // before it is destroyed at the end of the statement.
    std::ofstream(path_, std::ios::binary) << bytes;
  }

  // The empty default makes a missing key read as "", so tests that need to tell a missing line
  // from an empty value also search FileBytes.
  std::string Stored(const char* key) const { return IniFile(path_).ReadString("USER", key, ""); }

  TempFolder folder_;
  std::string path_;
  std::vector<QString> errors_;
};

// ---- Layout ---------------------------------------------------------------

struct Placed {
  // Compared with the objectName of the widget's parentWidget, "TForm1" being the window itself.
  const char* name;
  const char* parent;
  // Relative to the parent, as QWidget::geometry reports it: {x, y, width, height}.
  QRect geometry;
  const char* text;  // UTF-8; nullptr for the panels
};

// The test ControlsStandAtTheirPlacesWithTheirCaptions checks every entry; an entry with a null
// text must be a raised QFrame panel instead of having its caption compared.
const Placed kPlaced[] = {
    {"Button1", "TForm1", {360, 222, 154, 25}, "パラメータ生成"},
    {"Panel1", "TForm1", {8, 8, 505, 65}, nullptr},
    {"Label1", "Panel1", {4, 16, 110, 13}, "Consumer key:"},
    {"Label2", "Panel1", {4, 43, 110, 13}, "Consumer secret: "},
    {"EdCKey", "Panel1", {120, 8, 369, 21}, ""},
    {"EdCKeySecret", "Panel1", {120, 35, 369, 21}, ""},
    {"Panel2", "TForm1", {8, 79, 505, 66}, nullptr},
    {"Label3", "Panel2", {4, 16, 110, 13}, "Access Token:"},
    {"Label4", "Panel2", {4, 43, 110, 13}, "Access Token Secret:"},
    {"EdToken", "Panel2", {120, 8, 369, 21}, ""},
    {"EdTokenSecret", "Panel2", {120, 35, 369, 21}, ""},
    {"Panel3", "TForm1", {8, 151, 505, 65}, nullptr},
    {"Label5", "Panel3", {4, 16, 110, 13}, "Account :"},
    {"Label6", "Panel3", {4, 43, 110, 13}, "Pass Word:"},
    {"EdAcc", "Panel3", {120, 8, 369, 21}, ""},
    {"EdPass", "Panel3", {120, 35, 369, 21}, ""},
    {"Label7", "TForm1", {24, 264, 112, 13}, "Basic Auth Encodeing : "},
    {"LBasicEncode", "TForm1", {142, 264, 372, 13}, ""},
    // The connection panel, below the original window.
    {"Label16",
     "TForm1",
     {12, 292, 501, 15},
     "Connection ([SYSTEM]): written with the values above by パラメータ生成"},
    {"Panel4", "TForm1", {8, 310, 505, 227}, nullptr},
    {"Label8", "Panel4", {4, 16, 110, 13}, "Port:"},
    {"EdPort", "Panel4", {120, 8, 60, 21}, "80"},
    {"LPortNote", "Panel4", {188, 12, 301, 13}, "below 1024: needs root or CAP_NET_BIND_SERVICE"},
    {"Label9", "Panel4", {4, 43, 110, 13}, "API:"},
    {"CbApi", "Panel4", {120, 35, 369, 21}, "Original (http://" PELLIX_TEST_API_HOST ")"},
    {"Label10", "Panel4", {4, 70, 110, 13}, "API URL:"},
    {"EdApiUrl", "Panel4", {120, 62, 369, 21}, ""},
    {"Label11", "Panel4", {4, 97, 110, 13}, "Route:"},
    {"CbRoute", "Panel4", {120, 89, 120, 21}, "legacy"},
    {"Label12", "Panel4", {256, 97, 96, 13}, "Signature method:"},
    {"CbSignature", "Panel4", {354, 89, 135, 21}, "HMAC-SHA1"},
    {"Label13", "Panel4", {4, 124, 110, 13}, "CA file:"},
    {"EdCaFile", "Panel4", {120, 116, 337, 21}, ""},
    {"Button2", "Panel4", {461, 116, 28, 21}, "..."},
    {"Label14", "Panel4", {4, 151, 110, 13}, "HTTP proxy:"},
    {"EdHttpProxy", "Panel4", {120, 143, 369, 21}, ""},
    // A new file: the proxy is to listen on this computer only.
    {"Label17", "Panel4", {4, 178, 110, 13}, "Who may connect:"},
    {"CbListen", "Panel4", {120, 170, 369, 21}, "this computer only"},
    {"Label15", "Panel4", {4, 205, 110, 13}, "Settings file:"},
    // The status line below it: what the last press did.
    {"LStatus", "TForm1", {12, 543, 501, 15}, ""},
};

QString TextOf(QWidget* widget) {
  // Each widget kind keeps its caption in a different property; a combo box is compared by the
  // entry it currently shows, and any other kind gives an empty QString.
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
  if (auto* box = qobject_cast<QComboBox*>(widget)) return box->currentText();
  return {};
}

TEST_F(SettingWindowTest, WindowHasTheCaptionSizeAndFontOfTheForm) {
  auto window = OpenWindow();
  EXPECT_EQ(window->windowTitle(), "OAuth Pellix Parameter setting");
  // The original 522 by 288, grown downward by the connection panel, its
  // title and the status line.
  EXPECT_EQ(window->size(), QSize(522, 564));
  EXPECT_EQ(window->font().family(), "Tahoma");
  // Asked in pixels, 8 points at 96 dpi gives 8 × 96 / 72 ≈ 10.67, which is rounded to 11.
  EXPECT_EQ(window->font().pixelSize(), 11);  // 8 points at 96 dpi, on any screen
}

// Opened on a named account: the title names it, the edits show its values,
// and the button writes its section alone.
TEST_F(SettingWindowTest, NamedAccountIsShownAndWrittenInItsOwnSection) {
  const std::string before =
      "[USER]\r\nConsumer_key=ck\r\nAccess_Token=at-user\r\nID_Pass=d\r\n"
      "[USER:work]\r\nAccess_Token=at-work\r\nAccess_Token_Secret=ats-work\r\n"
      "[SYSTEM]\r\nPORT=8080\r\n";
  WriteFile(before);
  // The fourth argument names the account, and its values are then read from and written to
  // [USER:work] rather than [USER].
  TForm1 window(
      path_, [this](const QString& message) { errors_.push_back(message); }, nullptr, "work");
  EXPECT_EQ(window.windowTitle(), "OAuth Pellix Parameter setting [USER:work]");
  // [USER:work] has no Consumer_key, and the edit stays empty instead of taking "ck" from [USER].
  EXPECT_EQ(window.findChild<QLineEdit*>("EdCKey")->text(), "");
  EXPECT_EQ(window.findChild<QLineEdit*>("EdToken")->text(), "at-work");
  window.findChild<QLineEdit*>("EdAcc")->setText("me");
  window.findChild<QLineEdit*>("EdPass")->setText("pw");
  window.findChild<QPushButton*>("Button1")->click();
  EXPECT_TRUE(errors_.empty());
  std::string expected = before;
  // The only change is the new ID_Pass line, at the end of [USER:work] just before [SYSTEM];
  // [USER], [SYSTEM] and the keys already in [USER:work] stay byte for byte, and the empty
  // consumer fields add no lines.
  expected.insert(expected.find("[SYSTEM]"),
                  "ID_Pass=" + OpenSslMd5Hex(OpenSslBase64("me:pw")) + "\r\n");
  EXPECT_EQ(FileBytes(), expected);
}

// The face asked for is Tahoma, then DejaVu Sans Condensed: the one drawn is
// Tahoma where it is installed, else a DejaVu Sans face, at 11 pixels.
TEST_F(SettingWindowTest, FaceDrawnIsTahomaElseDejaVuSansAt11Pixels) {
  auto window = OpenWindow();
  // QFontInfo reports the face the font actually resolved to, which may differ from the family
  // that was asked for.
  const QFontInfo drawn(window->font());
  if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
    EXPECT_EQ(drawn.family(), "Tahoma");
  } else {
    EXPECT_TRUE(drawn.family().startsWith("DejaVu Sans")) << drawn.family().toStdString();
  }
  EXPECT_EQ(window->font().pixelSize(), 11);
  EXPECT_EQ(drawn.pixelSize(), 11);
}

TEST_F(SettingWindowTest, ControlsStandAtTheirPlacesWithTheirCaptions) {
  auto window = OpenWindow();
  for (const Placed& placed : kPlaced) {
    SCOPED_TRACE(placed.name);
    // One widget of that name, no more.
    ASSERT_EQ(window->findChildren<QWidget*>(QString::fromLatin1(placed.name)).size(), 1);
    QWidget* widget = Find(*window, placed.name);
    ASSERT_NE(widget, nullptr);
    ASSERT_NE(widget->parentWidget(), nullptr);
    // This compares the direct parent, so an edit placed straight on the window instead of on its
    // panel fails here, even where its position on screen looks right.
    EXPECT_EQ(widget->parentWidget()->objectName(), placed.parent);
    EXPECT_EQ(widget->geometry(), placed.geometry);
    if (placed.text != nullptr) {
      EXPECT_EQ(TextOf(widget), QString::fromUtf8(placed.text));
    } else {
      auto* panel = qobject_cast<QFrame*>(widget);
      ASSERT_NE(panel, nullptr);
      EXPECT_EQ(panel->frameShape(), QFrame::Panel);
      EXPECT_EQ(panel->frameShadow(), QFrame::Raised);
    }
  }
}

TEST_F(SettingWindowTest, SecretsAndPasswordAreMaskedAndTheBase64FieldIsAqua) {
  auto window = OpenWindow();
  EXPECT_EQ(Edit(*window, "EdCKey")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(Edit(*window, "EdCKeySecret")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Edit(*window, "EdToken")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(Edit(*window, "EdTokenSecret")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Edit(*window, "EdAcc")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(Edit(*window, "EdPass")->echoMode(), QLineEdit::Password);

  QLabel* field = Token(*window);
  // Without autoFillBackground a QLabel does not paint its palette background, and the aqua colour
  // would never be seen.
  EXPECT_TRUE(field->autoFillBackground());
  EXPECT_EQ(field->palette().color(field->backgroundRole()), QColor(0, 255, 255));
}

TEST_F(SettingWindowTest, ButtonHasTheFocusAtStartAndTabWalksThePanels) {
  auto window = OpenWindow();
  // Keyboard focus is tracked only in an active window, so the test waits for activation before it
  // reads focusWidget or sends Tab.
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(QApplication::focusWidget(), Button(*window));

  // The original order, then the connection panel's fields the preset
  // leaves open, then round to the button.
  const std::vector<QWidget*> order = {Edit(*window, "EdCKey"),
                                       Edit(*window, "EdCKeySecret"),
                                       Edit(*window, "EdToken"),
                                       Edit(*window, "EdTokenSecret"),
                                       Edit(*window, "EdAcc"),
                                       Edit(*window, "EdPass"),
                                       Edit(*window, "EdPort"),
                                       Find(*window, "CbApi"),
                                       Edit(*window, "EdCaFile"),
                                       Find(*window, "Button2"),
                                       Edit(*window, "EdHttpProxy"),
                                       Find(*window, "CbListen"),
                                       Button(*window)};
  // Each Tab goes to whichever widget has focus at that moment; thirteen presses must visit the
  // listed widgets in order and end back on Button1, closing the cycle.
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
}

// ---- Start ----------------------------------------------------------------

TEST_F(SettingWindowTest, StartWithoutFileShowsEmptyFieldsAndCreatesNothing) {
  {
    // The window is destroyed at the end of this block, so the check below also shows that closing
    // it writes no file.
    auto window = OpenWindow();
    for (QLineEdit* edit :
         {Edit(*window, "EdCKey"), Edit(*window, "EdCKeySecret"), Edit(*window, "EdToken"),
          Edit(*window, "EdTokenSecret"), Edit(*window, "EdAcc"), Edit(*window, "EdPass")}) {
      EXPECT_TRUE(edit->text().isEmpty()) << edit->objectName().toStdString();
    }
    EXPECT_TRUE(Token(*window)->text().isEmpty());
  }
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path_)));
}

TEST_F(SettingWindowTest, NextStartShowsTheOAuthValuesButNotTheCredential) {
  {
    auto window = OpenWindow();
    // The first window is destroyed before the second opens, so the second reads only what the
    // press wrote to the file.
    Enter(*window, {"ck", "cs", "at", "ats", "user", "pass"});
    Button(*window)->click();
  }
  auto window = OpenWindow();
  EXPECT_EQ(Edit(*window, "EdCKey")->text(), "ck");
  EXPECT_EQ(Edit(*window, "EdCKeySecret")->text(), "cs");
  EXPECT_EQ(Edit(*window, "EdToken")->text(), "at");
  EXPECT_EQ(Edit(*window, "EdTokenSecret")->text(), "ats");
  // Only a digest of the account and password is stored, so nothing is there to fill these edits
  // back in.
  EXPECT_TRUE(Edit(*window, "EdAcc")->text().isEmpty());
  EXPECT_TRUE(Edit(*window, "EdPass")->text().isEmpty());
  EXPECT_TRUE(Token(*window)->text().isEmpty());

  // Pressing again without retyping them keeps the stored digest.
  Edit(*window, "EdCKey")->setText("ck2");
  // The account and password edits are still empty, so this press writes the new Consumer_key but
  // leaves the stored ID_Pass as it was.
  Button(*window)->click();
  EXPECT_EQ(Stored("ID_Pass"), OpenSslMd5Hex(OpenSslBase64("user:pass")));
  EXPECT_EQ(Stored("Consumer_key"), "ck2");
  EXPECT_EQ(Token(*window)->text(), QString::fromLatin1(kCredentialKept.data()));
  EXPECT_TRUE(errors_.empty());
}

// An empty pair would let in anyone who sends "Basic Og==": it never replaces
// a stored digest, and writes none where there is none. One empty half is a
// credential like any other.
TEST_F(SettingWindowTest, EmptyAccountAndPasswordKeepTheStoredDigest) {
  struct Case {
    const char* name;
    std::string before;
    std::string account, password;
    std::string idPass;  // expected afterwards; empty: no ID_Pass line
  };
  // The "0123" digest is not one any typed pair could produce, so finding it afterwards shows it
  // was kept, not written again.
  const std::string stored = "[USER]\r\nID_Pass=0123\r\n";
  const Case cases[] = {
      {"both empty, a digest stored", stored, "", "", "0123"},
      {"both empty, no file", "", "", "", ""},
      {"empty account only", stored, "", "pw", OpenSslMd5Hex(OpenSslBase64(":pw"))},
      {"empty password only", stored, "user", "", OpenSslMd5Hex(OpenSslBase64("user:"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file; removing one that does not exist just returns false. errors_
    // is never cleared between cases, so a message from any case fails every case after it.
    QFile::remove(QString::fromStdString(path_));
    if (!c.before.empty()) WriteFile(c.before);
    auto window = OpenWindow();
    Enter(*window, {"ck", "cs", "at", "ats", c.account, c.password});
    Button(*window)->click();
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(Stored("Consumer_key"), "ck");
    EXPECT_EQ(Stored("Access_Token_Secret"), "ats");
    EXPECT_EQ(Stored("ID_Pass"), c.idPass);
    // Stored gives "" both for a missing key and for an empty value, so the search of the raw
    // bytes checks that the "no ID_Pass line" cases truly have no line.
    EXPECT_EQ(FileBytes().find("ID_Pass") != std::string::npos, !c.idPass.empty());
    if (c.account.empty() && c.password.empty()) {
      // Kept only where there was one to keep.
      EXPECT_EQ(
          Token(*window)->text(),
          QString::fromLatin1(c.before.empty() ? kNoCredential.data() : kCredentialKept.data()));
    } else {
      // Any non-empty half is encoded as account, colon, password, so an empty account with "pw"
      // shows the Base64 of ":pw".
      EXPECT_EQ(Token(*window)->text().toStdString(), OpenSslBase64(c.account + ":" + c.password));
    }
  }
}

// Each press says in the status line what it wrote and whether the running
// proxy took it: one of this user, named in the pid file for these settings.
TEST_F(SettingWindowTest, StatusLineConfirmsEachSave) {
  auto window = OpenWindow();
  Enter(*window, {"ck", "cs", "at", "ats", "user", "pass"});
  Button(*window)->click();
  EXPECT_EQ(Find(*window, "LStatus")->property("text").toString().toStdString(),
            "Saved " + path_ + "; start the proxy to use it.");

  // ScopedEnv points XDG_RUNTIME_DIR at the temp folder for the rest of this test; the pid file is
  // written only after that.
  const test::ScopedEnv runtime("XDG_RUNTIME_DIR", folder_.path().c_str());
  test::NamedProcess proxy(folder_.path(), "oauth_pellix");
  ASSERT_NE(proxy.Pid(), 0);
  std::filesystem::create_directories(std::filesystem::path(PidFilePath(path_)).parent_path());
  // The pid file holds the decimal pid and a newline, and its folder is created first because the
  // path may lie in a folder that does not exist yet.
  test::WriteBytes(PidFilePath(path_), std::to_string(proxy.Pid()) + "\n");
  Button(*window)->click();
  EXPECT_EQ(Find(*window, "LStatus")->property("text").toString().toStdString(),
            "Saved " + path_ + "; the running proxy reloaded it.");
  // The window's reload reaches the running process as SIGHUP, which End reports as the signal the
  // process ended with.
  EXPECT_EQ(proxy.End(), SIGHUP);
  EXPECT_TRUE(errors_.empty());
}

// ---- The file the button writes ---------------------------------------------

// A new file also says the proxy listens on this computer only.
TEST_F(SettingWindowTest, FirstWriteGivesTheUserSectionWithItsFiveKeysInOrder) {
  auto window = OpenWindow();
  Enter(*window, {"ck", "cs", "at", "ats", "user", "pass"});
  Button(*window)->click();

  EXPECT_TRUE(errors_.empty());
  // The token shown for the account "user" and the password "pass".
  EXPECT_EQ(Token(*window)->text(), "dXNlcjpwYXNz");
  // The digest stored is the MD5 of the Base64 token, not of the raw account and password, so it
  // matches what a client sends in its Authorization header.
  EXPECT_EQ(FileBytes(),
            "[USER]\r\n"
            "Consumer_key=ck\r\n"
            "Consumer_secret=cs\r\n"
            "Access_Token=at\r\n"
            "Access_Token_Secret=ats\r\n"
            "ID_Pass=" +
                OpenSslMd5Hex("dXNlcjpwYXNz") +
                "\r\n"
                "[SYSTEM]\r\n"
                "LISTEN=127.0.0.1,::1\r\n");
}

TEST_F(SettingWindowTest, HandWrittenSystemSectionKeepsItsPlaceAndPort) {
  struct Case {
    const char* name;
    std::string before;
    bool systemFirst;
  };
  const Case cases[] = {
      {"SYSTEM before USER", "[SYSTEM]\r\nPORT=8080\r\n", true},
      {"SYSTEM after USER", "[USER]\r\nConsumer_key=old\r\nID_Pass=x\r\n[SYSTEM]\r\nPORT=8080\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.before);
    auto window = OpenWindow();
    Enter(*window, {"ck", "cs", "at", "ats", "user", "pass"});
    Button(*window)->click();
    // Two presses with the same fields must give identical bytes: a rewrite does not move
    // sections, repeat keys or add blank lines.
    const std::string once = FileBytes();
    Button(*window)->click();
    EXPECT_EQ(FileBytes(), once) << "a second press with the same fields changes nothing";

    const std::string system = "[SYSTEM]\r\nPORT=8080\r\n";
    if (c.systemFirst) {
      // rfind with position 0 matches only at the very start, so this checks that the file still
      // begins with the [SYSTEM] section.
      EXPECT_EQ(once.rfind(system, 0), 0u) << once;
    } else {
      ASSERT_GE(once.size(), system.size());
      EXPECT_EQ(once.substr(once.size() - system.size()), system) << once;
    }
    // The first and last positions are equal only when the header appears once, so the write did
    // not add a second [SYSTEM] or [USER].
    EXPECT_EQ(once.find("[SYSTEM]"), once.rfind("[SYSTEM]")) << once;
    EXPECT_EQ(once.find("[USER]"), once.rfind("[USER]")) << once;
    // With a default of 80, the read gives 8080 only if the PORT line survived both writes.
    EXPECT_EQ(IniFile(path_).ReadInteger("SYSTEM", "PORT", 80), 8080);
    EXPECT_EQ(Stored("Consumer_key"), "ck");
    EXPECT_EQ(Stored("ID_Pass"), OpenSslMd5Hex("dXNlcjpwYXNz"));
  }
  EXPECT_TRUE(errors_.empty());
}

// A hand-edited file may hold blanks and quotes the reader removes: the window
// shows the value as read, and writing it back stores that value plainly.
TEST_F(SettingWindowTest, HandEditedValuesShowByTheReadingRulesAndWriteBackPlain) {
  // The reader removes the blanks around a value and one pair of enclosing quotes, single or
  // double, but keeps the two blanks inside "c  k".
  WriteFile("[USER]\r\nConsumer_key=  \"c  k\"  \r\nAccess_Token_Secret='ats'\r\n");
  auto window = OpenWindow();
  EXPECT_EQ(Edit(*window, "EdCKey")->text(), "c  k");
  EXPECT_EQ(Edit(*window, "EdTokenSecret")->text(), "ats");
  Button(*window)->click();
  EXPECT_TRUE(errors_.empty());
  // Written back, the value has neither its quotes nor its surrounding blanks, so reading it again
  // gives the same text the edit showed.
  EXPECT_NE(FileBytes().find("[USER]\r\nConsumer_key=c  k\r\n"), std::string::npos) << FileBytes();
  EXPECT_NE(FileBytes().find("\r\nAccess_Token_Secret=ats\r\n"), std::string::npos) << FileBytes();
}

// ---- Fields the file could not give back ------------------------------------

TEST_F(SettingWindowTest, PastedLineBreaksAreRefusedAndNothingIsWritten) {
  const std::string before = "[USER]\r\nConsumer_key=old\r\nID_Pass=x\r\n";
  WriteFile(before);
  auto window = OpenWindow();
  Enter(*window, {"", "cs", "at", "ats", "user", "pass"});
  // Pasting from the clipboard is how a line break can reach the edit; the assertion below makes
  // sure the edit kept the breaks, since otherwise the refusal would never be tested.
  QApplication::clipboard()->setText("ck\n[SYSTEM]\nPORT=1");
  Edit(*window, "EdCKey")->selectAll();
  Edit(*window, "EdCKey")->paste();
  ASSERT_EQ(Edit(*window, "EdCKey")->text(), "ck\n[SYSTEM]\nPORT=1")
      << "the edit kept the line breaks";

  // A newline in a value would begin a new line in the file, here a [SYSTEM] section with its own
  // PORT, so the press is refused before anything is written.
  Button(*window)->click();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Consumer key holds a line break. Nothing was written.");
  EXPECT_EQ(Find(*window, "LStatus")->property("text").toString(), "Nothing was written.");
  EXPECT_EQ(FileBytes(), before);
  // The token stays empty, since this window had no successful press before the refused one.
  EXPECT_TRUE(Token(*window)->text().isEmpty());
}

TEST_F(SettingWindowTest, RefusedFieldIsNamedByItsLabelAndNothingIsWritten) {
  struct Case {
    const char* name;
    Fields fields;
    const char* error;
  };
  // 2048 bytes, one more than the 2047 the message names as the limit.
  const std::string tooLong(2048, 't');
  const Case cases[] = {
      {"secret with a trailing blank",
       {"ck", "cs", "at", "ats ", "user", "pass"},
       "Access Token Secret begins or ends with a blank."},
      {"secret with a leading tab",
       {"ck", "\tcs", "at", "ats", "user", "pass"},
       "Consumer secret begins or ends with a blank."},
      {"token in quotes",
       {"ck", "cs", "'at'", "ats", "user", "pass"},
       "Access Token is enclosed in quotes."},
      {"token too long",
       {"ck", "cs", tooLong, "ats", "user", "pass"},
       "Access Token is longer than 2047 bytes."},
      {"the first of two refused fields",
       {"ck", "cs", "at\r", " ats", "user", "pass"},
       "Access Token holds a line break."},
  };
  // A press with good fields first, so that the file and the token shown are
  // there to stay unchanged.
  WriteFile("[SYSTEM]\r\nPORT=8080\r\n");
  auto window = OpenWindow();
  Enter(*window, {"ck", "cs", "at", "ats", "user", "pass"});
  Button(*window)->click();
  ASSERT_TRUE(errors_.empty());
  const std::string written = FileBytes();
  const QString token = Token(*window)->text();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    Fields fields = c.fields;
    // With a different password, any write that slipped through would change ID_Pass and so the
    // file, which the comparison with written would catch.
    fields.password = "other";  // a written digest would differ
    Enter(*window, fields);
    // In the last case both Access Token and Access Token Secret are bad, and only the first is
    // named: the press stops at the first refused field.
    Button(*window)->click();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], QString::fromUtf8(c.error) + " Nothing was written.");
    EXPECT_EQ(FileBytes(), written);
    EXPECT_EQ(Token(*window)->text(), token);
  }
}

// The account and password are stored only as a digest: any text will do.
TEST_F(SettingWindowTest, AccountAndPasswordMayHoldAnyText) {
  auto window = OpenWindow();
  // Quotes, blanks and a line break in these two fields would be refused in the others, but these
  // two reach the file only through the digest.
  Enter(*window, {"ck", "cs", "at", "ats", " \"us\ner\" ", "'pw '"});
  Button(*window)->click();
  EXPECT_TRUE(errors_.empty());
  // The credential is the account, a colon and the password joined as typed, with nothing trimmed
  // or unquoted.
  const std::string basic = OpenSslBase64(" \"us\ner\" :'pw '");
  EXPECT_EQ(Token(*window)->text().toStdString(), basic);
  EXPECT_EQ(Stored("ID_Pass"), OpenSslMd5Hex(basic));
}

// ---- The Basic credential -------------------------------------------------

TEST_F(SettingWindowTest, CredentialIsEncodedWholeAsTypedAndOnlyItsDigestStored) {
  struct Case {
    const char* name;
    std::string account;
    std::string password;
    std::size_t base64Length;  // 0: not checked
  };
  // The Base64 length is 4 × ceil(bytes / 3): 46 + 1 + 46 = 93 bytes gives 31 × 4 = 124, 94 bytes
  // gives 32 × 4 = 128, and 100 + 1 + 99 = 200 bytes gives 67 × 4 = 268.
  const Case cases[] = {
      {"account holding a colon", "domain:user", "pw", 0},
      {"blanks around both", " user ", " pw ", 0},
      {"93 bytes, the longest a 128-character buffer holds", std::string(46, 'a'),
       std::string(46, 'b'), 124},
      {"94 bytes", std::string(47, 'a'), std::string(46, 'b'), 128},
      {"200 bytes", std::string(100, 'a'), std::string(99, 'b'), 268},
      {"non-ASCII, UTF-8 bytes", "usér", "pässワード", 0},
  };
  auto window = OpenWindow();
  // The OAuth fields stay the same for every case, so each press differs from the last only in the
  // account and password.
  Enter(*window, {"ck", "cs", "at", "ats", "", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Edit(*window, "EdAcc")->setText(Utf8(c.account));
    Edit(*window, "EdPass")->setText(Utf8(c.password));
    Button(*window)->click();

    // An account holding a colon is encoded whole, with no split at its colon, and a non-ASCII
    // value is encoded from its UTF-8 bytes, as Utf8 put them into the edit.
    const std::string expected = OpenSslBase64(c.account + ":" + c.password);
    EXPECT_EQ(Token(*window)->text().toStdString(), expected);
    if (c.base64Length != 0) {
      EXPECT_EQ(expected.size(), c.base64Length);
    }
    EXPECT_EQ(Stored("ID_Pass"), OpenSslMd5Hex(expected));
    if (!c.password.empty()) {
      // This is skipped for an empty password, because finding an empty string matches at position
      // 0.
      EXPECT_EQ(FileBytes().find(c.password), std::string::npos) << "only the digest is stored";
    }
  }
  // After the loop the edit holds the last case's account, and the press left it as typed.
  EXPECT_EQ(Edit(*window, "EdAcc")->text().toStdString(), "usér") << "fields keep what was typed";
  EXPECT_TRUE(errors_.empty());
}

// curl is the kind of client the proxy serves: its Basic token for the same
// account and password must be the text the window shows.
TEST_F(SettingWindowTest, ShownTokenEqualsCurlsTokenForANonAsciiPassword) {
  const QString password = QString::fromUtf8("pässワード");
  auto window = OpenWindow();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  Edit(*window, "EdAcc")->setFocus();
  // keyClicks sends real key events to the account edit, so at least one field is filled the way a
  // user would type it, not only through setText.
  QTest::keyClicks(Edit(*window, "EdAcc"), "user");
  Edit(*window, "EdPass")->setText(password);
  QTest::mouseClick(Button(*window), Qt::LeftButton);

  QTcpServer server;
  // Port 0 lets the system choose a free port, which serverPort then gives to the URL curl
  // requests.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QProcess curl;
  curl.start("curl",
             {"-s", "-o", "/dev/null", "-u", "user:" + password,
              QString("http://127.0.0.1:%1/1/statuses/update.xml").arg(server.serverPort())});
  ASSERT_TRUE(server.waitForNewConnection(30000)) << "curl did not connect";
  QTcpSocket* client = server.nextPendingConnection();
  QByteArray request;
  // The loop reads until the blank line that ends the request headers, since the Authorization
  // header may arrive over several reads.
  while (!request.contains("\r\n\r\n") && client->waitForReadyRead(30000))
    request += client->readAll();
  // Answering and closing lets curl finish instead of waiting on the connection until its timeout.
  client->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  client->waitForBytesWritten(30000);
  client->disconnectFromHost();
  curl.waitForFinished(30000);

  const auto match =
      QRegularExpression("\r\nAuthorization: Basic ([A-Za-z0-9+/=]+)\r\n").match(request);
  ASSERT_TRUE(match.hasMatch()) << request.toStdString();
  const QString token = match.captured(1);
  EXPECT_EQ(Token(*window)->text(), token);
  EXPECT_EQ(Stored("ID_Pass"), OpenSslMd5Hex(token.toStdString()));
}

// ---- Refused writes -------------------------------------------------------

TEST_F(SettingWindowTest, RefusedWriteShowsThePathInTheErrorBoxAndWritesNothing) {
  // Even root cannot make a folder where a regular file stands.
  const QString blocker = folder_.FilePath("user");
  {
    // An empty regular file named "user" stands where the settings file's folder would have to be
    // created.
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  path_ = (blocker + "/mornel_pellix.ini").toStdString();

  auto window = OpenWindow();
  // The window is shown, so isVisible below shows that the refused write leaves it open rather
  // than closing it.
  window->show();
  Enter(*window, {"ck", "cs", "at", "ats", "user", "pass"});
  Button(*window)->click();

  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], QString::fromStdString(path_) + QString::fromUtf8(" に書き込めません."));
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(Token(*window)->text().isEmpty());
  // The blocker is still an empty file, so the refused write put nothing into it.
  EXPECT_EQ(QFileInfo(blocker).size(), 0);
}

TEST_F(SettingWindowTest, AfterARefusedWriteTheOldTokenStaysAndTheButtonWorksAgain) {
  const QString parent = folder_.FilePath("user");
  path_ = (parent + "/mornel_pellix.ini").toStdString();
  auto window = OpenWindow();
  Enter(*window, {"ck", "cs", "at", "ats", "user", "pass"});
  Button(*window)->click();  // makes the missing folder
  ASSERT_TRUE(errors_.empty());
  ASSERT_EQ(Token(*window)->text(), "dXNlcjpwYXNz");

  // The folder made by the first press is replaced by an empty file of the same name, so the next
  // write fails in the same way as in the test above.
  ASSERT_TRUE(QDir(parent).removeRecursively());
  {
    QFile file(parent);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  Edit(*window, "EdPass")->setText("other");
  Button(*window)->click();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(errors_[0].endsWith(QString::fromUtf8(" に書き込めません.")));
  // The refused press leaves the token of the earlier successful press, not one for the new
  // password.
  EXPECT_EQ(Token(*window)->text(), "dXNlcjpwYXNz");

  ASSERT_TRUE(QFile::remove(parent));
  // Once the blocker is gone the same press succeeds: the folder is made again, no second error is
  // added, and token and digest now follow the password "other".
  Button(*window)->click();
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_EQ(Token(*window)->text(), QString::fromStdString(OpenSslBase64("user:other")));
  EXPECT_EQ(Stored("ID_Pass"), OpenSslMd5Hex(OpenSslBase64("user:other")));
}

}  // namespace
}  // namespace pellix::setting
