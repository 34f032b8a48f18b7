#pragma once
// A local reply as the client receives it: its texts joined in order.

#include <QByteArray>
#include <string>
#include <vector>

#include "proxy/routes/RequestRules.h"

namespace pellix::test {

inline std::string Joined(const std::vector<std::string>& texts) {
  std::string whole;
  for (const std::string& text : texts) whole += text;
  return whole;
}

inline QByteArray JoinedBytes(const std::vector<std::string>& texts) {
  return QByteArray::fromStdString(Joined(texts));
}

// The whole of a local reply, byte for byte.
inline QByteArray LocalReplyBytes(proxy::LocalReply reply) {
  return JoinedBytes(proxy::LocalReplyTexts(reply));
}

}  // namespace pellix::test
