// pellixsetting's KEY=VALUE input from a pipe: any bytes, split into lines
// as the text mode splits them, must be refused or read, never crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "settingtool/TextMode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  if (!pellix::setting::NamedLines(lines)) return 0;
  for (const bool stored : {false, true}) {
    pellix::setting::TextAnswers answers;
    answers.digestStored = stored;
    (void)pellix::setting::ReadNamedLines(lines, answers);
  }
  return 0;
}
