/*
 * Counts and cuts texts by stepping through the grapheme boundaries that Qt finds.
 */
#include "core/base/text_length.h"

#include <QTextBoundaryFinder>

qsizetype shownCharacterCount(const QString& text) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (graphemes.toNextBoundary() > 0) ++count;
  return count;
}

QString firstShownCharacters(const QString& text, qsizetype count) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qsizetype end = 0;
  for (qsizetype i = 0; i < count; ++i) {
    const qsizetype next = graphemes.toNextBoundary();
    // No further boundary means the text has fewer characters than asked for. A count of zero or
    // less skips the loop and gives an empty text.
    if (next < 0) return text;
    end = next;
  }
  return text.left(end);
}
