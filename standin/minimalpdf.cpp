/*
 * Produces a one-page PDF showing a single line in Helvetica. Objects are appended while their
 * byte offsets are noted, and the cross-reference table is written from those offsets.
 */
#include "minimalpdf.h"

#include <QList>

QByteArray minimalPdf(const QString &line, qint64 paddingBytes)
{
    // PDF string literals need ( ) \ escaped; anything outside Latin-1 is shown as '?'.
    QByteArray text = line.toLatin1();
    // Backslashes are doubled first; doing it after the parentheses would double the backslashes
    // just added for them.
    text.replace('\\', "\\\\").replace('(', "\\(").replace(')', "\\)");
    QByteArray stream = "BT /F1 18 Tf 72 720 Td (" + text + ") Tj ET";
    // The padding sits in a PDF comment inside the content stream, so it enlarges the file while
    // /Length, computed afterwards, still counts it.
    if (paddingBytes > 0)
        stream += "\n%" + QByteArray(paddingBytes, ' ') + '\n';
    const QList<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // The first object starts at offset 9, just after "%PDF-1.4\n"; object numbers are index
        // plus one, matching references such as 2 0 R.
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}
