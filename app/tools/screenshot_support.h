// What the screenshot tool's parts share: a window like the launcher's
// holding one screen, and writing its picture.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

#include "ui/navigator.h"

namespace screenshots {

struct Frame {
  QWidget window;
  QStackedWidget* stack;
  ui::Navigator* navigator;
  Frame(int width, int height) {
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    stack = new QStackedWidget(&window);
    l->addWidget(stack);
    navigator = new ui::Navigator(stack);
    window.resize(width, height);
    window.show();
  }
};

inline void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

inline bool save(QWidget& window, const QString& path) {
  settle();
  const bool ok = window.grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

// The conversations screen and its dialogs, over a relay server of their own.
bool conversationsScreenshots(const QDir& out);
// A discussion with every kind of bubble, its mode sheet, its actions
// sheet, scrolled up, its marker of new messages, and its texts waiting
// for the server (in the history and queued above the field), at 1280 and 600
// pixels wide (no server: the messages are shown as a started screen would).
bool discussionScreenshots(const QDir& out);
// The device and privacy screens, a discussion's options menu and the
// dialogs of its flows, at 1280 and 600 pixels wide (no server).
bool participantsScreenshots(const QDir& out);

}  // namespace screenshots
