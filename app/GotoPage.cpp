#include "GotoPage.h"

#include "Main.h"
#include "PageScroller.h"
#include "platform/Dialogs.h"

#include <QInputDialog>
#include <QLineEdit>

std::optional<int> PageNamed(const QString& text, int count, QString& message) {
    bool number = false;
    const int page = text.trimmed().toInt(&number);
    if (number && page >= 1 && page <= count)
        return page;
    const QString pages = count == 0   ? "no pages"
                          : count == 1 ? "only page 1"
                                       : QStringLiteral("pages 1 to %1").arg(count);
    message =
        QStringLiteral("There is no page %1: the document has %2.").arg(text.trimmed(), pages);
    return std::nullopt;
}

void AskGotoPage(QWidget* parent, TPageScroller& scroller) {
    const TGhostScript& gs = *F_Main->GhostScript;
    QString text = gs.CurrentPage >= 1 ? QString::number(gs.CurrentPage) : QString();
    for (;;) {
        QInputDialog dialog(parent);
        dialog.setObjectName("GotoPage");
        dialog.setWindowTitle("Go to Page");
        dialog.setInputMode(QInputDialog::TextInput);
        const int count = gs.PageCount();
        dialog.setLabelText(count > 0 ? QStringLiteral("Page (1 to %1):").arg(count)
                                      : QStringLiteral("Page:"));
        dialog.setTextValue(text);
        if (auto* edit = dialog.findChild<QLineEdit*>())
            edit->selectAll();
        if (dialog.exec() != QDialog::Accepted || dialog.textValue().trimmed().isEmpty())
            return;
        text = dialog.textValue();
        QString message;
        if (const auto page = PageNamed(text, gs.PageCount(), message)) {
            scroller.ShowPage(*page);
            return;
        }
        platform::ShowMessageBox(message.toStdString());
    }
}
