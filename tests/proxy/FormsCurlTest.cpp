// The multipart reader against the real sender: curl's -F (libcurl's form API,
// as bti uses it) posts to a socket on 127.0.0.1, and the body it wrote is read.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/AsciiText.h"
#include "proxy/rules/Forms.h"

namespace pellix::proxy {
namespace {

struct Captured {
  std::string contentType;
  std::string body;
};

std::string Quote(const std::string& argument) {
  std::string out = "'";
  for (char c : argument) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs curl with the arguments against a one-shot listener and returns the
// Content-Type and body of the request it sent.
Captured CapturePost(const std::vector<std::string>& curlArguments) {
  Captured out;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // No Expect: 100-continue, so the body follows the header block at once.
  std::string command = "curl -s -o /dev/null -H 'Expect:'";
  // Appended piece by piece: GCC 12 at -O2 misreads " " + Quote(...) as an
  // overflowing copy (-Wstringop-overflow, GCC bug 105329).
  for (const std::string& argument : curlArguments) {
    command += ' ';
    command += Quote(argument);
  }
  command +=
      " http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/1/statuses/update.xml";
  int curlStatus = -1;
  std::thread client([&] { curlStatus = std::system(command.c_str()); });

  const int connection = accept(listener, nullptr, nullptr);
  EXPECT_GE(connection, 0);
  std::string request;
  std::size_t headerEnd = std::string::npos;
  std::size_t total = std::string::npos;
  char chunk[4096];
  while (total == std::string::npos || request.size() < total) {
    const ssize_t n = read(connection, chunk, sizeof chunk);
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
    if (headerEnd == std::string::npos &&
        (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
      std::size_t at = 0;
      while ((at = request.find("\r\n", at)) < headerEnd) {
        at += 2;
        const std::size_t colon = request.find(':', at);
        const std::string name = request.substr(at, colon - at);
        const std::size_t lineEnd = request.find("\r\n", at);
        std::string value = request.substr(colon + 1, lineEnd - colon - 1);
        value.erase(0, value.find_first_not_of(' '));
        if (EqualsIgnoringAsciiCase(name, "Content-Type")) out.contentType = value;
        if (EqualsIgnoringAsciiCase(name, "Content-Length")) {
          total = headerEnd + 4 + std::stoul(value);
        }
      }
    }
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(write(connection, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  close(connection);
  client.join();
  close(listener);
  EXPECT_EQ(curlStatus, 0) << command;
  if (headerEnd != std::string::npos) out.body = request.substr(headerEnd + 4);
  return out;
}

TEST(MultipartFromCurl, FieldsReadBack) {
  // --form-string keeps ';', '@' and '<' as text.
  const std::string status = "caf\xC3\xA9 \xF0\x9F\x98\x80 <b>&amp; a;b @x \"q\"\r\nline";
  const Captured sent =
      CapturePost({"--form-string", "status=" + status, "--form-string",
                   "in_reply_to_status_id=1445880548472328192", "-F", "media_ids=1, 2"});
  ASSERT_TRUE(MultipartBoundary(sent.contentType).has_value()) << sent.contentType;
  const FormFields form = ReadMultipartForm(sent.contentType, sent.body);
  ASSERT_EQ(form.problem, FormProblem::None) << sent.body;
  const std::vector<FormField> expected = {
      {"status", status}, {"in_reply_to_status_id", "1445880548472328192"}, {"media_ids", "1, 2"}};
  EXPECT_EQ(form.fields, expected);
}

TEST(MultipartFromCurl, FileIsAnUpload) {
  const std::string file = ::testing::TempDir() + "forms_curl_test.png";
  std::ofstream(file, std::ios::binary) << "\x89PNG\r\n";
  const Captured sent = CapturePost({"-F", "status=look", "-F", "media=@" + file});
  EXPECT_EQ(ReadMultipartForm(sent.contentType, sent.body).problem, FormProblem::FileUpload);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace pellix::proxy
