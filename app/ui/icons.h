// The app's icons: small SVG drawings of ours, tinted when rendered.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace ui {

enum class Icon {
  Chat,
  Lock,
  Eye,
  EyeOff,
  Plus,
  ChevronRight,
  Menu,
  ArrowBack,
  ArrowDown,
  Devices,
  Shield,
  Logout,
  Block,
  Link,
  Close,
  Search,
  Refresh,
  Group,
  MoreVert,
  CloudOff,
  Key,
  Person,
  Attach,
  Download,
  Reply,
  Mic,
  Stop,
  Timer,
  Send,
  ErrorOutline,
  Edit,
  DevicesOff,
  Copy,
  PersonFilled,
};

// The drawing as SVG text, in `colour`.
QByteArray iconSvg(Icon icon, const QColor& colour);
// The drawing rendered at `size` logical pixels (sharp on high-density screens).
QPixmap iconPixmap(Icon icon, int size, const QColor& colour, qreal devicePixelRatio = 2.0);
QIcon makeIcon(Icon icon, const QColor& colour);

}  // namespace ui
