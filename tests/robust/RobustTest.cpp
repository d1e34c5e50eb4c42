/*
 * Builds test input in memory and lowers the calling thread's file-override capabilities for a
 * scope. The document builders return bytes and leave writing them to the caller. The capability
 * guard reads the current sets, clears two bits and puts the old effective words back on
 * destruction, so it must be destroyed on the thread that created it.
 */
#include "RobustTest.h"

#include "support/Fixtures.h"

#include <algorithm>
#include <cstdint>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace robust {

QByteArray Pages(std::initializer_list<std::pair<double, double>> sizes) {
    std::vector<testsupport::PageSpec> pages;
    for (const auto& [w, h] : sizes)
        pages.push_back(
            {w, h, {{"0 0 1", testsupport::Rect{0, 0, std::min(w, h) / 2, std::min(w, h) / 2}}}});
    return QByteArray::fromStdString(testsupport::PostScript(pages));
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
        // An offset must be taken before its object is appended, since the xref table records
        // where each "N 0 obj" starts.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // Each xref entry must be exactly 20 bytes: ten digits, then ten more characters including the
    // space before the newline.
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray Garbage(int size) {
    QByteArray bytes(size, '\0');
    // The seed must not be zero, or xorshift would yield only zeros.
    std::uint32_t state = 0x2545f491u;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = char(state >> 24);
    }
    return bytes;
}

namespace {

// Both capabilities have numbers below 32, so their bits lie in data[0].
constexpr unsigned FileOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool Capabilities(__user_cap_data_struct (&data)[2]) {
    // Version 3 splits the sets over two 32-bit structs, hence the array of two; pid 0 means the
    // calling thread.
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
    // Also reached when neither bit was set: active, but with nothing to restore.
    FActive = true;
}

NoFileOverride::~NoFileOverride() {
    if (!FLowered)
        return;
    __user_cap_data_struct data[2]{};
    // Reading again keeps the permitted and inheritable sets as they now are.
    if (Capabilities(data)) {
        data[0].effective = FOldEffective[0];
        data[1].effective = FOldEffective[1];
        SetCapabilities(data);
    }
}

} // namespace robust
