// An exchange's reply: its head held until whole and then relayed with the
// fields a client may read, or the whole reply gathered for the route; and
// the relay paused while the client is slow to take it.

#include <QTcpSocket>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/engine/Exchange.h"
#include "proxy/engine/TimeSource.h"
#include "proxy/rules/Http10Reply.h"

namespace pellix::proxy {

namespace {

const QString kTwitterWaiting = QStringLiteral("wait ...");
const QString kTwitterError = QStringLiteral("Error");

// Reply bytes waiting for a slow client are held up to about this much; then
// the proxy stops reading from the API server, whose further bytes wait in the
// kernel, held back by TCP flow control, until the client has taken these.
constexpr std::size_t kMaxHeldForClient = 256 * 1024;
// A reply the route gathers is read whole first; a longer one is not a post's.
constexpr std::size_t kMaxGatheredReply = 1024 * 1024;

std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find("\r\n"));
}

}  // namespace

std::string Exchange::RelayHead(std::string_view reply) {
  head_.append(reply);
  const std::string received = std::exchange(head_, {});
  const std::size_t headLength = static_cast<std::size_t>(framer_.headLength());
  std::string head = received.substr(0, headLength);
  if (clientForm_ != ClientForm::Http11) head = WithoutInterimReplies(head);
  std::string rest = received.substr(headLength);
  if (framer_.contentLengthIgnored()) head = WithoutContentLength(head);
  if (settings_->config.keepAlive) {
    // The client's connection ends with this reply: its hop-by-hop fields
    // become Connection: close, and the server's say whether ours is kept.
    if (const std::optional<ReplyHead> read = ReadReplyHead(head)) {
      linkEnd_.persistent = read->persistent;
      head = read->forClient + head.substr(read->length);
    }
  }
  if (clientForm_ == ClientForm::Http10 && framer_.chunked()) {
    clientForm_ = ClientForm::Http10Unchunked;
    head = UnchunkedHead(head);
    rest = decoded_;
  } else if (clientForm_ == ClientForm::Http10) {
    framer_.SetBodySink(nullptr);  // the body goes on as it comes
  }
  return head + rest;
}

void Exchange::ReadReply(std::string_view piece) {
  replyTimer_->Start(engine_.limits.replyIdle);
  if (received_ == 0) {
    host_.Report(Outcome::UpstreamStatus, Printable(FirstLine(piece)));
    replyStart_ = piece.substr(0, 2);
  }
  received_ += static_cast<qint64>(piece.size());
  // Bytes after the reply's end are not part of this exchange.
  decoded_.clear();
  const std::size_t taken = framer_.Feed(piece);
  if (taken < piece.size()) linkEnd_.bytesAfterReply = true;
  std::string_view reply = piece.substr(0, taken);
  if (framer_.state() == ResponseFramer::State::Unframed) {
    // Nothing of it is relayed past the point where it stopped making sense:
    // a client could read the rest as a reply of its own.
    End(Ending::Unreadable, kTwitterError,
        relayed_ > 0 ? "framing broken after " + std::to_string(relayed_) + " bytes relayed"
                     : "the reply cannot be framed" + PlainSchemeHint(false));
    return;
  }
  const bool complete = framer_.state() == ResponseFramer::State::Complete;
  std::string whole;
  if (state_ == State::ReadingHead) {
    if (framer_.state() == ResponseFramer::State::Head) {
      head_.append(reply);
      return;
    }
    state_ = State::Relaying;
    whole = RelayHead(reply);
    reply = whole;
  } else if (clientForm_ == ClientForm::Http10Unchunked) {
    reply = decoded_;
  }
  if (state_ == State::Gathering) {
    wholeReply_.append(reply);
    if (wholeReply_.size() > kMaxGatheredReply) {
      End(Ending::CutShort, kTwitterError, "a reply too long for a post");
      return;
    }
    if (complete && settings_->config.keepAlive) {
      const std::optional<ReplyHead> head = ReadReplyHead(wholeReply_);
      linkEnd_.persistent = head && head->persistent;
    }
  } else if (ClientPresent()) {
    // A piece of chunk sizes alone has nothing for an HTTP/1.0 client.
    if (!reply.empty() || clientForm_ != ClientForm::Http10Unchunked) sink_->Relay(reply);
    relayed_ += static_cast<qint64>(reply.size());
    if (sink_->Untaken() > kMaxHeldForClient && !complete) {
      // The silence that follows is the proxy's own, not the API server's.
      flow_ = Flow::Paused;
      replyTimer_->Stop();
    }
    // The whole reply is out: the client's connection ends now, before the
    // label and the report, as the client may be waiting for its end.
    if (complete) sink_->RelayEnded();
  } else {
    ReportClientLeft();
  }
  if (complete) {
    End(Ending::Relayed, kTwitterWaiting);
  } else if (!ClientPresent() && state_ != State::Gathering) {
    // Nobody takes the rest: the connection ends here rather than carry it.
    End(Ending::ClientGone, kTwitterWaiting, "the client left");
  }
}

void Exchange::ResumeReply() {
  const bool apiClosed = std::exchange(flow_, Flow::Flowing) == Flow::PausedApiClosed;
  replyTimer_->Start(engine_.limits.replyIdle);
  // What Qt read ahead before it stopped brings no readyRead of its own.
  TwitterSocketRead();
  if (state_ == State::Done || !apiClosed) return;
  if (flow_ == Flow::Flowing) {
    TwitterSocketDisconnect();
  } else {
    flow_ = Flow::PausedApiClosed;  // the rest is read when the client has room again
  }
}

}  // namespace pellix::proxy
