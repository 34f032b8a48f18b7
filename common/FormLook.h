#pragma once
// How both windows look off Windows: their face, and the aqua of their status
// fields. Header only, for the two window units; the codecs and the settings
// file in this folder stay free of Qt.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QString>
#include <QWidget>

namespace pellix {

// Tahoma 8 points is 11 pixels at Windows' 96 dpi; pixels keep the fixed-size
// labels of the forms filled the same on any screen. Tahoma is seldom
// installed off Windows; a narrow face keeps those labels unclipped then.
inline void ApplyFormFace(QWidget& form) {
  QFont face = form.font();
  face.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed")});
  face.setPixelSize(11);
  form.setFont(face);
}

// The aqua (clAqua) background of a status field, by palette: cheaper to
// paint than a style sheet.
inline void PaintAqua(QLabel& label) {
  QPalette palette = label.palette();
  palette.setColor(QPalette::Window, QColor(0, 255, 255));
  label.setPalette(palette);
  label.setAutoFillBackground(true);
}

}  // namespace pellix
