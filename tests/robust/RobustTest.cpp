#include "RobustTest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

#include <cstdint>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace robust {

QByteArray Page(double width, double height) {
    return QStringLiteral("<< /PageSize [%1 %2] >> setpagedevice\n"
                          "0 0 1 setrgbcolor 0 0 %3 %3 rectfill showpage\n")
        .arg(width)
        .arg(height)
        .arg(std::min(width, height) / 2)
        .toLatin1();
}

QByteArray Pages(std::initializer_list<std::pair<double, double>> sizes) {
    QByteArray ps = "%!PS\n";
    for (const auto& [w, h] : sizes)
        ps += Page(w, h);
    return ps;
}

QByteArray MinimalPdf(int width, int height) {
    const QByteArray content =
        QStringLiteral("0 0 1 rg 0 0 %1 %2 re f\n").arg(width / 2).arg(height / 2).toLatin1();
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        QStringLiteral("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %1 %2] /Contents 4 0 R >>")
            .arg(width)
            .arg(height)
            .toLatin1(),
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
            "endstream",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray Garbage(int size) {
    QByteArray bytes(size, '\0');
    std::uint32_t state = 0x2545f491u;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = char(state >> 24);
    }
    return bytes;
}

BoxWatch::BoxWatch() {
    connect(&FTimer, &QTimer::timeout, this, &BoxWatch::Poll);
    FTimer.start(10);
}

QStringList BoxWatch::Texts() const {
    QStringList texts;
    for (const Box& box : Boxes)
        texts << box.Text;
    return texts;
}

void BoxWatch::Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        Boxes.append({box->text(), box->icon(), box->objectName()});
        box->done(QMessageBox::Ok);
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
        if (OnFileDialog) {
            auto handler = std::move(OnFileDialog);
            OnFileDialog = nullptr;
            handler(dialog);
        } else {
            dialog->reject();
        }
    }
}

namespace {

constexpr unsigned FileOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool Capabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool SetCapabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

NoFileOverride::NoFileOverride() {
    __user_cap_data_struct data[2]{};
    if (!Capabilities(data))
        return;
    FOldEffective[0] = data[0].effective;
    FOldEffective[1] = data[1].effective;
    if (data[0].effective & FileOverrides) {
        data[0].effective &= ~FileOverrides;
        if (!SetCapabilities(data))
            return;
        FLowered = true;
    }
    FActive = true;
}

NoFileOverride::~NoFileOverride() {
    if (!FLowered)
        return;
    __user_cap_data_struct data[2]{};
    if (Capabilities(data)) {
        data[0].effective = FOldEffective[0];
        data[1].effective = FOldEffective[1];
        SetCapabilities(data);
    }
}

} // namespace robust
