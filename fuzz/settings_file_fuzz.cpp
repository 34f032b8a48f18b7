// Fuzzes the settings file reader and writer. The input gives a few section,
// key and value triples and, after them, the file's initial text; the triples
// are written in turn.
//
// Checks: the writer refuses a value exactly when CheckValue does, and a
// refused write leaves the file as it was; an accepted value reads back
// unchanged; a write changes no other key's value, whether the key was written
// here or stood in the initial text. ReadLines shows the initial text as
// ReadString reads it, and the settings check takes whatever it shows.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/AsciiText.h"
#include "common/IniFile.h"
#include "common/SettingsLint.h"

namespace {

namespace fs = std::filesystem;

// Every value read from a line lacks "\n", so this default tells a missing key apart.
constexpr std::string_view kMissing = "\n(missing)";
// Candidate names taken from the initial text, per kind.
constexpr std::size_t kNamesFromText = 2;

// Stops the run, naming the rule that failed.
void Check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "settings_file: %s\n", rule);
  std::abort();
}

// A folder of this process's own, on tmpfs where there is one: each write ends
// in fsync.
// Never destroyed: the exit handler still needs it.
const std::string& PrivateFolder() {
  static const std::string* const folder = [] {
    std::string base = "/tmp";
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
      base = "/dev/shm";
    } else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
      base = tmp;
    }
    std::string pattern = base + "/settings_file_fuzz.XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    return new std::string(pattern);
  }();
  static const bool removedAtExit = [] {
    return std::atexit([] {
             std::error_code ignored;
             fs::remove_all(*folder, ignored);
           }) == 0;
  }();
  (void)removedAtExit;
  return *folder;
}

std::string Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A name the writer takes, so one the reader finds under exactly these bytes
// (no blanks around it to be trimmed).
bool PlainName(std::string_view name, bool isKey) {
  if (name.empty() || name.find_first_of(std::string_view("=[]\r\n\0", 6)) != name.npos) {
    return false;
  }
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  if (blank(name.front()) || blank(name.back())) return false;
  return !(isKey && name.front() == ';');
}

void AddName(std::vector<std::string>& names, std::string_view name) {
  for (const std::string& known : names) {
    if (SameName(known, name)) return;
  }
  names.emplace_back(name);
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A few section and key names that look like those of the initial text. Only
// candidates: a wrong guess reads as missing before and after every write.
void NamesFromText(std::string_view text, std::vector<std::string>& sections,
                   std::vector<std::string>& keys) {
  std::size_t fromText[2] = {0, 0};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = TrimSpaces(text.substr(0, end));
    text = end == text.npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with('[')) {
      const std::string_view name = TrimSpaces(line.substr(1, line.find(']') - 1));
      if (fromText[0] < kNamesFromText && PlainName(name, false)) {
        AddName(sections, name);
        ++fromText[0];
      }
    } else if (const std::size_t eq = line.find('='); eq != line.npos) {
      const std::string_view name = TrimSpaces(line.substr(0, eq));
      if (fromText[1] < kNamesFromText && PlainName(name, true)) {
        AddName(keys, name);
        ++fromText[1];
      }
    }
  }
}

struct Triple {
  std::string section;
  std::string key;
  std::string value;
};

// Every candidate key's value, in the order of sections x keys.
std::vector<std::string> ReadAll(const pellix::IniFile& file,
                                 const std::vector<std::string>& sections,
                                 const std::vector<std::string>& keys) {
  std::vector<std::string> values;
  for (const std::string& section : sections) {
    for (const std::string& key : keys) values.push_back(file.ReadString(section, key, kMissing));
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<Triple> triples(provider.ConsumeIntegralInRange<std::size_t>(1, 3));
  for (Triple& triple : triples) {
    triple.section = provider.ConsumeRandomLengthString(16);
    triple.key = provider.ConsumeRandomLengthString(16);
    triple.value = provider.ConsumeRandomLengthString(64);
    // Now and then a value around the longest one the reader hands back whole.
    if (provider.ConsumeBool() && !triple.value.empty()) {
      const std::size_t length = provider.ConsumeIntegralInRange<std::size_t>(2040, 2055);
      while (triple.value.size() < length) triple.value += triple.value;
      triple.value.resize(length);
    }
  }
  const std::string initial = provider.ConsumeRemainingBytesAsString();

  const std::string path = PrivateFolder() + "/settings.ini";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(initial.data(), static_cast<std::streamsize>(initial.size()));
    Check(out.good(), "cannot write the initial file");
  }
  pellix::IniFile file(path);

  // The first key of a name in the first section of a name is what
  // ReadString gives; later ones are what the check names as passed over.
  if (const auto lines = file.ReadLines()) {
    (void)pellix::LintSettingsLines(*lines);
    std::set<std::string> sectionsSeen;
    std::set<std::string> keysSeen;
    std::string section;
    bool firstOfItsName = false;
    for (const pellix::IniLine& line : *lines) {
      if (line.kind == pellix::IniLine::Kind::Section) {
        section = line.name;
        firstOfItsName = sectionsSeen.insert(pellix::AsciiLowered(line.name)).second;
        keysSeen.clear();
      } else if (line.kind == pellix::IniLine::Kind::Key && firstOfItsName &&
                 keysSeen.insert(pellix::AsciiLowered(line.name)).second) {
        Check(file.ReadString(section, line.name, kMissing) == line.value,
              "ReadLines shows another value than ReadString reads");
      }
    }
  }

  std::vector<std::string> sections;
  std::vector<std::string> keys;
  for (const Triple& triple : triples) {
    if (PlainName(triple.section, false)) AddName(sections, triple.section);
    if (PlainName(triple.key, true)) AddName(keys, triple.key);
  }
  NamesFromText(initial, sections, keys);

  for (const Triple& triple : triples) {
    const std::string before = Load(path);
    const std::vector<std::string> valuesBefore = ReadAll(file, sections, keys);
    const bool accepted = pellix::IniFile::CheckValue(triple.value).ok();
    bool written = false;
    try {
      file.WriteString(triple.section, triple.key, triple.value);
      written = true;
    } catch (const pellix::EIniFileException&) {
      // Only the value can be refused here: the folder is ours and writable.
      Check(!accepted, "a value CheckValue accepts was refused");
    } catch (const std::invalid_argument&) {
      // A name the reader could not find again: a programming error, refused first.
      Check(!PlainName(triple.section, false) || !PlainName(triple.key, true),
            "a name the reader finds was refused");
    }
    if (!written) {
      Check(Load(path) == before, "a refused write changed the file");
      continue;
    }
    Check(accepted, "a value CheckValue refuses was written");
    Check(file.ReadString(triple.section, triple.key, kMissing) == triple.value,
          "a written value reads back changed");
    (void)file.ReadInteger(triple.section, triple.key, 0);

    const std::vector<std::string> valuesAfter = ReadAll(file, sections, keys);
    std::size_t at = 0;
    for (const std::string& section : sections) {
      for (const std::string& key : keys) {
        const bool same = SameName(section, triple.section) && SameName(key, triple.key);
        Check(valuesAfter[at] == (same ? triple.value : valuesBefore[at]),
              "a write changed another key's value");
        ++at;
      }
    }
  }

  // Removing a section makes every key of it read as missing and leaves every
  // other section's values as they were.
  if (!sections.empty() && PlainName(sections.front(), false)) {
    const std::string& removed = sections.front();
    const std::vector<std::string> valuesBefore = ReadAll(file, sections, keys);
    (void)file.DeleteSection(removed);
    const std::vector<std::string> valuesAfter = ReadAll(file, sections, keys);
    std::size_t at = 0;
    for (const std::string& section : sections) {
      for (std::size_t k = 0; k < keys.size(); ++k, ++at) {
        Check(valuesAfter[at] == (SameName(section, removed) ? kMissing : valuesBefore[at]),
              "removing a section changed what another reads");
      }
    }
  }
  return 0;
}
