#pragma once
// Texts in labels that are cut to the label's width with "…" (or wrapped to
// it) instead of being clipped by the layout, and cut again whenever the
// label is resized or its font changes. A path loses folders from its middle
// and keeps its file name whole; words before it give the path a line of its
// own when they leave too little room for the name, and a name wider than a
// line goes on over the next. A label with no tooltip of its own gets the
// whole text as its tooltip. The label keeps the whole text; its size hint
// no longer asks for the room of it. A text set on the label directly
// afterwards stays as it is. GUI thread; stateless apart from what it keeps
// on the labels themselves.

#include <QString>
#include <Qt>

class QFontMetrics;
class QLabel;

namespace ElidedLabel {

// Shows text, cut at its end (or where mode says).
void setText(QLabel *label, const QString &text, Qt::TextElideMode mode = Qt::ElideRight);
// Shows format with its %1 replaced by path, the path cut to what the rest
// of the text leaves free.
void setPath(QLabel *label, const QString &path, const QString &format = QStringLiteral("%1"));

// Shows text in lines of the label's width, broken after blanks and
// slashes, or inside a word longer than a line: a notice shown whole.
void setWrapped(QLabel *label, const QString &text);

// The path in at most width pixels: folders out of the middle first, the
// file name's own middle only when the name alone does not fit.
QString elidePath(const QString &path, const QFontMetrics &metrics, int width);

} // namespace ElidedLabel
