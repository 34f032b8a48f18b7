#pragma once
// A private-profile (Windows INI) reader and writer.
//
// Reading: section and key names match without regard to ASCII letter case,
// blanks around them ignored; only the first section of a name and the first
// key of a name in it count, as with the private-profile functions. The value
// after the first "=" is trimmed of blanks, one enclosing pair of double or
// single quotes is removed, and at most 2047 characters are returned. Lines
// starting with ";" are comments; lines before the first section belong to no
// section. A missing file, section or key gives the default; reading never
// creates anything.
//
// Writing: replaces the key's line in place (written as the given name,
// "=", the value; the line keeps its own line end), or inserts "key=value"
// after the last line of its section that is neither blank nor a comment
// (blank and comment lines that lead into the next section stay there; the
// value is written unchanged), or appends "[section]" and the key at
// the end of the file. Every other byte stays as it was; new lines end in
// CRLF. The parent folder is created when missing (see EnsureParentFolder).
// The file is replaced atomically (temporary file + fsync + rename); a new
// file gets mode 0600 on POSIX, since it holds OAuth secrets, and an existing
// one keeps its mode. A read-only file refuses the write.
//
// A write whose value the reader would not hand back unchanged is refused
// before anything is touched (see CheckValue): a secret never changes silently
// between the settings window and the proxy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Result.h"

namespace pellix {

// A refused write. For a file the system refuses, what() is the path followed
// by " に書き込めません"; for a refused value, see RefusedValue.
class EIniFileException : public std::runtime_error {
 public:
  explicit EIniFileException(const std::string& path);
  // what() is "<path>: the value of <key> <problem>", problem as CheckValue gives it.
  static EIniFileException RefusedValue(const std::string& path, std::string_view key,
                                        std::string_view problem);

 private:
  struct FullMessage {};
  EIniFileException(FullMessage, const std::string& message);
};

// One line of the file as the reader sees it, for telling a person what it
// holds; blank and comment lines are left out.
struct IniLine {
  enum class Kind {
    Section,  // "[name]"
    Key,      // "name=value"
    Other,    // neither: the reader skips it
  };
  Kind kind = Kind::Other;
  std::size_t number = 0;  // 1-based
  std::string name;        // the section's or key's name, blanks trimmed
  std::string value;       // a key's value as ReadString would give it
  bool cut = false;        // the key's value is longer than the reader keeps
};

class IniFile {
 public:
  // The longest value the reader hands back; the rest of a longer one is cut.
  static constexpr std::size_t kMaxValueLength = 2047;

  explicit IniFile(std::string path);
  // The file as it was when content was read from it, parsed once: every
  // read of the result sees those bytes, however the file changes afterwards,
  // and opens nothing. Writes still go to the file at path.
  static IniFile Snapshot(std::string path, std::string content);

  const std::string& FileName() const { return path_; }

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  // "0x"/"0X" prefix becomes "$"; blanks, optional sign, then decimal digits or
  // "$"/"x"/"X" and hexadecimal digits. Anything else or a 32-bit overflow gives
  // the default. Hexadecimal text is a 32-bit pattern, as in Pascal's Val:
  // "0xFFFFFFFF" reads as -1 and "0x80000000" as INT32_MIN; "$100000000"
  // overflows.
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t defaultValue) const;
  // A value as ReadInteger reads it; nullopt where it would give the default.
  static std::optional<std::int32_t> IntegerValue(std::string_view text);
  // Every section, key and unreadable line of the file in order; nullopt when
  // the file cannot be read. It shows what ReadString passes over: a key in a
  // later section of the same name, a key given twice.
  std::optional<std::vector<IniLine>> ReadLines() const;

  // Throws EIniFileException when CheckValue refuses the value (nothing is
  // touched then) or the file cannot be written. Section and key names are
  // constants of the programs: one that could not be read back (empty, holding
  // "=", "[", "]", CR, LF or NUL, with blanks around it, or a key starting with
  // ";") is a programming error and throws std::invalid_argument.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Several keys of one section in one replacement of the file: a reader sees
  // all of them or none. Every value is checked before anything is written.
  void WriteStrings(std::string_view section,
                    std::span<const std::pair<std::string_view, std::string_view>> values);

  // Removes every line of the key from the first section of that name (the
  // one the reader sees), so that reading gives the default; every other byte
  // stays. A missing file, section or key is left as it is: nothing is
  // created or rewritten. Throws as WriteString does when the file cannot be
  // replaced.
  void DeleteKey(std::string_view section, std::string_view key);
  // Removes every section of that name whole: its header and its lines up to
  // the last key, so that the blank and comment lines leading into the next
  // section stay with it; every other byte stays. Returns whether a section
  // was removed; a missing file or section is left as it is. Throws as
  // WriteString does when the file cannot be replaced.
  bool DeleteSection(std::string_view section);

  // Whether ReadString would return the value exactly as written. Refused: a
  // CR, LF or NUL anywhere; a blank at either end (the reader trims them); one
  // quote character, " or ', at both ends (the reader removes them); more than
  // 2047 bytes (the reader cuts). The error is a predicate to follow the name
  // of what was checked, e.g. "holds a line break", "begins or ends with a
  // blank", "is enclosed in quotes", "is longer than 2047 bytes".
  static Status CheckValue(std::string_view value);

 private:
  struct Parsed;
  static std::shared_ptr<const Parsed> Parse(std::string content);
  // The file's lines; null when it cannot be read.
  std::shared_ptr<const Parsed> Lines() const;

  std::string path_;
  std::shared_ptr<const Parsed> snapshot_;  // null: read the file at each call
};

}  // namespace pellix
