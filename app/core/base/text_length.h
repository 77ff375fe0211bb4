// Lengths of texts as their reader counts them: in characters as shown
// (grapheme clusters), so that an emoji made of several code points, or a
// letter with a combining accent, counts once.
#pragma once

#include <QString>

// The number of characters of `text` as shown.
qsizetype shownCharacterCount(const QString& text);

// The first `count` characters of `text` as shown (the whole text when it
// has no more).
QString firstShownCharacters(const QString& text, qsizetype count);
