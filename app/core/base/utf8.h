// The app's texts as written in its sources: UTF-8 literals (the French
// texts, with their accents, apostrophes and emoji).
#pragma once

#include <QString>

inline QString u8(const char* text) { return QString::fromUtf8(text); }
