/*
 * Checks IniFile byte for byte: each case writes exact bytes into a fresh TempFolder, then reads
 * or writes through a new IniFile and compares the value returned or the whole file afterwards.
 * Table-driven parameterized suites cover text values, integers for the port, and writes,
 * including where new keys and sections land, line ends, a byte order mark, and one caller
 * spelling of names replacing another. Further tests cover file and folder modes, writing through
 * a symbolic link, and refused writes, each of which throws EIniFileException carrying the path
 * plus kCannotWrite. Permission bits and a file-size limit make writes fail; the tests relying on
 * permission bits skip when run as root.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "tests/settings/TempFolder.h"

namespace pellix {
namespace {

using testutil::ModeOf;
using testutil::ReadBytes;
using testutil::TempFolder;
using testutil::WriteBytes;

// The suffix every refusal message carries after the path; the leading blank separates it from the
// path. ErrorMessageBytes pins its exact bytes.
const std::string kCannotWrite = " に書き込めません";

// ---------------------------------------------------------------------------
// Reading text

struct ReadCase {
  // Used as the test name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string file;
  const char* section;
  const char* key;
  std::string expected;  // "<default>" when the default must come back
};

// A sentinel no case uses as a real value: getting it back proves the key was not found, while
// EmptyValueIsNotDefault shows an empty value is still a found value.
const std::string kDefault = "<default>";

std::vector<ReadCase> ReadCases() {
  // 3000 is over the limit and 2047 is the limit. CutAfterQuotesRemoved shows quotes are removed
  // before the cut: "\"" plus 2047 v's plus "\"" is 2049 characters; cutting first would leave a
  // lone opening quote, which is kept, not v2047.
  const std::string v3000(3000, 'v');
  const std::string v2047(2047, 'v');
  // Names match in any letter case, but only the first section of a name is searched
  // (OnlyFirstSectionOfName) and the first matching key wins (DuplicateKeyFirstWins). Quotes are
  // removed only as one matching pair at both ends, after blanks are trimmed.
  return {
      {"Plain", "[USER]\r\nConsumer_key=abc\r\n", "USER", "Consumer_key", "abc"},
      {"OtherCaseSectionAndKey", "[user]\r\nconsumer_KEY=abc\r\n", "USER", "Consumer_key", "abc"},
      {"CallerNamesInOtherCase", "[USER]\r\nConsumer_key=abc\r\n", "User", "CONSUMER_KEY", "abc"},
      {"BlanksAroundEverything", "  [ USER ] \t\r\n \tConsumer_key \t=  a b \t \r\n", "USER",
       "Consumer_key", "a b"},
      {"DoubleQuotes", "[USER]\r\nk=\"  q  \"\r\n", "USER", "k", "  q  "},
      {"SingleQuotes", "[USER]\r\nk='q'\r\n", "USER", "k", "q"},
      {"QuotesAfterTrim", "[USER]\r\nk=  \"q\"  \r\n", "USER", "k", "q"},
      {"EmptyQuotes", "[USER]\r\nk=\"\"\r\n", "USER", "k", ""},
      {"MismatchedQuotesKept", "[USER]\r\nk=\"q'\r\n", "USER", "k", "\"q'"},
      {"LoneQuoteKept", "[USER]\r\nk=\"\r\n", "USER", "k", "\""},
      {"InnerQuotesKept", "[USER]\r\nk=a\"b\"\r\n", "USER", "k", "a\"b\""},
      {"OnlyOnePairRemoved", "[USER]\r\nk=\"\"q\"\"\r\n", "USER", "k", "\"q\""},
      {"CutTo2047", "[USER]\r\nk=" + v3000 + "\r\n", "USER", "k", v2047},
      {"Exactly2047Kept", "[USER]\r\nk=" + v2047 + "\r\n", "USER", "k", v2047},
      {"CutAfterQuotesRemoved", "[USER]\r\nk=\"" + v2047 + "\"\r\n", "USER", "k", v2047},
      {"SplitAtFirstEquals", "[USER]\r\nk=a=b\r\n", "USER", "k", "a=b"},
      {"EmptyValueIsNotDefault", "[USER]\r\nk=\r\n", "USER", "k", ""},
      {"DuplicateKeyFirstWins", "[USER]\r\nk=1\r\nK=2\r\n", "USER", "k", "1"},
      {"OnlyFirstSectionOfName", "[USER]\r\na=1\r\n[user]\r\nk=2\r\n", "USER", "k", kDefault},
      {"KeyOutsideAnySection", "k=top\r\n[USER]\r\na=1\r\n", "USER", "k", kDefault},
      {"KeyOfAnotherSection", "[SYSTEM]\r\nk=1\r\n[USER]\r\na=1\r\n", "USER", "k", kDefault},
      {"KeyAfterSectionEnds", "[USER]\r\na=1\r\n[SYSTEM]\r\nk=1\r\n", "USER", "k", kDefault},
      {"CommentIsNotAKey", "[USER]\r\n;k=1\r\n", "USER", "k", kDefault},
      {"IndentedCommentIsNotAKey", "[USER]\r\n  ;k=1\r\n", "USER", "k", kDefault},
      {"LineWithoutEqualsIsNotAKey", "[USER]\r\nk\r\n", "USER", "k", kDefault},
      {"UnclosedBracketIsNotASection", "[USER\r\nk=1\r\n", "USER", "k", kDefault},
      {"MissingSection", "[SYSTEM]\r\nPORT=1\r\n", "USER", "k", kDefault},
      {"MissingKey", "[USER]\r\na=1\r\n", "USER", "k", kDefault},
      {"EmptyFile", "", "USER", "k", kDefault},
      {"LfOnly", "[USER]\nk=abc\n", "USER", "k", "abc"},
      {"NoFinalLineEnd", "[USER]\r\nk=abc", "USER", "k", "abc"},
      {"Utf8ByteOrderMark", "\xEF\xBB\xBF[USER]\r\nk=abc\r\n", "USER", "k", "abc"},
      {"EightBitBytesKept", "[USER]\r\nk=\x82\xA0\xE9\r\n", "USER", "k", "\x82\xA0\xE9"},
  };
}

// Test output names the case instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadStringTest : public ::testing::TestWithParam<ReadCase> {};

// Each case gets its own folder. The second check proves reading leaves the file's bytes
// unchanged.
TEST_P(ReadStringTest, ReadsValue) {
  const ReadCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  WriteBytes(path, c.file);
  EXPECT_EQ(IniFile(path).ReadString(c.section, c.key, kDefault), c.expected);
  EXPECT_EQ(ReadBytes(path), c.file) << "reading changed the file";
}

INSTANTIATE_TEST_SUITE_P(Ini, ReadStringTest, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reading integers (the proxy's port)

struct IntegerCase {
  const char* name;
  std::optional<std::string> value;  // the text after "PORT="; nullopt: no key line at all
  std::int32_t expected;
};

// No valid case below parses to 80, so getting 80 back means the text was rejected.
constexpr std::int32_t kPortDefault = 80;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

std::vector<IntegerCase> IntegerCases() {
  // Worked values: "$1F90" and "0x1F90" are 0x1F90 = 8080; "-$10" is -16, yet a sign before "0x"
  // is rejected. Decimal 2147483648 is out of range and gives the default, while hex 0x80000000 is
  // taken as a 32-bit pattern and gives the minimum. Only one quote pair is removed and blanks
  // inside it are not trimmed, so a blank before the digits is accepted but one after them is not.
  return {
      {"Decimal", "8080", 8080},
      {"BlanksAroundValue", "  8080  ", 8080},
      {"LeadingZeros", "0000000000000008080", 8080},
      {"ZeroXPrefix", "0x1F90", 8080},
      {"ZeroXPrefixUpperAndLowerDigits", "0X1f90", 8080},
      {"ZeroXZero", "0x0", 0},
      {"ZeroXAloneIsNotANumber", "0x", kPortDefault},
      {"ZeroXWithoutHexDigit", "0xG", kPortDefault},
      {"DollarPrefix", "$1F90", 8080},
      {"XPrefix", "x1F90", 8080},
      {"UpperXPrefix", "X1F90", 8080},
      {"DollarAlone", "$", kPortDefault},
      {"PlusSign", "+8080", 8080},
      {"MinusSign", "-1", -1},
      {"SignAlone", "-", kPortDefault},
      {"MinusDollar", "-$10", -16},
      {"SignBeforeZeroXIsNotHex", "-0x10", kPortDefault},
      {"BlankInsideQuotesBeforeDigits", "\" 8080\"", 8080},
      {"BlankInsideQuotesAfterDigits", "\"8080 \"", kPortDefault},
      {"LettersAfterDigits", "8080abc", kPortDefault},
      {"BlankBetweenDigits", "80 80", kPortDefault},
      {"HexDigitsWithoutPrefix", "1F90", kPortDefault},
      {"Fraction", "80.5", kPortDefault},
      {"EmptyValue", "", kPortDefault},
      {"MissingKey", std::nullopt, kPortDefault},
      {"Int32Max", "2147483647", kMax},
      {"Int32MaxPlusOne", "2147483648", kPortDefault},
      {"Int32Min", "-2147483648", kMin},
      {"Int32MinMinusOne", "-2147483649", kPortDefault},
      {"FarBeyond32Bits", "99999999999999999999", kPortDefault},
      {"HexInt32Max", "0x7FFFFFFF", kMax},
      // Hexadecimal text is a 32-bit pattern, as Pascal's StrToIntDef reads it.
      {"HexHighBitIsNegative", "0x80000000", kMin},
      {"HexAllOnesIsMinusOne", "0xFFFFFFFF", -1},
      {"HexBeyond32Bits", "0x100000000", kPortDefault},
  };
}

void PrintTo(const IntegerCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ReadIntegerTest, ReadsPort) {
  const IntegerCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  // With nullopt only the section header is written, so the key is absent rather than empty.
  WriteBytes(path, "[SYSTEM]\r\n" + (c.value ? "PORT=" + *c.value + "\r\n" : std::string()));
  EXPECT_EQ(IniFile(path).ReadInteger("SYSTEM", "PORT", kPortDefault), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ini, ReadIntegerTest, ::testing::ValuesIn(IntegerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder does not exist: reading must return the defaults without creating it, and FileName()
// gives back the path exactly as passed.
TEST(IniRead, MissingFileGivesDefaultsAndCreatesNothing) {
  TempFolder dir;
  const std::string folder = dir / "oauth_pellix";
  const std::string path = folder + "/settings.ini";
  IniFile ini(path);
  EXPECT_EQ(ini.FileName(), path);
  EXPECT_EQ(ini.ReadString("USER", "Consumer_key", ""), "");
  EXPECT_EQ(ini.ReadString("USER", "Consumer_key", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("SYSTEM", "PORT", 80), 80);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// ---------------------------------------------------------------------------
// Writing

struct Write {
  const char* section;
  const char* key;
  std::string value;
};

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::vector<Write> writes;
  // The whole file's bytes after all writes of the case.
  std::string after;
};

// What the settings tool writes on each press of its button.
const std::vector<Write> kToolWrites = {
    {"USER", "Consumer_key", "ck"},
    {"USER", "Consumer_secret", "cs"},
    {"USER", "Access_Token", "at"},
    {"USER", "Access_Token_Secret", "ats"},
    {"USER", "ID_Pass", "0123456789abcdef0123456789abcdef"},
};
// What kToolWrites produce inside a [USER] section: in write order, each with CRLF.
const std::string kToolLines =
    "Consumer_key=ck\r\n"
    "Consumer_secret=cs\r\n"
    "Access_Token=at\r\n"
    "Access_Token_Secret=ats\r\n"
    "ID_Pass=0123456789abcdef0123456789abcdef\r\n";

// Applying the tool's writes twice must give the same file as once, showing a second press
// replaces the lines instead of adding them again.
std::vector<Write> Twice(const std::vector<Write>& writes) {
  std::vector<Write> all = writes;
  all.insert(all.end(), writes.begin(), writes.end());
  return all;
}

// Traced rules: a replaced line is rewritten whole in the caller's spelling without blanks, while
// the header keeps its own; a new key goes right after the section's last key line, or after the
// header when the section has none, so it lands before blank lines and comments that precede the
// next section; a new line always ends in CRLF, even in an LF-only file; a missing final line end
// is added only when something is appended after that line.
std::vector<WriteCase> WriteCases() {
  // A comment before the section and a blank-padded hex port must both survive the writes
  // unchanged.
  const std::string handWrittenSystem = "; port for the proxy\r\n[SYSTEM]\r\nPORT = 0x1F90 \r\n";
  return {
      {"FirstWriteOfTheTool", std::nullopt, kToolWrites, "[USER]\r\n" + kToolLines},
      {"EmptyFile", "", {{"USER", "k", "v"}}, "[USER]\r\nk=v\r\n"},
      {"ReplaceInPlace",
       "[USER]\r\nConsumer_key=old\r\nConsumer_secret=s\r\n",
       {{"USER", "Consumer_key", "new"}},
       "[USER]\r\nConsumer_key=new\r\nConsumer_secret=s\r\n"},
      {"ReplaceWritesTheGivenName",
       "[user]\r\n  consumer_KEY = old \r\n",
       {{"USER", "Consumer_key", "new"}},
       "[user]\r\nConsumer_key=new\r\n"},
      {"ReplaceFirstOfDuplicates",
       "[USER]\r\nk=1\r\nk=2\r\n",
       {{"USER", "k", "3"}},
       "[USER]\r\nk=3\r\nk=2\r\n"},
      {"ValueWrittenUnchanged",
       "[USER]\r\n",
       {{"USER", "k", "  a \"b\" = c  "}},
       "[USER]\r\nk=  a \"b\" = c  \r\n"},
      {"AddKeyBeforeNextSection",
       "[USER]\r\na=1\r\n\r\n; the port\r\n[SYSTEM]\r\nPORT=8080\r\n",
       {{"USER", "b", "2"}},
       "[USER]\r\na=1\r\nb=2\r\n\r\n; the port\r\n[SYSTEM]\r\nPORT=8080\r\n"},
      {"AddKeyAfterCommentBetweenKeys",
       "[USER]\r\na=1\r\n; about c\r\nc=3\r\n",
       {{"USER", "b", "2"}},
       "[USER]\r\na=1\r\n; about c\r\nc=3\r\nb=2\r\n"},
      {"AddKeyToEmptySection",
       "[USER]\r\n\r\n[SYSTEM]\r\nPORT=1\r\n",
       {{"USER", "k", "v"}},
       "[USER]\r\nk=v\r\n\r\n[SYSTEM]\r\nPORT=1\r\n"},
      {"AddKeyBesideCommentedOutKey",
       "[USER]\r\n;k=old\r\n",
       {{"USER", "k", "new"}},
       "[USER]\r\nk=new\r\n;k=old\r\n"},
      {"KeyOutsideSectionsUntouched",
       "k=top\r\n[USER]\r\n",
       {{"USER", "k", "v"}},
       "k=top\r\n[USER]\r\nk=v\r\n"},
      {"AddSectionAtEnd",
       "[SYSTEM]\r\nPORT=8080\r\n",
       {{"USER", "k", "v"}},
       "[SYSTEM]\r\nPORT=8080\r\n[USER]\r\nk=v\r\n"},
      {"HandWrittenSystemBeforeUser", handWrittenSystem, Twice(kToolWrites),
       handWrittenSystem + "[USER]\r\n" + kToolLines},
      {"HandWrittenSystemAfterUser", "[USER]\r\nConsumer_key=old\r\n\r\n" + handWrittenSystem,
       Twice(kToolWrites), "[USER]\r\n" + kToolLines + "\r\n" + handWrittenSystem},
      {"OtherSectionsAndKeysKept",
       "[USER]\r\nExtra=1\r\nConsumer_key=old\r\n[OTHER]\r\nConsumer_key=x\r\n",
       {{"USER", "Consumer_key", "new"}, {"USER", "Access_Token", "t"}},
       "[USER]\r\nExtra=1\r\nConsumer_key=new\r\nAccess_Token=t\r\n[OTHER]\r\nConsumer_key=x\r\n"},
      {"LfOnlyFileKeepsItsLineEnds",
       "[USER]\nConsumer_key=old\nx=1\n\n[SYSTEM]\nPORT=8080\n",
       {{"USER", "Consumer_key", "new"}, {"USER", "ID_Pass", "d"}},
       "[USER]\nConsumer_key=new\nx=1\nID_Pass=d\r\n\n[SYSTEM]\nPORT=8080\n"},
      {"NoFinalLineEndReplace", "[USER]\r\nk=1", {{"USER", "k", "2"}}, "[USER]\r\nk=2"},
      {"NoFinalLineEndAddKey", "[USER]\r\na=1", {{"USER", "b", "2"}}, "[USER]\r\na=1\r\nb=2\r\n"},
      {"NoFinalLineEndAddSection",
       "[SYSTEM]\r\nPORT=8080",
       {{"USER", "k", "v"}},
       "[SYSTEM]\r\nPORT=8080\r\n[USER]\r\nk=v\r\n"},
      {"ByteOrderMarkKept",
       "\xEF\xBB\xBF[USER]\r\nk=1\r\n",
       {{"USER", "k", "2"}},
       "\xEF\xBB\xBF[USER]\r\nk=2\r\n"},
  };
}

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteStringTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteStringTest, WritesFile) {
  const WriteCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  if (c.before) WriteBytes(path, *c.before);
  // A fresh IniFile for each write, so every write must start from what the previous one put on
  // disk.
  for (const Write& w : c.writes) IniFile(path).WriteString(w.section, w.key, w.value);
  EXPECT_EQ(ReadBytes(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(Ini, WriteStringTest, ::testing::ValuesIn(WriteCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IniWrite, WrittenValuesReadBackAndPortSurvives) {
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  // Lower-case names and a hex port: the writes add [USER] without disturbing [system], and PORT
  // still reads 8080 through an upper-case lookup.
  WriteBytes(path, "[system]\r\nport=0x1F90\r\n");
  IniFile ini(path);
  for (const Write& w : kToolWrites) ini.WriteString(w.section, w.key, w.value);
  for (const Write& w : kToolWrites) EXPECT_EQ(ini.ReadString(w.section, w.key, ""), w.value);
  EXPECT_EQ(ini.ReadInteger("SYSTEM", "PORT", 80), 8080);
}

TEST(IniWrite, NewFileHasMode0600InNewFolder0700) {
  TempFolder dir;
  // Under umask 022 a plain create would give 0644 and 0755; 0600 and 0700 show the modes are set
  // regardless of umask, on both new folder levels.
  const testutil::ScopedUmask umask(022);
  const std::string path = dir / "config/oauth_pellix/settings.ini";
  IniFile(path).WriteString("USER", "Consumer_secret", "s");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "config/oauth_pellix"), 0700u);
  EXPECT_EQ(ModeOf(dir / "config"), 0700u);
}

TEST(IniWrite, ExistingFileKeepsItsMode) {
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  WriteBytes(path, "[USER]\r\n");
  // An existing 0640 file stays 0640 after the write.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  IniFile(path).WriteString("USER", "k", "v");
  EXPECT_EQ(ModeOf(path), 0640u);
}

// After the write the link must still be a link, with the new bytes in its target.
TEST(IniWrite, WritesThroughSymbolicLink) {
  TempFolder dir;
  const std::string real = dir / "real.ini";
  const std::string link = dir / "settings.ini";
  WriteBytes(real, "[USER]\r\n");
  std::filesystem::create_symlink(real, link);
  IniFile(link).WriteString("USER", "k", "v");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadBytes(real), "[USER]\r\nk=v\r\n");
}

// Every way a write can be refused gives the same message: the path given, then
// the fixed Japanese text.
void ExpectRefused(const std::string& path) {
  // ADD_FAILURE is reached only when nothing was thrown; an exception of any other type escapes
  // and fails the test.
  try {
    IniFile(path).WriteString("USER", "Consumer_key", "ck");
    ADD_FAILURE() << "write to " << path << " was not refused";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), path + kCannotWrite);
  }
}

TEST(IniWrite, FolderThatCannotBeCreatedIsRefused) {
  TempFolder dir;
  // plainfile is a regular file, so no folder can be created beneath it, one level down or two;
  // the file itself must stay unchanged.
  WriteBytes(dir / "plainfile", "x");
  ExpectRefused(dir / "plainfile/settings.ini");
  ExpectRefused(dir / "plainfile/deeper/settings.ini");
  EXPECT_EQ(ReadBytes(dir / "plainfile"), "x");
}

TEST(IniWrite, ErrorMessageBytes) {
  // "に書き込めません" in UTF-8, spelled out so that the source encoding cannot hide a fault.
  EXPECT_EQ(std::string(EIniFileException("/x/y.ini").what()),
            "/x/y.ini \xE3\x81\xAB\xE6\x9B\xB8\xE3\x81\x8D\xE8\xBE\xBC\xE3\x82\x81\xE3\x81\xBE"
            "\xE3\x81\x9B\xE3\x82\x93");
}

// Root's writes are not stopped by permission bits, so the tests that rely on them skip under
// root.
bool PermissionBitsBindUs() {
  return ::geteuid() != 0;
}

TEST(IniWrite, ReadOnlyFolderIsRefused) {
  if (!PermissionBitsBindUs()) {
    GTEST_SKIP() << "running as root: permission bits do not stop root's writes "
                    "(FolderThatCannotBeCreatedIsRefused checks the message instead)";
  }
  TempFolder dir;
  const std::string folder = dir / "ro";
  const std::string path = folder + "/settings.ini";
  std::filesystem::create_directory(folder);
  WriteBytes(path, "[USER]\r\nConsumer_key=old\r\n");
  // Both replacing the existing file and creating a new one must be refused in a folder without
  // write permission.
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  ExpectRefused(path);
  ExpectRefused(folder + "/absent.ini");
  // Restored so the file can be read back; the old bytes show the refused write changed nothing.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(ReadBytes(path), "[USER]\r\nConsumer_key=old\r\n");
  EXPECT_FALSE(std::filesystem::exists(folder + "/absent.ini"));
}

TEST(IniWrite, ReadOnlyFileIsRefused) {
  if (!PermissionBitsBindUs()) {
    GTEST_SKIP() << "running as root: permission bits do not stop root's writes";
  }
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  WriteBytes(path, "[USER]\r\nConsumer_key=old\r\n");
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  ExpectRefused(path);
  EXPECT_EQ(ReadBytes(path), "[USER]\r\nConsumer_key=old\r\n");
}

// A full disk, made with a file size limit (which binds root too): the failed
// write leaves the keys written before it and no half-written or stray file.
TEST(IniWrite, FailedWriteKeepsEarlierKeysAndLeavesNoPartialFile) {
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  IniFile ini(path);
  ini.WriteString("USER", "Consumer_key", "ck");
  const std::optional<std::string> written = ReadBytes(path);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Writing beyond RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it
  // makes the write fail with an error instead. The 4096-byte value is far over the 1024-byte
  // limit.
  small.rlim_cur = 1024;
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool refused = false;
  std::string message;
  try {
    ini.WriteString("USER", "Consumer_secret", std::string(4096, 's'));
  } catch (const EIniFileException& e) {
    refused = true;
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(refused);
  EXPECT_EQ(message, path + kCannotWrite);
  // The file still holds exactly the bytes of the first write.
  EXPECT_EQ(ReadBytes(path), written);
  EXPECT_EQ(ini.ReadString("USER", "Consumer_key", ""), "ck");
  // Only settings.ini may remain in the folder: no temporary or partial file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});
}

}  // namespace
}  // namespace pellix
