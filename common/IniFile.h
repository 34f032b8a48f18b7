#pragma once
// A private-profile (Windows INI) reader and writer.
//
// Reading: section and key names match without regard to case; the value after
// the first "=" is trimmed of blanks, one enclosing pair of double or single
// quotes is removed, and at most 2047 characters are returned. A missing file,
// section or key gives the default; reading never creates anything.
//
// Writing: replaces the value in place, or appends the key to the end of its
// section, or appends the section; every other line stays byte for byte. Lines
// end in CRLF. The file is replaced atomically (temporary file + rename) and a
// new file gets mode 0600 on POSIX, since it holds OAuth secrets.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellix {

// A refused write; what() is the path followed by " に書き込めません".
class EIniFileException : public std::runtime_error {
 public:
  explicit EIniFileException(const std::string& path);
};

class IniFile {
 public:
  explicit IniFile(std::string path);

  const std::string& FileName() const { return path_; }

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  // "0x"/"0X" prefix becomes "$"; blanks, optional sign, then decimal digits or
  // "$"/"x"/"X" and hexadecimal digits. Anything else or a 32-bit overflow gives
  // the default.
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t defaultValue) const;
  // Throws EIniFileException when the file cannot be written.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

 private:
  std::string path_;
};

}  // namespace pellix
