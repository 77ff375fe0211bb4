/*
 * Turns an Icon value into a tinted picture in three steps. A table gives the SVG elements of the
 * drawing, iconSvg wraps them in a complete document with the colour written in, and iconPixmap
 * renders that document onto a transparent pixmap. makeIcon joins two such pixmaps, one for normal
 * use and one for disabled controls. The colour becomes part of the pixels, so another colour
 * needs another call. A new icon needs both a value in the enum and a row in the table.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QSvgRenderer>

namespace ui {

namespace {

// A row of the table. Rows are found by comparing `icon`, so their order need not follow the enum.
// An element may override the inherited lack of fill, as PersonFilled does with currentColor.
struct Drawing {
  Icon icon;
  const char* body;  // SVG elements on a 24 x 24 grid, stroked in the colour
};

// One table holds every drawing.
constexpr Drawing kDrawings[] = {
    {Icon::Chat,
     R"(<path d="M4 5.5h16a1.5 1.5 0 0 1 1.5 1.5v9a1.5 1.5 0 0 1-1.5 1.5H10l-4.5 3.5V17.5H4A1.5 1.5 0 0 1 2.5 16V7A1.5 1.5 0 0 1 4 5.5z"/><path d="M7 10h10M7 13.5h6"/>)"},
    {Icon::Lock,
     R"(<rect x="4.5" y="10.5" width="15" height="10.5" rx="2"/><path d="M8 10.5V7.5a4 4 0 0 1 8 0v3"/><path d="M12 14.5v3"/>)"},
    {Icon::Eye,
     R"(<path d="M2 12c2.5-4.5 6-7 10-7s7.5 2.5 10 7c-2.5 4.5-6 7-10 7s-7.5-2.5-10-7z"/><circle cx="12" cy="12" r="3.2"/>)"},
    {Icon::EyeOff,
     R"(<path d="M2 12c2.5-4.5 6-7 10-7s7.5 2.5 10 7c-2.5 4.5-6 7-10 7s-7.5-2.5-10-7z"/><circle cx="12" cy="12" r="3.2"/><path d="M4 3.5l16 17"/>)"},
    {Icon::Plus, R"(<path d="M12 5v14M5 12h14"/>)"},
    {Icon::ChevronRight, R"(<path d="M9.5 6l6 6-6 6"/>)"},
    {Icon::Menu, R"(<path d="M4 7h16M4 12h16M4 17h16"/>)"},
    {Icon::ArrowBack, R"(<path d="M20 12H5M11 6l-6 6 6 6"/>)"},
    {Icon::ArrowDown, R"(<path d="M12 4v15M6 13l6 6 6-6"/>)"},
    {Icon::Devices,
     R"(<rect x="2.5" y="5" width="13" height="10" rx="1.5"/><path d="M6 19h6"/><rect x="17" y="8" width="5" height="11" rx="1.2"/>)"},
    {Icon::Shield,
     R"(<path d="M12 3l7.5 3v5.5c0 4.5-3.2 8.2-7.5 9.5-4.3-1.3-7.5-5-7.5-9.5V6z"/><path d="M8.8 12l2.3 2.3 4.3-4.6"/>)"},
    {Icon::Logout, R"(<path d="M10 4.5H5.5v15H10"/><path d="M9.5 12H21M17 8l4 4-4 4"/>)"},
    {Icon::Block, R"(<circle cx="12" cy="12" r="8.5"/><path d="M6 6l12 12"/>)"},
    {Icon::Link,
     R"(<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1.2 1.2"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1.2-1.2"/>)"},
    {Icon::Close, R"(<path d="M6 6l12 12M18 6L6 18"/>)"},
    {Icon::Search, R"(<circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5.5 5.5"/>)"},
    {Icon::Refresh, R"(<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4.5v4h-4"/>)"},
    {Icon::Group,
     R"(<circle cx="9" cy="8.5" r="3.2"/><path d="M3 19.5c.6-3.3 3-5.3 6-5.3s5.4 2 6 5.3"/><circle cx="16.5" cy="9.5" r="2.5"/><path d="M17 14.4c2.2.3 3.7 2 4 4.6"/>)"},
    {Icon::MoreVert,
     R"(<circle cx="12" cy="5.5" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="12" cy="18.5" r="1.2"/>)"},
    {Icon::CloudOff,
     R"(<path d="M7 18.5h10.5a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.6 9.6 4.5 4.5 0 0 0 7 18.5z"/><path d="M4 4l16 16"/>)"},
    {Icon::Key, R"(<circle cx="8" cy="15.5" r="4"/><path d="M11 12.5l8.5-8.5M16.5 7l2.5 2.5M14.5 9l2 2"/>)"},
    {Icon::Person,
     R"(<circle cx="12" cy="8" r="3.8"/><path d="M4.5 20c.8-4 3.8-6.3 7.5-6.3s6.7 2.3 7.5 6.3"/>)"},
    {Icon::Attach,
     R"(<path d="M20 11.5l-7.8 7.8a4.8 4.8 0 0 1-6.8-6.8l8.3-8.3a3.2 3.2 0 0 1 4.5 4.5l-8.2 8.2a1.6 1.6 0 0 1-2.3-2.3l7.5-7.5"/>)"},
    {Icon::Download, R"(<path d="M12 4v11M7 10.5l5 5 5-5"/><path d="M5 19.5h14"/>)"},
    {Icon::Reply, R"(<path d="M10 8.5L5 13l5 4.5"/><path d="M5.5 13H14a5 5 0 0 1 5 5v1"/>)"},
    {Icon::Mic,
     R"(<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21"/>)"},
    {Icon::Stop, R"(<rect x="6" y="6" width="12" height="12" rx="2"/>)"},
    {Icon::Timer, R"(<circle cx="12" cy="13.5" r="7.5"/><path d="M12 9.5v4l2.5 2M9.5 2.5h5"/>)"},
    {Icon::Send, R"(<path d="M4 12l16-7.5-6 16-2.5-6.5z"/><path d="M11.5 14l8.5-9.5"/>)"},
    {Icon::ErrorOutline, R"(<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5v5.5M12 16.3v.2"/>)"},
    {Icon::Edit, R"(<path d="M4 20l1-4.5L15.5 5a2.1 2.1 0 0 1 3 3L8 18.5z"/><path d="M13.5 7l3 3"/>)"},
    {Icon::DevicesOff,
     R"(<path d="M4 16.5V7a1.5 1.5 0 0 1 1.5-1.5H16"/><path d="M2.5 19h10.5"/><rect x="15" y="9" width="6" height="10.5" rx="1.2"/><path d="M3 3l18 18"/>)"},
    {Icon::Copy,
     R"(<rect x="8.5" y="8.5" width="11" height="12" rx="1.8"/><path d="M15.5 8.5V5.3a1.8 1.8 0 0 0-1.8-1.8H6.3a1.8 1.8 0 0 0-1.8 1.8v9.4a1.8 1.8 0 0 0 1.8 1.8h2.2"/>)"},
    {Icon::PersonFilled,
     R"(<circle cx="12" cy="8" r="3.8" fill="currentColor"/><path d="M4.5 20c.8-4 3.8-6.3 7.5-6.3s6.7 2.3 7.5 6.3z" fill="currentColor"/>)"},
};

}  // namespace

// Takes the first row for the icon; an icon without a row gives an empty array.
QByteArray iconSvg(Icon icon, const QColor& colour) {
  for (const Drawing& d : kDrawings) {
    if (d.icon != icon) continue;
    // The colour is written twice: `stroke` draws the lines and `color` is what currentColor
    // stands for in filled shapes. HexRgb leaves out the alpha, so a translucent colour is drawn
    // opaque.
    return QByteArrayLiteral(
               "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" color=\"") +
           colour.name(QColor::HexRgb).toLatin1() + QByteArrayLiteral("\" stroke=\"") +
           colour.name(QColor::HexRgb).toLatin1() +
           QByteArrayLiteral("\" stroke-width=\"1.9\" stroke-linecap=\"round\" stroke-linejoin=\"round\">") +
           QByteArray(d.body) + QByteArrayLiteral("</svg>");
  }
  // QSvgRenderer can't load empty data, so iconPixmap would then return a fully transparent
  // pixmap.
  return {};
}

QPixmap iconPixmap(Icon icon, int size, const QColor& colour, qreal devicePixelRatio) {
  // The pixmap is sized in device pixels: 24 at a ratio of 2 gives 48, and 18 at 1.25 gives 22.5,
  // rounded to 23.
  const int device = qRound(size * devicePixelRatio);
  QPixmap pixmap(device, device);
  // A new QPixmap has undefined content, so it is cleared before the drawing goes on top.
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(iconSvg(icon, colour));
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, device, device));
  painter.end();
  // Set only after painting. With the ratio already at 2, the painter would scale the 48-pixel
  // rectangle to 96 and only the top left quarter of the drawing would fit.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon makeIcon(Icon icon, const QColor& colour) {
  QIcon result;
  result.addPixmap(iconPixmap(icon, 24, colour));
  // Without a pixmap for the disabled state, Qt would derive one from the normal picture. This
  // grey is the same whatever colour was asked for.
  result.addPixmap(iconPixmap(icon, 24, QColor(0x9A9CA5)), QIcon::Disabled);
  return result;
}

}  // namespace ui
