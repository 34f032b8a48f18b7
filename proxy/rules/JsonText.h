#pragma once
// JSON bodies of the API's replies, read with Qt Core, and text back to UTF-8 bytes.

#include <QJsonObject>
#include <QString>
#include <string>
#include <string_view>

namespace pellix::proxy {

// The body's JSON object; empty when the body is none.
QJsonObject JsonObjectOf(std::string_view body);

std::string Utf8Of(const QString& text);

}  // namespace pellix::proxy
