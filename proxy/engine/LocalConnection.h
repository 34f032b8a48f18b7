#pragma once
// One local client's TCP connection, on its descriptor. QTcpSocket turns the
// client's end of sending (a half-close, as `nc -N` or shutdown(SHUT_WR) after
// a request) into a full disconnect, after which nothing can be written; a
// client that half-closes still deserves its reply, so the local side keeps
// the descriptor itself and watches it with QSocketNotifier.

#include <QObject>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/engine/TimeSource.h"

class QSocketNotifier;

namespace pellix::proxy {

class LocalConnection : public QObject {
  Q_OBJECT

 public:
  // Takes over an accepted, connected descriptor; the wait for the client's
  // close after ours (the linger) is an alarm of time.
  LocalConnection(qintptr descriptor, TimeSource& time, QObject* parent = nullptr);
  ~LocalConnection() override;

  // How long a connection closed for sending waits for the client's own close.
  static constexpr std::chrono::seconds kLinger{2};

  // One read event takes at most this much, so one busy client cannot hold
  // the thread; the rest stays for the next event.
  static constexpr std::size_t kReadPerEvent = 256 * 1024;

  // Appends what the client has sent and the kernel holds now to buffer, at
  // most `most` bytes (the rest waits in the kernel for the next event).
  // Returns the number of bytes added; notes the client's end of sending.
  std::size_t ReadInto(std::string& buffer, std::size_t most = kReadPerEvent);
  // Queues bytes for the client; they go out as the socket takes them.
  void Write(std::string_view bytes);
  // Sends what is queued now rather than on the event loop's next turn. What
  // the socket does not take, and a failure, are left to the notifier: no
  // signal but progressed() and written() is emitted from inside this call.
  void SendQueued();
  // Ends the connection now, whatever is queued: the client gets a reset, and
  // closed() follows from the event loop.
  void Abort();
  // Stops or resumes watching for the client's bytes; while stopped they wait
  // in the kernel, which holds the client back by TCP flow control.
  void SetReading(bool on);
  // Ends the connection once every queued byte is out: our end of sending is
  // closed, and what the client still sends is read and dropped until it
  // closes too, so the last bytes are not lost to a reset (RFC 9112 section 9.6).
  void CloseWhenWritten();
  bool IsOpen() const { return ending_ == Ending::Open && !aborting_; }
  // The client has ended its sending.
  bool ReadClosed() const { return readClosed_; }
  std::size_t PendingBytes() const { return out_.size() - outOffset_; }

 signals:
  void readyRead();
  // The socket took some of the queued bytes.
  void progressed();
  // Every queued byte has gone out.
  void written();
  // The connection is gone: closed by either side, or broken. Sent once.
  void closed();

 private:
  void OnReadable();
  void OnWritable();
  enum class Sending { AllOut, Blocked, Failed };
  void Flush();
  // Sends what the socket takes of the queued bytes; progressed() when it took any.
  Sending SendPending();
  Sending SendSome();
  // Every queued byte is out: stop watching for room, end the sending if a
  // close was asked for, and say so.
  void FinishSending();
  void ShutDownSending();
  void Close();

  qintptr descriptor_;
  QSocketNotifier* readNotifier_;
  QSocketNotifier* writeNotifier_;
  std::unique_ptr<Alarm> linger_;
  std::string out_;
  std::size_t outOffset_ = 0;
  // Our side's way to the end; the client's end of sending is readClosed_.
  enum class Ending {
    Open,
    Closing,    // CloseWhenWritten was called: the queued bytes go out, then the end
    Lingering,  // our end of sending is closed; draining the client's until it closes
    Closed,     // the descriptor is closed
  };
  Ending ending_ = Ending::Open;
  bool readClosed_ = false;
  bool aborting_ = false;
};

}  // namespace pellix::proxy
