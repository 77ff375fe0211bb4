/*
 * Dresses the whole application in the light theme. The style sheet is a text template:
 * styleSheet() swaps its percent-delimited names for the colours of theme.h, and apply() installs
 * it after the font and the palette. Widgets opt in through their "role" property or object name,
 * so a role string set elsewhere has to match a selector here exactly. The palette covers the same
 * colours for text and surfaces that no sheet rule reaches.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>

namespace ui::theme {

namespace {

// Gives "#rrggbb" and drops alpha, so kPrimary becomes "#2563eb". A translucent colour would come
// out opaque in the sheet.
QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

// Widgets pick their look through the dynamic property "role".
QString styleSheet() {
  // Property selectors are evaluated when a widget is polished, so changing "role" or "focused"
  // later needs a repolish, as TextField does. Radii go with heights: a push button 40 pixels high
  // with radius 20 has fully round ends. The hover and disabled colours and the end of the banner
  // gradient are written in place, so changing a constant in theme.h does not alter them.
  QString s = QStringLiteral(R"(
QWidget { color: %ON_SURFACE%; }
QWidget#page, QWidget#pageBody, QScrollArea#pageScroll, QScrollArea#pageScroll > QWidget > QWidget { background: %BACKGROUND%; }
QWidget#appBar { background: %BACKGROUND%; }
QLabel#appBarTitle { font-size: 22px; }
QLabel[role="appBarAction"] { font-size: 14px; font-weight: 600; color: %PRIMARY%; padding-right: 8px; }
QFrame[role="card"] { background: %SURFACE%; border-radius: 16px; border: 1px solid %OUTLINE_VARIANT%; }
QFrame[role="banner"] { border-radius: 20px; background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %PRIMARY%, stop:1 #1D3FAE); }
QFrame[role="banner"] QLabel { color: white; background: transparent; }
QLabel[role="heading"] { font-size: 24px; font-weight: 600; }
QLabel[role="title"] { font-size: 16px; font-weight: 600; }
QLabel[role="subtitle"] { font-size: 14px; color: %ON_SURFACE_VARIANT%; }
QLabel[role="caption"] { font-size: 12px; color: %ON_SURFACE_VARIANT%; }
QLabel[role="error"] { color: %ERROR%; font-size: 14px; }
QFrame[role="field"] { background: %FIELD%; border-top-left-radius: 6px; border-top-right-radius: 6px; border-bottom: 1px solid %ON_SURFACE_VARIANT%; }
QFrame[role="field"][focused="true"] { border-bottom: 2px solid %PRIMARY%; }
QFrame[role="field"] QLabel { font-size: 12px; color: %ON_SURFACE_VARIANT%; background: transparent; }
QFrame[role="field"][focused="true"] QLabel { color: %PRIMARY%; }
QFrame[role="field"] QLineEdit { background: transparent; border: none; font-size: 16px; padding: 0; }
QPushButton { font-size: 14px; font-weight: 600; border: none; border-radius: 20px; padding: 0 20px; min-height: 40px; }
QPushButton[role="filled"] { background: %PRIMARY%; color: %ON_PRIMARY%; }
QPushButton[role="filled"]:hover { background: #1F57D6; }
QPushButton[role="filled"]:disabled { background: #DEE0E8; color: #8A8C95; }
QPushButton[role="text"] { background: transparent; color: %PRIMARY%; padding: 0 12px; }
QPushButton[role="text"]:hover { background: #E6ECFD; }
QPushButton[role="text"]:disabled { color: #9A9CA5; }
QPushButton[role="fab"] { background: %PRIMARY_CONTAINER%; color: %ON_PRIMARY_CONTAINER%; border-radius: 16px; min-height: 56px; padding: 0 20px 0 16px; }
QToolButton { border: none; border-radius: 20px; background: transparent; min-width: 40px; min-height: 40px; }
QToolButton:hover { background: #E3E7F2; }
QFrame[role="dialog"] { background: %SURFACE%; border-radius: 24px; }
QFrame[role="sheet"] { background: %SURFACE%; border-top-left-radius: 24px; border-top-right-radius: 24px; }
QFrame[role="drawer"] { background: %SURFACE%; border-top-right-radius: 16px; border-bottom-right-radius: 16px; }
QLabel[role="dialogTitle"] { font-size: 22px; }
QFrame[role="snackBar"] { background: %INVERSE_SURFACE%; border-radius: 6px; }
QFrame[role="snackBar"] QLabel { color: %INVERSE_ON_SURFACE%; font-size: 14px; background: transparent; }
QPushButton[role="listTile"] { text-align: left; background: transparent; border-radius: 28px; padding: 0 16px; min-height: 56px; font-weight: 500; }
QPushButton[role="listTile"]:hover { background: #EDF0FA; }
QFrame[role="divider"] { background: %OUTLINE_VARIANT%; max-height: 1px; min-height: 1px; }
QProgressBar { border: none; background: %PRIMARY_CONTAINER%; max-height: 4px; }
QProgressBar::chunk { background: %PRIMARY%; }
QScrollArea { border: none; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: %OUTLINE_VARIANT%; border-radius: 3px; min-height: 32px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)");
  // Each placeholder in the template needs a row here; one without a row would stay in the sheet
  // as literal text and spoil its declaration.
  const std::pair<const char*, QColor> colours[] = {
      {"%BACKGROUND%", kBackground},
      {"%PRIMARY%", kPrimary},
      {"%ON_PRIMARY%", kOnPrimary},
      {"%PRIMARY_CONTAINER%", kPrimaryContainer},
      {"%ON_PRIMARY_CONTAINER%", kOnPrimaryContainer},
      {"%SURFACE%", kSurface},
      {"%ON_SURFACE%", kOnSurface},
      {"%ON_SURFACE_VARIANT%", kOnSurfaceVariant},
      {"%FIELD%", kFilledField},
      {"%OUTLINE_VARIANT%", kOutlineVariant},
      {"%ERROR%", kError},
      {"%INVERSE_SURFACE%", kInverseSurface},
      {"%INVERSE_ON_SURFACE%", kInverseOnSurface},
  };
  // The order of the rows does not matter, because both percent signs are part of the name:
  // "%PRIMARY%" matches neither "%ON_PRIMARY%" nor "%PRIMARY_CONTAINER%".
  for (const auto& [name, colour] : colours) s.replace(QLatin1String(name), hex(colour));
  return s;
}

}  // namespace

QStringList fontFamilies() { return {QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Color Emoji")}; }

// Starts from the application's current font and palette, so attributes and colour roles not set
// here keep their values.
void apply(QApplication& app) {
  QFont font = app.font();
  font.setFamilies(fontFamilies());
  // A pixel size, the unit the sheet's font sizes use too; it holds for widgets whose sheet rules
  // name no size.
  font.setPixelSize(14);
  app.setFont(font);

  QPalette p = app.palette();
  // Without a colour group, setColor fills the active, inactive and disabled groups alike.
  // Disabled widgets therefore look different only where the sheet has a :disabled rule.
  p.setColor(QPalette::Window, kBackground);
  p.setColor(QPalette::Base, kSurface);
  p.setColor(QPalette::WindowText, kOnSurface);
  p.setColor(QPalette::Text, kOnSurface);
  p.setColor(QPalette::Button, kSurface);
  p.setColor(QPalette::ButtonText, kPrimary);
  p.setColor(QPalette::Highlight, kPrimary);
  p.setColor(QPalette::HighlightedText, kOnPrimary);
  p.setColor(QPalette::PlaceholderText, kOnSurfaceVariant);
  p.setColor(QPalette::ToolTipBase, kInverseSurface);
  p.setColor(QPalette::ToolTipText, kInverseOnSurface);
  // Code that paints for itself reads the palette, as ElidedLabel does for its text colour.
  app.setPalette(p);
  app.setStyleSheet(styleSheet());
}

}  // namespace ui::theme
