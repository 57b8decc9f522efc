#include "wizard/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QStringList>
#include <QVariant>

namespace {

const char FullTextProperty[] = "tandrelFullText";
const char FormatProperty[] = "tandrelTextFormat";
const char ModeProperty[] = "tandrelElideMode"; // -1: a path
const char ShownProperty[] = "tandrelShownText";
const char ToolTipProperty[] = "tandrelToolTip"; // the tooltip this code set
constexpr int PathMode = -1;
constexpr int WrapMode = -2;
const QChar Ellipsis(0x2026);

// Fits the path into a line of width pixels with the text around it.
QString fitPath(const QString &path, const QString &before, const QString &after, const QFontMetrics &metrics,
                int width)
{
    // The parts measured apart may come out a pixel or two wider joined.
    int room = width - metrics.horizontalAdvance(before + after);
    QString line;
    do {
        line = before + ElidedLabel::elidePath(path, metrics, room) + after;
        room -= 2;
    } while (metrics.horizontalAdvance(line) > width && room > 0);
    return line;
}

// The text in lines of at most width pixels, broken after a blank or a
// slash where the line has one, anywhere in a word longer than the line.
// Nothing is left out: the lines joined again are the text.
QString wrapLines(const QString &text, const QFontMetrics &metrics, int width)
{
    // A label squeezed to a sliver while the layout settles would get a line
    // per character, and a height to match: such a width wraps nothing.
    if (width < metrics.horizontalAdvance(QStringLiteral("MMMMMMMM")))
        return text;
    QStringList lines;
    for (QString rest : text.split(QLatin1Char('\n'))) {
        while (rest.size() > 1 && metrics.horizontalAdvance(rest) > width) {
            // The longest start that fits, one character at least.
            int fits = 1;
            int low = 2;
            int high = rest.size() - 1;
            while (low <= high) {
                const int mid = (low + high) / 2;
                if (metrics.horizontalAdvance(rest.left(mid)) <= width) {
                    fits = mid;
                    low = mid + 1;
                } else {
                    high = mid - 1;
                }
            }
            int cut = fits;
            while (cut > 0 && rest.at(cut - 1) != QLatin1Char(' ') && rest.at(cut - 1) != QLatin1Char('/'))
                --cut;
            if (cut == 0)
                cut = fits;
            if (cut < rest.size() && rest.at(cut).isLowSurrogate() && cut > 1)
                --cut;
            lines << rest.left(cut);
            rest = rest.mid(cut);
        }
        lines << rest;
    }
    return lines.join(QLatin1Char('\n'));
}

void refresh(QLabel *label)
{
    if (!label->property(FullTextProperty).isValid())
        return;
    // A text set on the label since (a notice in a question's place) is the
    // label's own: cutting the kept one again would bring the old one back.
    if (label->property(ShownProperty).isValid() &&
        label->text() != label->property(ShownProperty).toString()) {
        label->setProperty(FullTextProperty, QVariant());
        label->setProperty(ShownProperty, QVariant());
        return;
    }
    const QString full = label->property(FullTextProperty).toString();
    const QString format = label->property(FormatProperty).toString();
    const int mode = label->property(ModeProperty).toInt();
    // A label not laid out yet has no width of its own: the whole text until
    // it is shown.
    if (!label->isVisible()) {
        const QString whole = format.arg(full);
        label->setProperty(ShownProperty, whole);
        if (label->text() != whole)
            label->setText(whole);
        return;
    }
    const QFontMetrics metrics(label->font());
    // An indent of -1 is the toolkit's default: half an "x" inside a frame, none without.
    const int indent = label->indent() >= 0
                           ? label->indent()
                           : (label->frameWidth() > 0 ? metrics.horizontalAdvance(QLatin1Char('x')) / 2 : 0);
    const int width = label->contentsRect().width() - 2 * label->margin() - indent;
    QString shown;
    if (mode == PathMode) {
        const int at = format.indexOf(QStringLiteral("%1"));
        const QString before = at < 0 ? format : format.left(at);
        const QString after = at < 0 ? QString() : format.mid(at + 2);
        shown = fitPath(full, before, after, metrics, width);
        // The file's name is what a question is about: when the words before
        // the path leave too little room for it, the path starts a line of
        // its own (the name clipped at 800 px otherwise).
        const QString name = full.mid(full.lastIndexOf(QLatin1Char('/')) + 1);
        QString lead = before;
        while (lead.endsWith(QLatin1Char(' ')))
            lead.chop(1);
        if (!lead.isEmpty() && !name.isEmpty() && !shown.endsWith(name + after)) {
            QString own = fitPath(full, QString(), after, metrics, width);
            // A name wider than a whole line goes on as many as it needs:
            // cut, it would no longer say which file is meant.
            if (!own.endsWith(name + after)) {
                const QString inFolder =
                    name.size() < full.size() ? QString(Ellipsis) + QLatin1Char('/') : QString();
                own = wrapLines(inFolder + name + after, metrics, width);
            }
            shown = lead + QLatin1Char('\n') + own;
        }
    } else if (mode == WrapMode) {
        shown = wrapLines(full, metrics, width);
    } else {
        shown = metrics.elidedText(full, Qt::TextElideMode(mode), width);
    }
    label->setProperty(ShownProperty, shown);
    if (label->text() != shown)
        label->setText(shown);
}

// One filter for every label: cuts again when shown, resized or given another font.
class Refresher : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
            event->type() == QEvent::FontChange)
            if (auto *label = qobject_cast<QLabel *>(watched))
                refresh(label);
        return false;
    }
};

void keep(QLabel *label, const QString &full, const QString &format, int mode)
{
    static Refresher refresher;
    if (!label->property(FullTextProperty).isValid()) {
        label->installEventFilter(&refresher);
        // The layout gives the label its room; the whole text would push the
        // page wider than the window instead.
        label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
        label->setWordWrap(false);
    }
    // What the cut text leaves out is in the tooltip, unless the caller
    // gave the label a tooltip of its own.
    const QString tip = label->toolTip();
    if (tip.isEmpty() || tip == label->property(ToolTipProperty).toString()) {
        label->setToolTip(full);
        label->setProperty(ToolTipProperty, full);
    }
    label->setProperty(FullTextProperty, full);
    label->setProperty(FormatProperty, format);
    label->setProperty(ModeProperty, mode);
    label->setProperty(ShownProperty, QVariant());
    refresh(label);
}

} // namespace

namespace ElidedLabel {

void setText(QLabel *label, const QString &text, Qt::TextElideMode mode)
{
    keep(label, text, QStringLiteral("%1"), int(mode));
}

void setPath(QLabel *label, const QString &path, const QString &format)
{
    keep(label, path, format, PathMode);
}

void setWrapped(QLabel *label, const QString &text)
{
    keep(label, text, QStringLiteral("%1"), WrapMode);
}

QString elidePath(const QString &path, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(path) <= width)
        return path;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const QString folder = slash < 0 ? QString() : path.left(slash + 1);
    const int nameWidth = metrics.horizontalAdvance(name);
    const int ellipsisWidth = metrics.horizontalAdvance(Ellipsis);
    if (folder.isEmpty() || name.isEmpty())
        return metrics.elidedText(path, Qt::ElideMiddle, width);
    // A name longer than the room is cut in its middle; "…/" before it still
    // says that it lies in a folder.
    const QString inFolder = QString(Ellipsis) + QLatin1Char('/');
    if (nameWidth + ellipsisWidth > width) {
        const int left = width - metrics.horizontalAdvance(inFolder);
        const QString shortName = left > 0 ? metrics.elidedText(name, Qt::ElideMiddle, left) : QString();
        return shortName.isEmpty() ? metrics.elidedText(name, Qt::ElideMiddle, width) : inFolder + shortName;
    }
    // The folder part is cut in its middle, so the root and the nearest
    // folder stay as long as room allows.
    const QString shortFolder = metrics.elidedText(folder, Qt::ElideMiddle, width - nameWidth);
    if (!shortFolder.isEmpty())
        return shortFolder + name;
    // No room for any folder: the slash still says there were some.
    const QString marked = inFolder + name;
    return metrics.horizontalAdvance(marked) <= width ? marked : QString(Ellipsis) + name;
}

} // namespace ElidedLabel
