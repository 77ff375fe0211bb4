// The app's light theme: colours derived from one seed colour, the page
// background, and the fonts (with a colour emoji face as fallback).
#pragma once

#include <QColor>
#include <QString>

class QApplication;

namespace ui::theme {

inline const QColor kSeed = QColor::fromRgba(0xFF2563EB);
inline const QColor kBackground = QColor::fromRgba(0xFFF3F7FE);
inline const QColor kPrimary = QColor::fromRgba(0xFF2563EB);
inline const QColor kOnPrimary = QColor::fromRgba(0xFFFFFFFF);
inline const QColor kPrimaryContainer = QColor::fromRgba(0xFFDCE3FF);
inline const QColor kOnPrimaryContainer = QColor::fromRgba(0xFF00174C);
inline const QColor kSurface = QColor::fromRgba(0xFFFFFFFF);
inline const QColor kOnSurface = QColor::fromRgba(0xFF1A1B21);
inline const QColor kOnSurfaceVariant = QColor::fromRgba(0xFF444651);
inline const QColor kFilledField = QColor::fromRgba(0xFFE4E8F4);
inline const QColor kOutline = QColor::fromRgba(0xFF757782);
inline const QColor kOutlineVariant = QColor::fromRgba(0xFFC5C6D2);
inline const QColor kError = QColor::fromRgba(0xFFBA1A1A);
inline const QColor kInverseSurface = QColor::fromRgba(0xFF2F3037);
inline const QColor kInverseOnSurface = QColor::fromRgba(0xFFF1F0F8);
inline const QColor kScrim = QColor::fromRgba(0x66000000);

// The text families in fallback order: the text face, then the emoji face.
QStringList fontFamilies();

// Palette, style sheet and fonts for the whole application.
void apply(QApplication& app);

}  // namespace ui::theme
