// Precompiled for the test programs and their support library after
// Library.h (cmake/Precompiled.cmake): GoogleTest, and what the tests use of Qt
// to run processes and read JSON.
#pragma once

#include <gtest/gtest.h>

#if __has_include(<QString>)
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#endif
