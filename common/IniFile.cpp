#include "common/IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/AsciiText.h"
#include "common/RegularFile.h"
#include "common/UserPaths.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pellix {

namespace fs = std::filesystem;

EIniFileException::EIniFileException(const std::string& path)
    : std::runtime_error(path +
                         " \xE3\x81\xAB\xE6\x9B\xB8\xE3\x81\x8D\xE8\xBE\xBC\xE3\x82\x81"
                         "\xE3\x81\xBE\xE3\x81\x9B\xE3\x82\x93") {}

EIniFileException::EIniFileException(FullMessage, const std::string& message)
    : std::runtime_error(message) {}

EIniFileException EIniFileException::RefusedValue(const std::string& path, std::string_view key,
                                                  std::string_view problem) {
  std::string message = path;
  message.append(": the value of ").append(key).append(" ").append(problem);
  return EIniFileException(FullMessage{}, message);
}

namespace {

// GetPrivateProfileString hands back at most buffer size - 1 characters; the
// VCL reads through a 2048-byte buffer.
constexpr std::size_t kMaxValueLength = IniFile::kMaxValueLength;

enum class LineKind { kBlank, kComment, kSection, kKey, kOther };

struct Line {
  std::size_t begin = 0;    // first byte of the line
  std::size_t textEnd = 0;  // end of the line without its "\r\n" or "\n"
  std::size_t end = 0;      // one past the line's "\n", or the end of the file
  LineKind kind = LineKind::kBlank;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed, quotes still on
};

Line ClassifyLine(std::string_view text, Line line) {
  std::string_view body = TrimAsciiWhitespace(text);
  if (body.empty()) {
    line.kind = LineKind::kBlank;
  } else if (body.front() == ';') {
    line.kind = LineKind::kComment;
  } else if (body.front() == '[') {
    const std::size_t close = body.find(']');
    if (close == std::string_view::npos) {
      line.kind = LineKind::kOther;
    } else {
      line.kind = LineKind::kSection;
      line.name = TrimAsciiWhitespace(body.substr(1, close - 1));
    }
  } else if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
    line.kind = LineKind::kKey;
    line.name = TrimAsciiWhitespace(body.substr(0, eq));
    line.value = TrimAsciiWhitespace(body.substr(eq + 1));
  } else {
    line.kind = LineKind::kOther;
  }
  return line;
}

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  // An editor's UTF-8 byte order mark is not part of the first line's text.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  while (pos < content.size()) {
    Line line;
    line.begin = pos;
    const std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      line.textEnd = line.end = content.size();
    } else {
      line.end = nl + 1;
      line.textEnd = (nl > pos && content[nl - 1] == '\r') ? nl - 1 : nl;
    }
    lines.push_back(ClassifyLine(content.substr(pos, line.textEnd - pos), line));
    pos = line.end;
  }
  return lines;
}

// The lines of the first section of that name: [header, end). As with the
// private-profile functions, a later section of the same name is not searched.
struct SectionRange {
  std::size_t header = 0;
  std::size_t end = 0;
};

std::optional<SectionRange> FindSection(const std::vector<Line>& lines, std::string_view section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != LineKind::kSection || !EqualsIgnoringAsciiCase(lines[i].name, section))
      continue;
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end].kind != LineKind::kSection) ++end;
    return SectionRange{i, end};
  }
  return std::nullopt;
}

// The first key line of that name wins.
std::optional<std::size_t> FindKey(const std::vector<Line>& lines, SectionRange range,
                                   std::string_view key) {
  for (std::size_t i = range.header + 1; i < range.end; ++i) {
    if (lines[i].kind == LineKind::kKey && EqualsIgnoringAsciiCase(lines[i].name, key)) return i;
  }
  return std::nullopt;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// A key line's value as the reader hands it back.
std::string_view ValueAsRead(const Line& line) {
  return Unquote(line.value).substr(0, kMaxValueLength);
}

// Reads the whole file; nullopt when it is missing, cannot be read, or is no
// regular file.
std::optional<std::string> LoadFile(const std::string& path) {
  Result<std::string> content = ReadRegularFile(path);
  if (!content) return std::nullopt;
  return std::move(content.value());
}

// The file with one key set, every other byte kept.
std::string WithKey(std::string content, std::string_view section, std::string_view key,
                    std::string_view value) {
  const std::vector<Line> lines = SplitLines(content);
  std::string keyLine;
  keyLine.reserve(key.size() + 1 + value.size() + 2);
  keyLine.append(key).append("=").append(value);

  const std::optional<SectionRange> range = FindSection(lines, section);
  if (range) {
    if (const std::optional<std::size_t> at = FindKey(lines, *range, key)) {
      // Replace the line's text; its own line end stays.
      const Line& line = lines[*at];
      content.replace(line.begin, line.textEnd - line.begin, keyLine);
      return content;
    }
    // After the section's last entry, so that blank lines and comments that
    // lead into the next section stay with it.
    std::size_t last = range->header;
    for (std::size_t i = range->header + 1; i < range->end; ++i) {
      if (lines[i].kind != LineKind::kBlank && lines[i].kind != LineKind::kComment) last = i;
    }
    const Line& after = lines[last];
    std::string insert;
    // The last line of a file without a final line end gets one first.
    if (after.end == after.textEnd) insert = "\r\n";
    insert.append(keyLine).append("\r\n");
    content.insert(after.end, insert);
    return content;
  }

  if (!content.empty() && content.back() != '\n') content.append("\r\n");
  content.append("[").append(section).append("]\r\n").append(keyLine).append("\r\n");
  return content;
}

// A section or key name the reader would not find again under the same name.
// Empty when it would.
std::string_view NameProblem(std::string_view name, bool isKey) {
  if (name.empty()) return "is empty";
  if (name.find_first_of(std::string_view("=[]\r\n\0", 6)) != std::string_view::npos) {
    return "holds one of \"=\", \"[\", \"]\", CR, LF, NUL";
  }
  if (TrimAsciiWhitespace(name).size() != name.size()) return "begins or ends with a blank";
  // "; key=value" is a comment line.
  if (isKey && name.front() == ';') return "begins with \";\"";
  return {};
}

void CheckName(std::string_view what, std::string_view name, bool isKey) {
  const std::string_view problem = NameProblem(name, isKey);
  if (problem.empty()) return;
  std::string message = "IniFile: the ";
  message.append(what).append(" name \"").append(name).append("\" ").append(problem);
  throw std::invalid_argument(message);
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

// The bytes and the lines that point into them.
struct IniFile::Parsed {
  std::string content;
  std::vector<Line> lines;
};

std::shared_ptr<const IniFile::Parsed> IniFile::Parse(std::string content) {
  auto parsed = std::make_shared<Parsed>();
  parsed->content = std::move(content);
  parsed->lines = SplitLines(parsed->content);
  return parsed;
}

IniFile IniFile::Snapshot(std::string path, std::string content) {
  IniFile file(std::move(path));
  file.snapshot_ = Parse(std::move(content));
  return file;
}

std::shared_ptr<const IniFile::Parsed> IniFile::Lines() const {
  if (snapshot_) return snapshot_;
  std::optional<std::string> content = LoadFile(path_);
  if (!content) return nullptr;
  return Parse(std::move(*content));
}

Status IniFile::CheckValue(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Error{"holds a line break"};
  }
  // A NUL ends the value for the Windows profile functions and for C strings.
  if (value.find('\0') != std::string_view::npos) return Error{"holds a NUL byte"};
  if (TrimAsciiWhitespace(value).size() != value.size())
    return Error{"begins or ends with a blank"};
  if (Unquote(value).size() != value.size()) return Error{"is enclosed in quotes"};
  if (value.size() > kMaxValueLength) {
    return Error{"is longer than " + std::to_string(kMaxValueLength) + " bytes"};
  }
  return {};
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
  const std::shared_ptr<const Parsed> parsed = Lines();
  if (!parsed) return std::string(defaultValue);
  const std::vector<Line>& lines = parsed->lines;
  const std::optional<SectionRange> range = FindSection(lines, TrimAsciiWhitespace(section));
  if (!range) return std::string(defaultValue);
  const std::optional<std::size_t> at = FindKey(lines, *range, TrimAsciiWhitespace(key));
  if (!at) return std::string(defaultValue);
  return std::string(ValueAsRead(lines[*at]));
}

std::optional<std::vector<IniLine>> IniFile::ReadLines() const {
  const std::shared_ptr<const Parsed> parsed = Lines();
  if (!parsed) return std::nullopt;
  std::vector<IniLine> shown;
  std::size_t number = 0;
  for (const Line& line : parsed->lines) {
    ++number;
    switch (line.kind) {
      case LineKind::kBlank:
      case LineKind::kComment:
        break;
      case LineKind::kSection:
        shown.push_back({IniLine::Kind::Section, number, std::string(line.name), {}});
        break;
      case LineKind::kKey:
        shown.push_back({IniLine::Kind::Key, number, std::string(line.name),
                         std::string(ValueAsRead(line)),
                         Unquote(line.value).size() > kMaxValueLength});
        break;
      case LineKind::kOther:
        shown.push_back({IniLine::Kind::Other, number, {}, {}});
        break;
    }
  }
  return shown;
}

namespace {

int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  return v < base ? v : -1;
}

// Pascal's Val for a 32-bit Integer, as StrToIntDef uses it. Hexadecimal text
// is a 32-bit pattern: "$FFFFFFFF" is -1, "-$1" is -1 as well.
std::optional<std::int32_t> ParseInteger(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  const std::uint64_t limit = base == 16 ? 0xFFFFFFFFu : (negative ? 2147483648u : 2147483647u);
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const int d = DigitValue(s[i], base);
    if (d < 0) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (value > limit) return std::nullopt;
  }
  auto bits = static_cast<std::uint32_t>(value);
  if (negative) bits = 0u - bits;
  return static_cast<std::int32_t>(bits);  // two's complement, as C++20 defines
}

}  // namespace

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t defaultValue) const {
  return IntegerValue(ReadString(section, key, "")).value_or(defaultValue);
}

std::optional<std::int32_t> IniFile::IntegerValue(std::string_view text) {
  std::string pascal(text);
  if (pascal.size() >= 3 && pascal[0] == '0' && (pascal[1] == 'x' || pascal[1] == 'X')) {
    pascal.replace(0, 2, "$");
  }
  return ParseInteger(pascal);
}

namespace {

// Replaces the file at path with edit(its content), the content empty when the
// file is missing; an edit that gives nullopt changes nothing. Throws
// EIniFileException when the file cannot be read or replaced.
template <typename Edit>
void RewriteFile(const std::string& path, Edit edit) {
  // Write through a symbolic link rather than replacing it.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = std::move(resolved);
  }

  std::string content;
#ifdef _WIN32
  if (fs::exists(target, ec)) {
    std::optional<std::string> old = LoadFile(target.string());
    if (!old) throw EIniFileException(path);
    content = std::move(*old);
  }
  std::optional<std::string> edited = edit(std::move(content));
  if (edited && !ReplaceRegularFile(target.string(), *edited)) throw EIniFileException(path);
#else
  struct stat previous {};
  const bool exists = ::stat(target.c_str(), &previous) == 0;
  if (exists) {
    // A read-only file refuses the write, even though the folder would let us
    // rename over it; and a file we cannot read cannot be kept line for line.
    if (::access(target.c_str(), W_OK) != 0) throw EIniFileException(path);
    std::optional<std::string> old = LoadFile(target.string());
    if (!old) throw EIniFileException(path);
    content = std::move(*old);
  } else if (errno != ENOENT) {
    throw EIniFileException(path);
  }
  std::optional<std::string> edited = edit(std::move(content));
  if (edited && !ReplaceRegularFile(target.string(), *edited)) throw EIniFileException(path);
#endif
}

// The file without the key's lines in the first section of that name (the
// one the reader sees), every other byte kept; nullopt when it has none.
std::optional<std::string> WithoutKey(std::string content, std::string_view section,
                                      std::string_view key) {
  const std::vector<Line> lines = SplitLines(content);
  const std::optional<SectionRange> range = FindSection(lines, section);
  if (!range) return std::nullopt;
  bool removed = false;
  // From the end, so the offsets of the lines still to look at stay valid.
  for (std::size_t i = range->end; i-- > range->header + 1;) {
    if (lines[i].kind == LineKind::kKey && EqualsIgnoringAsciiCase(lines[i].name, key)) {
      content.erase(lines[i].begin, lines[i].end - lines[i].begin);
      removed = true;
    }
  }
  if (!removed) return std::nullopt;
  return content;
}

// The file without every section of that name: its header and the lines up
// to its last key or unreadable line. Blank and comment lines after that
// lead into the next section and stay, as writing leaves them. Every other
// byte is kept; nullopt when the file has no such section.
std::optional<std::string> WithoutSection(std::string content, std::string_view section) {
  const std::vector<Line> lines = SplitLines(content);
  bool removed = false;
  // From the end, so the offsets of the lines still to look at stay valid.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].kind != LineKind::kSection || !EqualsIgnoringAsciiCase(lines[i].name, section))
      continue;
    std::size_t last = i;
    for (std::size_t j = i + 1; j < lines.size() && lines[j].kind != LineKind::kSection; ++j) {
      if (lines[j].kind == LineKind::kKey || lines[j].kind == LineKind::kOther) last = j;
    }
    content.erase(lines[i].begin, lines[last].end - lines[i].begin);
    removed = true;
  }
  if (!removed) return std::nullopt;
  return content;
}

}  // namespace

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  CheckName("section", section, false);
  CheckName("key", key, true);
  if (const Status valid = CheckValue(value); !valid) {
    throw EIniFileException::RefusedValue(path_, key, valid.error());
  }
  if (!EnsureParentFolder(path_)) throw EIniFileException(path_);
  RewriteFile(path_, [&](std::string content) -> std::optional<std::string> {
    return WithKey(std::move(content), section, key, value);
  });
}

void IniFile::WriteStrings(std::string_view section,
                           std::span<const std::pair<std::string_view, std::string_view>> values) {
  CheckName("section", section, false);
  for (const auto& [key, value] : values) {
    CheckName("key", key, true);
    if (const Status valid = CheckValue(value); !valid) {
      throw EIniFileException::RefusedValue(path_, key, valid.error());
    }
  }
  if (!EnsureParentFolder(path_)) throw EIniFileException(path_);
  RewriteFile(path_, [&](std::string content) -> std::optional<std::string> {
    for (const auto& [key, value] : values)
      content = WithKey(std::move(content), section, key, value);
    return content;
  });
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  CheckName("section", section, false);
  CheckName("key", key, true);
  // Nothing to remove from a file that is not there; reading gives the default.
  std::error_code ec;
  if (!fs::exists(path_, ec)) return;
  RewriteFile(path_,
              [&](std::string content) { return WithoutKey(std::move(content), section, key); });
}

bool IniFile::DeleteSection(std::string_view section) {
  CheckName("section", section, false);
  std::error_code ec;
  if (!fs::exists(path_, ec)) return false;
  bool removed = false;
  RewriteFile(path_, [&](std::string content) {
    std::optional<std::string> edited = WithoutSection(std::move(content), section);
    removed = edited.has_value();
    return edited;
  });
  return removed;
}

}  // namespace pellix
