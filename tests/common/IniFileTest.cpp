/*
 * Tests IniFile on real files in a temporary folder: each case writes exact bytes with WriteBytes
 * and compares with ReadBytes, CRLF and BOM included. Reading is matched case-insensitively with
 * blanks trimmed, one pair of quotes removed and values cut to 2047 bytes. Writing replaces or
 * inserts single lines, keeps unrelated bytes, line ends and file modes, and removes keys and
 * sections. The tests also check that refused writes, for a bad value or a file system that says
 * no, leave the file as it was. CheckValue is judged against the reader itself, so accepted values
 * are those that read back unchanged.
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
#include <stdexcept>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "common/Result.h"
#include "tests/support/NamedCases.h"
#include "tests/support/TempFolder.h"

namespace pellix {
namespace {

using test::ModeOf;
using test::PrintTo;
using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

// The suffix after the path in every refused write's message; ErrorMessageBytes pins its bytes.
const std::string kCannotWrite = " に書き込めません";

// ---------------------------------------------------------------------------
// Reading text

struct ReadCase {
  const char* name;
  std::string file;
  const char* section;
  const char* key;
  std::string expected;  // "<default>" when the default must come back
};

// No case file holds this text as a value, so getting it back shows the key was not found.
const std::string kDefault = "<default>";

// The cases cover four things. First, name matching ignores letter case and surrounding blanks.
// Second, a value is trimmed, loses one pair of matching outer quotes after trimming, and is then
// cut to 2047 bytes. Third, only the first section of a name and the first duplicate key count,
// and comments, lines without '=' and keys outside the section do not. Fourth, the file form may
// be LF only, lack a final line end, or start with a BOM.
std::vector<ReadCase> ReadCases() {
  // CutAfterQuotesRemoved puts these 2047 bytes inside quotes, 2049 on the line, and gets all 2047
  // back: the cut comes after quote removal.
  const std::string v3000(3000, 'v');
  const std::string v2047(2047, 'v');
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

class ReadStringTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadStringTest, ReadsValue) {
  const ReadCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  WriteBytes(path, c.file);
  EXPECT_EQ(IniFile(path).ReadString(c.section, c.key, kDefault), c.expected);
  // Reading must leave the file's bytes as they were.
  EXPECT_EQ(ReadBytes(path), c.file) << "reading changed the file";
}

INSTANTIATE_TEST_SUITE_P(Ini, ReadStringTest, ::testing::ValuesIn(ReadCases()), test::CaseName());

// ---------------------------------------------------------------------------
// Reading integers (the proxy's port)

struct IntegerCase {
  const char* name;
  std::optional<std::string> value;  // the text after "PORT="; nullopt: no key line at all
  std::int32_t expected;
};

// No accepted case yields 80, so a result of 80 always means the reader fell back to this default.
constexpr std::int32_t kPortDefault = 80;
// Decimal text must fit int32: both limits are read, and one past either limit is refused.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Accepted forms are an optional sign, then decimal with leading zeros, or hexadecimal after 0x,
// 0X, $, x or X. The sign may come before $ ("-$10" is -16) but not before 0x. Inside quotes a
// leading blank is accepted but a trailing one refuses the value. Digits with letters, inner
// blanks or a fraction are refused.
std::vector<IntegerCase> IntegerCases() {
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

class ReadIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ReadIntegerTest, ReadsPort) {
  const IntegerCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  // A nullopt value writes no PORT line at all, which is what separates MissingKey from
  // EmptyValue.
  WriteBytes(path, "[SYSTEM]\r\n" + (c.value ? "PORT=" + *c.value + "\r\n" : std::string()));
  EXPECT_EQ(IniFile(path).ReadInteger("SYSTEM", "PORT", kPortDefault), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ini, ReadIntegerTest, ::testing::ValuesIn(IntegerCases()),
                         test::CaseName());

// Reads from a path whose folder is absent give the defaults, and the folder is not created.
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
// The lines those five writes give, in write order, each ending in CRLF; the cases expect them
// right after a [USER] header.
const std::string kToolLines =
    "Consumer_key=ck\r\n"
    "Consumer_secret=cs\r\n"
    "Access_Token=at\r\n"
    "Access_Token_Secret=ats\r\n"
    "ID_Pass=0123456789abcdef0123456789abcdef\r\n";

// Doubles the tool's writes, so a second press must rewrite each line in place and add none.
std::vector<Write> Twice(const std::vector<Write>& writes) {
  std::vector<Write> all = writes;
  all.insert(all.end(), writes.begin(), writes.end());
  return all;
}

// Cases for where writes land. A found key's line is rewritten whole as name=value with the
// caller's spelling and no blanks, and only the first duplicate changes. A new key goes after the
// section's last key line, or right after its header when it has none. It goes before blank lines
// and comments that lead to the next section. A missing section is appended at the end of the
// file.
std::vector<WriteCase> WriteCases() {
  // A hand-written SYSTEM section with a comment, blanks around '=' and a hexadecimal port; two
  // rounds of the tool's writes must leave it byte for byte.
  const std::string handWrittenSystem = "; port for the proxy\r\n[SYSTEM]\r\nPORT = 0x1F90 \r\n";
  // Line ends: a rewritten line keeps the end it had, even none, while an added line ends in CRLF.
  // A last line without an end gains CRLF when something is added after it.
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
       {{"USER", "k", "a  \"b\" = c;"}},
       "[USER]\r\nk=a  \"b\" = c;\r\n"},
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

class WriteStringTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteStringTest, WritesFile) {
  const WriteCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  if (c.before) WriteBytes(path, *c.before);
  // A fresh IniFile per write, so each write starts from the bytes on disk, not from an earlier
  // object's state.
  for (const Write& w : c.writes) IniFile(path).WriteString(w.section, w.key, w.value);
  EXPECT_EQ(ReadBytes(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(Ini, WriteStringTest, ::testing::ValuesIn(WriteCases()), test::CaseName());

// Removing a key so that its default holds again.
struct DeleteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  const char* section;
  const char* key;
  std::optional<std::string> after;  // nullopt: still no file
};

// A delete removes every line of the key in the first section of that name, matched in any case
// and with blanks, and nothing else. Commented-out lines stay, a file with nothing to remove keeps
// its bytes, and a missing file stays missing.
const DeleteCase kDeleteCases[] = {
    {"OneLineOfManyGoes", "[SYSTEM]\r\nPORT=8080\r\nAPI_URL=x\r\nTRACE=1\r\n", "SYSTEM", "API_URL",
     "[SYSTEM]\r\nPORT=8080\r\nTRACE=1\r\n"},
    {"AnyLetterCaseAndBlanks", "[system]\r\n  route = X-V2 \r\n[USER]\r\nk=v\r\n", "SYSTEM",
     "ROUTE", "[system]\r\n[USER]\r\nk=v\r\n"},
    // The reader would find the second one next.
    {"DuplicatesGoToo", "[SYSTEM]\r\nROUTE=a\r\nPORT=1\r\nROUTE=b\r\n", "SYSTEM", "ROUTE",
     "[SYSTEM]\r\nPORT=1\r\n"},
    {"LaterSectionOfTheSameNameUntouched",
     "[SYSTEM]\r\nROUTE=a\r\n[USER]\r\n[SYSTEM]\r\nROUTE=b\r\n", "SYSTEM", "ROUTE",
     "[SYSTEM]\r\n[USER]\r\n[SYSTEM]\r\nROUTE=b\r\n"},
    {"SameKeyInOtherSectionUntouched", "[USER]\r\nPORT=1\r\n[SYSTEM]\r\nPORT=2\r\n", "SYSTEM",
     "PORT", "[USER]\r\nPORT=1\r\n[SYSTEM]\r\n"},
    {"CommentedOutKeyStays", "[SYSTEM]\r\n;PORT=1\r\nPORT=2\r\n", "SYSTEM", "PORT",
     "[SYSTEM]\r\n;PORT=1\r\n"},
    {"LastLineWithoutLineEnd", "[SYSTEM]\r\nA=1\r\nPORT=2", "SYSTEM", "PORT",
     "[SYSTEM]\r\nA=1\r\n"},
    {"MissingKeyLeavesTheBytes", "[SYSTEM]\nPORT = 2\n", "SYSTEM", "ROUTE", "[SYSTEM]\nPORT = 2\n"},
    {"MissingSectionLeavesTheBytes", "[USER]\r\nk=v", "SYSTEM", "PORT", "[USER]\r\nk=v"},
    {"MissingFileIsNotCreated", std::nullopt, "SYSTEM", "PORT", std::nullopt},
};

class DeleteKeyTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DeleteKeyTest, RemovesTheKeyAndKeepsEverythingElse) {
  const DeleteCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  if (c.before) WriteBytes(path, *c.before);
  IniFile(path).DeleteKey(c.section, c.key);
  EXPECT_EQ(ReadBytes(path), c.after);
  // The key must read as absent afterwards, which also shows that no duplicate was left behind.
  EXPECT_EQ(IniFile(path).ReadString(c.section, c.key, "default"), "default");
}

INSTANTIATE_TEST_SUITE_P(Ini, DeleteKeyTest, ::testing::ValuesIn(kDeleteCases), test::CaseName());

// Removing a whole section, as an account is removed.
struct DeleteSectionCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  const char* section;
  bool removed;
  std::optional<std::string> after;  // nullopt: still no file
};

// A removed section takes its header and its lines, comments between keys included, but blank
// lines and comments that lead to the next header stay. In the first case "; odd" goes while the
// blank line and "; next" remain. Every section of the name goes, in any case and with blanks, but
// a name that only begins the same does not match.
const DeleteSectionCase kDeleteSectionCases[] = {
    {"MiddleSectionKeepsTheCommentsLeadingOn",
     "[USER]\r\nk=v\r\n\r\n[USER:a]\r\nk=1\r\n; odd\r\nk=2\r\n\r\n; next\r\n[SYSTEM]\r\nP=1\r\n",
     "USER:a", true, "[USER]\r\nk=v\r\n\r\n\r\n; next\r\n[SYSTEM]\r\nP=1\r\n"},
    {"LastWithoutLineEnd", "[USER]\nk=v\n[user:A]\nk=1", "USER:a", true, "[USER]\nk=v\n"},
    // The reader would find the second one next.
    {"EverySectionOfTheName", "[X]\r\na=1\r\n[Y]\r\nb=2\r\n[ x ]\r\nc=3\r\n", "X", true,
     "[Y]\r\nb=2\r\n"},
    {"SameNamePrefixUntouched", "[USER:ab]\r\nk=1\r\n", "USER:a", false, "[USER:ab]\r\nk=1\r\n"},
    {"MissingFileIsNotCreated", std::nullopt, "USER:a", false, std::nullopt},
};

class DeleteSectionTest : public ::testing::TestWithParam<DeleteSectionCase> {};

TEST_P(DeleteSectionTest, RemovesTheSectionAndKeepsEverythingElse) {
  const DeleteSectionCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  if (c.before) WriteBytes(path, *c.before);
  // DeleteSection reports whether anything was removed; a missing file gives false.
  EXPECT_EQ(IniFile(path).DeleteSection(c.section), c.removed);
  EXPECT_EQ(ReadBytes(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(Ini, DeleteSectionTest, ::testing::ValuesIn(kDeleteSectionCases),
                         test::CaseName());

// On a read-only file a delete with nothing to remove succeeds, while one that would remove a line
// throws and leaves the bytes.
TEST(IniDelete, ReadOnlyFileIsRefusedOnlyWhenThereIsSomethingToRemove) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: permission bits do not stop root's writes";
  }
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  WriteBytes(path, "[SYSTEM]\r\nPORT=1\r\n");
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_NO_THROW(IniFile(path).DeleteKey("SYSTEM", "ROUTE"));
  EXPECT_THROW(IniFile(path).DeleteKey("SYSTEM", "PORT"), EIniFileException);
  EXPECT_EQ(ReadBytes(path), "[SYSTEM]\r\nPORT=1\r\n");
}

// The lowercase section and hexadecimal port must survive the tool's writes and still read as 8080
// through the same object.
TEST(IniWrite, WrittenValuesReadBackAndPortSurvives) {
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  WriteBytes(path, "[system]\r\nport=0x1F90\r\n");
  IniFile ini(path);
  for (const Write& w : kToolWrites) ini.WriteString(w.section, w.key, w.value);
  for (const Write& w : kToolWrites) EXPECT_EQ(ini.ReadString(w.section, w.key, ""), w.value);
  EXPECT_EQ(ini.ReadInteger("SYSTEM", "PORT", 80), 8080);
}

// Several keys in one replacement: every value is checked first, so a
// refused one leaves the file as it was, and the others' lines stay put.
TEST(IniWrite, SeveralKeysAllOrNone) {
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  const std::string before = "[USER]\r\nAccess_Token=old\r\nID_Pass=x\r\n[SYSTEM]\r\nPORT=1\r\n";
  WriteBytes(path, before);
  using Pair = std::pair<std::string_view, std::string_view>;
  // The second value holds a line feed, so the whole call throws and the valid first pair is not
  // written either.
  const Pair refused[] = {{"Access_Token", "new"}, {"Access_Token_Secret", "line\nbreak"}};
  EXPECT_THROW(IniFile(path).WriteStrings("USER", refused), EIniFileException);
  EXPECT_EQ(ReadBytes(path), before);
  const Pair written[] = {{"Access_Token", "new"}, {"Access_Token_Secret", "s"}};
  IniFile(path).WriteStrings("USER", written);
  // Access_Token keeps its place, and the new key goes after ID_Pass, the section's last key,
  // before [SYSTEM].
  EXPECT_EQ(ReadBytes(path),
            "[USER]\r\nAccess_Token=new\r\nID_Pass=x\r\nAccess_Token_Secret=s\r\n[SYSTEM]\r\n"
            "PORT=1\r\n");
}

// The umask is 022, yet the test expects 0600 for the new file and 0700 for each folder created,
// two levels here.
TEST(IniWrite, NewFileHasMode0600InNewFolder0700) {
  TempFolder dir;
  const test::ScopedUmask umask(022);
  const std::string path = dir / "config/oauth_pellix/settings.ini";
  IniFile(path).WriteString("USER", "Consumer_secret", "s");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "config/oauth_pellix"), 0700u);
  EXPECT_EQ(ModeOf(dir / "config"), 0700u);
}

// Rewriting an existing file must keep its 0640 and not apply the new-file mode.
TEST(IniWrite, ExistingFileKeepsItsMode) {
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  WriteBytes(path, "[USER]\r\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  IniFile(path).WriteString("USER", "k", "v");
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(IniWrite, WritesThroughSymbolicLink) {
  TempFolder dir;
  const std::string real = dir / "real.ini";
  const std::string link = dir / "settings.ini";
  WriteBytes(real, "[USER]\r\n");
  std::filesystem::create_symlink(real, link);
  // The link must still be a link afterwards, and the target receives the write.
  IniFile(link).WriteString("USER", "k", "v");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadBytes(real), "[USER]\r\nk=v\r\n");
}

// Every way a write can be refused gives the same message: the path given, then
// the fixed Japanese text.
void ExpectRefused(const std::string& path) {
  // Going through is itself the failure. A refusal must carry exactly the path given followed by
  // kCannotWrite.
  try {
    IniFile(path).WriteString("USER", "Consumer_key", "ck");
    ADD_FAILURE() << "write to " << path << " was not refused";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), path + kCannotWrite);
  }
}

// A plain file where a folder must be refuses writes one and two levels below it, and the plain
// file keeps its byte. This holds for root too.
TEST(IniWrite, FolderThatCannotBeCreatedIsRefused) {
  TempFolder dir;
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

bool PermissionBitsBindUs() {
  return ::geteuid() != 0;
}

// In a folder without write permission both rewriting an existing file and creating a new one are
// refused. The old file keeps its bytes and no new file appears.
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
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  ExpectRefused(path);
  ExpectRefused(folder + "/absent.ini");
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
  // The bytes after the first write, compared again after the failed one.
  const std::optional<std::string> written = ReadBytes(path);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // 1024 bytes leaves room for the first write, but the 2000-byte value pushes the file past the
  // limit.
  small.rlim_cur = 1024;
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With it ignored, the
  // write fails with EFBIG and can be reported as an exception.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool refused = false;
  std::string message;
  try {
    ini.WriteString("USER", "Consumer_secret", std::string(2000, 's'));
  } catch (const EIniFileException& e) {
    refused = true;
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(refused);
  EXPECT_EQ(message, path + kCannotWrite);
  EXPECT_EQ(ReadBytes(path), written);
  EXPECT_EQ(ini.ReadString("USER", "Consumer_key", ""), "ck");
  // The folder must hold settings.ini alone: the failed write leaves no other file behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});
}

// ---------------------------------------------------------------------------
// Values the reader would not give back are refused

struct RefusedCase {
  const char* name;
  std::string value;
  const char* problem;
};

// Each case is something the reader would change. Line breaks and NUL split or end the line, and
// edge blanks, \v and \f included, are trimmed. A matching outer quote pair is removed, and 2048
// bytes would be cut to 2047.
std::vector<RefusedCase> RefusedCases() {
  using namespace std::string_literals;
  return {
      {"LineFeedInjectingASection", "ck\n[SYSTEM]\nPORT=1", "holds a line break"},
      {"CarriageReturn", "c\rk", "holds a line break"},
      {"TrailingCrLf", "ck\r\n", "holds a line break"},
      {"Nul", "c\0k"s, "holds a NUL byte"},
      {"LeadingBlank", " ck", "begins or ends with a blank"},
      {"TrailingBlank", "ck ", "begins or ends with a blank"},
      {"TrailingTab", "ck\t", "begins or ends with a blank"},
      {"LeadingVerticalTab", "\vck", "begins or ends with a blank"},
      {"TrailingFormFeed", "ck\f", "begins or ends with a blank"},
      {"OnlyBlanks", "   ", "begins or ends with a blank"},
      {"DoubleQuotes", "\"ck\"", "is enclosed in quotes"},
      {"SingleQuotes", "'ck'", "is enclosed in quotes"},
      {"EmptyQuotes", "\"\"", "is enclosed in quotes"},
      {"QuotesAroundBlanks", "\" ck \"", "is enclosed in quotes"},
      {"Bytes2048", std::string(2048, 'v'), "is longer than 2047 bytes"},
  };
}

class RefusedValueTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedValueTest, RefusedWithItsProblemAndFileUnchanged) {
  const RefusedCase& c = GetParam();
  // CheckValue gives the problem alone; the write's exception puts the path and key before it.
  const Status checked = IniFile::CheckValue(c.value);
  EXPECT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), c.problem);

  TempFolder dir;
  const std::string path = dir / "settings.ini";
  const std::string before = "[USER]\r\nConsumer_key=old\r\n";
  WriteBytes(path, before);
  try {
    IniFile(path).WriteString("USER", "Consumer_key", c.value);
    ADD_FAILURE() << "the value was written";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), path + ": the value of Consumer_key " + c.problem);
  }
  EXPECT_EQ(ReadBytes(path), before);

  // Nor is a missing file, or its folder, created.
  const std::string fresh = dir / "new/settings.ini";
  // The value is checked before any folder or file is made.
  EXPECT_THROW(IniFile(fresh).WriteString("USER", "Consumer_key", c.value), EIniFileException);
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

INSTANTIATE_TEST_SUITE_P(Ini, RefusedValueTest, ::testing::ValuesIn(RefusedCases()),
                         test::CaseName());

struct AcceptedCase {
  const char* name;
  std::string value;
};

// Quotes that do not form a matching outer pair are kept, as are inner blanks, tabs and '='. A
// leading ';' or '[' is safe because the value comes after '=', and 8-bit and UTF-8 bytes are
// kept.
std::vector<AcceptedCase> AcceptedCases() {
  return {
      {"Empty", ""},
      {"Plain", "xvz1evFS4wEEPTGEFPHBog"},
      {"Bytes2047", std::string(2047, 'v')},
      {"BlankInside", "c  k"},
      {"TabInside", "c\tk"},
      {"EqualsInside", "a=b=="},
      {"SemicolonFirst", ";not a comment"},
      {"BracketFirst", "[SYSTEM]"},
      {"QuoteAtStartOnly", "\"ck"},
      {"QuoteAtEndOnly", "ck'"},
      {"MismatchedQuotes", "\"ck'"},
      {"LoneQuote", "\""},
      {"QuotesInside", "a\"b\"c"},
      {"EightBitBytes", "\x82\xA0\xE9\xFF"},
      {"Utf8", "pässワード"},
      {"ByteOrderMarkBytes", "\xEF\xBB\xBFk"},
  };
}

class AcceptedValueTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedValueTest, ReadsBackAsWritten) {
  const AcceptedCase& c = GetParam();
  EXPECT_TRUE(IniFile::CheckValue(c.value).ok()) << IniFile::CheckValue(c.value).error();

  TempFolder dir;
  const std::string path = dir / "settings.ini";
  WriteBytes(path, "[USER]\r\nConsumer_key=old\r\n[SYSTEM]\r\nPORT=8080\r\n");
  // One object for all writes and reads, so each call must see the file the earlier ones left.
  IniFile ini(path);
  ini.WriteString("USER", "Consumer_key", c.value);  // replaces a line
  ini.WriteString("USER", "Access_Token", c.value);  // adds one
  ini.WriteString("OTHER", "k", c.value);            // adds a section
  EXPECT_EQ(ini.ReadString("USER", "Consumer_key", kDefault), c.value);
  EXPECT_EQ(ini.ReadString("USER", "Access_Token", kDefault), c.value);
  EXPECT_EQ(ini.ReadString("OTHER", "k", kDefault), c.value);
  EXPECT_EQ(ini.ReadInteger("SYSTEM", "PORT", 80), 8080) << "the value spilled into other lines";
}

INSTANTIATE_TEST_SUITE_P(Ini, AcceptedValueTest, ::testing::ValuesIn(AcceptedCases()),
                         test::CaseName());

// The check refuses exactly what the reader changes: every value of up to three
// bytes from the characters the reader gives a meaning of their own, put on a
// key line by hand, reads back unchanged precisely when CheckValue accepts it.
TEST(IniValueCheck, AcceptsExactlyWhatTheReaderGivesBack) {
  // The characters the reader treats specially, plus 'a' as plain text. With these 9 characters,
  // lengths 0 to 3 give 1 + 9 + 81 + 729 = 820 values.
  const std::string alphabet = "a \t\v\"'=;[";
  std::vector<std::string> values = {""};
  // Breadth-first: every value shorter than 3 gets each character appended. The loop stops at the
  // first 3-character value, by which point all of them have been added.
  for (std::size_t from = 0; values[from].size() < 3; ++from) {
    for (char c : alphabet) values.push_back(values[from] + c);
  }
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  const IniFile ini(path);
  for (const std::string& value : values) {
    WriteBytes(path, "[USER]\r\nk=" + value + "\r\n");
    // The reader is the judge: a value counts as acceptable exactly when it reads back unchanged
    // from a hand-written line.
    const bool readsBack = ini.ReadString("USER", "k", kDefault) == value;
    EXPECT_EQ(IniFile::CheckValue(value).ok(), readsBack) << "value [" << value << "]";
  }
}

// Section and key names refused with invalid_argument are empty names, names holding '=', a line
// break or NUL, names with a bracket at an edge, and names starting or ending with a blank. The
// file keeps its bytes afterwards.
TEST(IniValueCheck, NamesThatCouldNotBeReadBackAreRefused) {
  TempFolder dir;
  const std::string path = dir / "settings.ini";
  const std::string before = "[USER]\r\nk=old\r\n";
  WriteBytes(path, before);
  IniFile ini(path);
  using namespace std::string_literals;
  for (const std::string& name :
       {""s, "a=b"s, "[a"s, "a]"s, "a\rb"s, "a\nb"s, "a\0b"s, " a"s, "a\t"s}) {
    EXPECT_THROW(ini.WriteString(name, "k", "v"), std::invalid_argument)
        << "section [" << name << "]";
    EXPECT_THROW(ini.WriteString("USER", name, "v"), std::invalid_argument)
        << "key [" << name << "]";
  }
  // A key beginning with ';' would read as a comment line, so it is refused, while a ';' inside a
  // section name is accepted below.
  EXPECT_THROW(ini.WriteString("USER", ";k", "v"), std::invalid_argument);
  EXPECT_EQ(ReadBytes(path), before);

  // Inner blanks and a ";" in a section name read back.
  ini.WriteString("MY SECTION;1", "Some key", "v");
  EXPECT_EQ(ini.ReadString("MY SECTION;1", "Some key", kDefault), "v");
}

}  // namespace
}  // namespace pellix
