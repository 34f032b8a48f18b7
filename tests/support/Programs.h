#pragma once
// Real programs run to their end from a test that keeps its event loop
// turning (an in-process proxy needs it): curl above all, and a look into the
// HTTP messages they got.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace pellix::test {

// What a program run to its end left: its exit code (-1 when it crashed or
// never finished) and what it wrote.
struct ProcessResult {
  int exitCode = -1;
  QByteArray output;  // for curl: the reply as received, header lines included (-i)
  QByteArray errors;
};
using CurlResult = ProcessResult;

// Runs a program to its end without blocking the event loop. input goes to
// its standard input, which is then closed; environment replaces this
// process's own when given.
ProcessResult RunProgram(const QString& program, const QStringList& arguments,
                         const QByteArray& input = {},
                         const std::optional<QProcessEnvironment>& environment = {});

// http://127.0.0.1:port/path, the proxy as a local client reaches it.
QString LocalUrl(quint16 port, const QString& path);

// The options every curl transfer of these tests takes: the reply with its
// header lines, no proxy from the environment, a safety net on the time.
QStringList CurlTransferOptions();

// Runs curl on the whole argument list (URLs included); ~/.curlrc is not read.
// Transfers after a --next repeat CurlTransferOptions() themselves.
CurlResult RunCurlWith(const QStringList& arguments);

// Runs curl against the proxy on 127.0.0.1:port.
CurlResult RunCurl(quint16 port, const QStringList& arguments, const QString& path);

// The header block of an HTTP message (status line, fields, without the blank
// line) and what follows it.
QByteArray HeadOf(const QByteArray& message);
QByteArray BodyOf(const QByteArray& message);

// The value of the first header field of that name (any case), trimmed; null
// when there is none.
QByteArray HeaderField(const QByteArray& message, const QByteArray& name);

}  // namespace pellix::test
