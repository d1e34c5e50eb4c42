/*
 * Translates between pages and the names users see or type, for the page label and for a dialog
 * that asks again until it gets a page or is given up. NameOfPage offers only text that PageNamed
 * reads back as the same page, so what the dialog fills in leads where it says. AskGotoPage reads
 * the pages through F_Main, which must be set by then.
 */
#include "GotoPage.h"

#include "Main.h"
#include "PageScroller.h"
#include "platform/Dialogs.h"

#include <QFontMetrics>
#include <QInputDialog>
#include <QLineEdit>
#include <QStringDecoder>

QString LabelText(const std::string& label) {
    // Stateless: a sequence cut short at the end is an error too, not held for more.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(QByteArrayView(label.data(), qsizetype(label.size())));
    // One bad sequence turns the whole label to Latin-1, not just that byte: the bytes 69 E9 read
    // as "ié".
    if (utf8.hasError())
        text = QString::fromLatin1(label.data(), qsizetype(label.size()));
    return text;
}

QString PageLabelText(int page, int count, const std::string& label, const QFontMetrics& metrics,
                      int width) {
    const QString numbers = QStringLiteral("%1 of %2").arg(page).arg(count);
    // A label "4" on page 4 would only repeat the number.
    if (label.empty() || label == std::to_string(page))
        return numbers;
    const QString after = " (" + numbers + ")";
    const QString whole = LabelText(label) + after;
    if (metrics.horizontalAdvance(whole) <= width)
        return whole;
    // The numbers are what the buttons turn: they stay whole, and an ellipsis alone says
    // nothing.
    const QString cut = metrics.elidedText(LabelText(label), Qt::ElideRight,
                                           width - metrics.horizontalAdvance(after));
    const bool says = !cut.isEmpty() && cut != QString(QChar(0x2026));
    // Measured again once joined, since the widths of two parts need not add up to that of the
    // whole.
    return says && metrics.horizontalAdvance(cut + after) <= width ? cut + after : numbers;
}

std::optional<int> PageNamed(const QString& text, int count, QString& message,
                             const TLabelled& labelled) {
    const QString name = text.trimmed();
    // An answer of 0 or past `count` falls through to the number: "4" gives page 8 if that is
    // labelled 4, else page 4.
    if (labelled)
        if (const int page = labelled(name); page >= 1 && page <= count)
            return page;
    bool number = false;
    const int page = name.toInt(&number);
    if (number && page >= 1 && page <= count)
        return page;
    const QString pages = count == 0   ? "no pages"
                          : count == 1 ? "only page 1"
                                       : QStringLiteral("pages 1 to %1").arg(count);
    // Both texts go in with one call, so a "%2" typed in the name is not taken for a placeholder.
    message = QStringLiteral("There is no page %1: the document has %2.").arg(name, pages);
    return std::nullopt;
}

std::optional<int> PageNamed(const TGhostScript& gs, const QString& text, QString& message) {
    return PageNamed(text, gs.PageCount(), message, [&gs](const QString& name) {
        // A label that is no UTF-8 shows as its Latin-1 characters: typed, it is those bytes.
        const int page = gs.PageLabelled(name.toStdString());
        // Characters outside Latin-1 are lost here, so only a name that survives the round trip is
        // looked up again: "é" is tried as C3 A9, then as E9.
        const QByteArray latin1 = name.toLatin1();
        return page > 0 || QString::fromLatin1(latin1) != name
                   ? page
                   : gs.PageLabelled(latin1.toStdString());
    });
}

QString NameOfPage(const TGhostScript& gs, int n) {
    QString ignored;
    // The number can fail too, when another page bears it as its label.
    for (const std::string& name : {gs.PageLabel(n), std::to_string(n)}) {
        const QString text = LabelText(name);
        if (!name.empty() && PageNamed(gs, text, ignored) == n)
            return text;
    }
    return {};
}

namespace {

// Whether some page shown has a label other than its number.
bool HasOwnLabels(const TGhostScript& gs) {
    for (int n = 1; n <= gs.PageCount(); ++n)
        if (const std::string label = gs.PageLabel(n); !label.empty() && label != std::to_string(n))
            return true;
    return false;
}

} // namespace

void AskGotoPage(QWidget* parent, TPageScroller& scroller) {
    const TGhostScript& gs = *F_Main->GhostScript;
    QString text = gs.CurrentPage >= 1 ? NameOfPage(gs, gs.CurrentPage) : QString();
    for (;;) {
        QInputDialog dialog(parent);
        dialog.setObjectName("GotoPage");
        dialog.setWindowTitle("Go to Page");
        dialog.setInputMode(QInputDialog::TextInput);
        const int count = gs.PageCount();
        dialog.setLabelText(count == 0 ? QStringLiteral("Page:")
                            : HasOwnLabels(gs)
                                ? QStringLiteral("Page (label, or 1 to %1):").arg(count)
                                : QStringLiteral("Page (1 to %1):").arg(count));
        dialog.setTextValue(text);
        if (auto* edit = dialog.findChild<QLineEdit*>())
            edit->selectAll();
        // Blank text counts as giving up, not as a wrong name.
        if (dialog.exec() != QDialog::Accepted || dialog.textValue().trimmed().isEmpty())
            return;
        // Kept so that the next round offers the refused text, selected for typing over.
        text = dialog.textValue();
        QString message;
        // Pages are counted afresh here, so those announced while the dialog was open can be
        // named.
        if (const auto page = PageNamed(gs, text, message)) {
            scroller.ShowPage(*page);
            return;
        }
        platform::ShowMessageBox(message.toStdString());
    }
}
