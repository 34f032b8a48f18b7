#pragma once
// The send log: the texts of the last request sent to the API server. It holds
// a signed request, so it is the owner's alone (mode 0600, set whenever it is
// opened), and a link planted in its place is never followed.

#include <cstdint>
#include <string>
#include <vector>

namespace pellix::proxy {

class SendLog {
 public:
  explicit SendLog(std::string path) : path_(std::move(path)) {}
  ~SendLog();
  SendLog(const SendLog&) = delete;
  SendLog& operator=(const SendLog&) = delete;

  // Replaces the log's content with texts, in order; with none it empties the
  // log. False when the log cannot be opened as a regular file of its own.
  bool Replace(const std::vector<std::string>& texts);

 private:
  bool Open();

  std::string path_;
  int descriptor_ = -1;    // kept open between requests; reopened if the file is removed
  std::int64_t size_ = 0;  // the file's length when Open last looked
};

}  // namespace pellix::proxy
