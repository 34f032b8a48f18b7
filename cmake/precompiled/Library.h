// Precompiled for the libraries and programs (cmake/Precompiled.cmake): the
// standard headers most sources include, and each Qt module the target has on
// its include path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if __has_include(<QString>)
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#endif
#if __has_include(<QTcpSocket>)
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#endif
#if __has_include(<QWidget>)
#include <QApplication>
#include <QWidget>
#endif
