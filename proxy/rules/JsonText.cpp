/*
 * Reads a reply body as a JSON object with Qt's parser and turns QString text back into UTF-8
 * bytes.
 */
#include "proxy/rules/JsonText.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace pellix::proxy {

QJsonObject JsonObjectOf(std::string_view body) {
  QJsonParseError error;
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &error);
  // An array or scalar document counts as no object, just like a parse error.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return {};
  return document.object();
}

std::string Utf8Of(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace pellix::proxy
