/*
 * Builds small Office Open XML packages entirely in memory, with no ZIP library. The Word and
 * Excel builders first write each XML part as bytes and list the parts as name and content pairs.
 * storedZip then lays each pair down as a local header followed by its data, collects a matching
 * central directory record, and closes with the end record that points back at that directory.
 * Nothing is compressed, so each entry's stored size and real size are the same number.
 */
#include "minimaloffice.h"

#include <QPair>

#include <array>

namespace {

quint32 crc32Of(const QByteArray &data)
{
    // CRC-32 in the form ZIP records it: the 256-entry table is built once on first call, and the
    // register starts as all ones and is inverted at the end, so empty data gives 0.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data)
        crc = table[(crc ^ quint8(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void put16(QByteArray *out, quint32 value)
{
    // Little-endian, as every ZIP field is: put16(out, 0x1234) appends 0x34 then 0x12; bits above
    // the low 16 are dropped.
    out->append(char(value & 0xFF));
    out->append(char((value >> 8) & 0xFF));
}

void put32(QByteArray *out, quint32 value)
{
    // The low half goes first, so put32 is little-endian too.
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

using Entry = QPair<QByteArray, QByteArray>;   // name, content

QByteArray storedZip(const QList<Entry> &entries)
{
    QByteArray zip;
    QByteArray directory;
    for (const Entry &entry : entries) {
        // The offset is taken before the header is written, because the entry's central directory
        // record must point at the header itself.
        const quint32 offset = quint32(zip.size());
        const quint32 crc = crc32Of(entry.second);
        const quint32 size = quint32(entry.second.size());
        put32(&zip, 0x04034b50);
        put16(&zip, 20);   // version needed
        put16(&zip, 0);    // flags
        put16(&zip, 0);    // stored
        put16(&zip, 0);    // time
        put16(&zip, 0x21); // date 1980-01-01
        put32(&zip, crc);
        // With no compression, the compressed and uncompressed sizes are both the content size.
        put32(&zip, size);
        put32(&zip, size);
        // Name length, then a zero extra-field length; name and content follow at once, with no
        // data descriptor since the flags are 0.
        put16(&zip, quint32(entry.first.size()));
        put16(&zip, 0);
        zip += entry.first + entry.second;

        // The central directory record repeats the header fields and adds version made by, comment
        // length, disk number, internal and external attributes (all zero) and the local header
        // offset.
        put32(&directory, 0x02014b50);
        put16(&directory, 20);
        put16(&directory, 20);
        put16(&directory, 0);
        put16(&directory, 0);
        put16(&directory, 0);
        put16(&directory, 0x21);
        put32(&directory, crc);
        put32(&directory, size);
        put32(&directory, size);
        put16(&directory, quint32(entry.first.size()));
        put16(&directory, 0);
        put16(&directory, 0);
        put16(&directory, 0);
        put16(&directory, 0);
        put32(&directory, 0);
        put32(&directory, offset);
        directory += entry.first;
    }
    // Sizes, offsets and counts are written as 32- and 16-bit fields with no ZIP64 records, so an
    // archive must stay below 4 GiB and 65535 entries.
    const quint32 directoryOffset = quint32(zip.size());
    zip += directory;
    // End record: this disk and the directory's disk are both 0, the entry count is given twice,
    // then the directory size and offset, and an empty archive comment.
    put32(&zip, 0x06054b50);
    put16(&zip, 0);
    put16(&zip, 0);
    put16(&zip, quint32(entries.size()));
    put16(&zip, quint32(entries.size()));
    put32(&zip, quint32(directory.size()));
    put32(&zip, directoryOffset);
    put16(&zip, 0);
    return zip;
}

QByteArray escaped(const QString &text)
{
    // Escapes &, <, > and double quotes, which serves both element text and the picture address
    // placed in an attribute.
    return text.toHtmlEscaped().toUtf8();
}

const QByteArray kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

QByteArray packageRelationships(const QByteArray &target, const QByteArray &type)
{
    // A relationships part with a single relationship whose Id is rId1; the workbook's sheet
    // element refers to exactly that Id.
    return kXmlHead
        + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"" + type + "\" Target=\"" + target + "\"/></Relationships>";
}

const QByteArray kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

// A picture that is not in the package: its relationship points at an outside address.
QByteArray linkedPictureParagraph()
{
    // The blip uses r:link instead of r:embed, so the picture is resolved through relationship
    // rIdOutside, which the document relationships part defines as external.
    return "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"952500\" cy=\"952500\"/>"
           "<wp:docPr id=\"1\" name=\"Paveikslas\"/>"
           "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
           "<pic:nvPicPr><pic:cNvPr id=\"1\" name=\"paveikslas.png\"/><pic:cNvPicPr/></pic:nvPicPr>"
           "<pic:blipFill><a:blip r:link=\"rIdOutside\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
           "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"952500\" cy=\"952500\"/></a:xfrm>"
           "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic>"
           "</wp:inline></w:drawing></w:r></w:p>";
}

QByteArray wordDocument(const QStringList &paragraphs, const QString &pictureUrl)
{
    QByteArray body;
    // Each line becomes its own paragraph; xml:space="preserve" keeps its leading and trailing
    // spaces.
    for (const QString &paragraph : paragraphs)
        body += "<w:p><w:r><w:t xml:space=\"preserve\">" + escaped(paragraph) + "</w:t></w:r></w:p>";
    // The picture paragraph and its relationships part are gated on the same non-empty URL, so
    // rIdOutside is never referenced without being defined.
    if (!pictureUrl.isEmpty())
        body += linkedPictureParagraph();
    const QByteArray document = kXmlHead
        + "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
          "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
          "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
          "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>"
        + body + "</w:body></w:document>";
    const QByteArray types = kXmlHead
        + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
          "<Override PartName=\"/word/document.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
    // [Content_Types].xml is the first entry, and the root relationship names word/document.xml as
    // the main document.
    QList<Entry> entries{{"[Content_Types].xml", types},
                         {"_rels/.rels", packageRelationships("word/document.xml", kOfficeDocumentType)},
                         {"word/document.xml", document}};
    if (!pictureUrl.isEmpty()) {
        entries.append({"word/_rels/document.xml.rels",
                        kXmlHead
                            + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                              "<Relationship Id=\"rIdOutside\" "
                              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
                              "Target=\"" + escaped(pictureUrl) + "\" TargetMode=\"External\"/></Relationships>"});
    }
    return storedZip(entries);
}

}  // namespace

QByteArray minimalDocx(const QStringList &paragraphs)
{
    return wordDocument(paragraphs, QString());
}

QByteArray minimalDocxWithLinkedPicture(const QStringList &paragraphs, const QString &pictureUrl)
{
    return wordDocument(paragraphs, pictureUrl);
}

QByteArray minimalXlsx(const QList<QStringList> &rows)
{
    QByteArray sheetRows;
    for (int r = 0; r < rows.size(); ++r) {
        sheetRows += "<row r=\"" + QByteArray::number(r + 1) + "\">";
        // Columns stop at 26 so every cell reference is a single letter: row index 1, column 2
        // gives "C2"; cells past column Z are dropped.
        for (int c = 0; c < rows.at(r).size() && c < 26; ++c) {
            const QByteArray reference = QByteArray(1, char('A' + c)) + QByteArray::number(r + 1);
            // Inline strings keep each text inside its cell, so no shared strings part is needed.
            sheetRows += "<c r=\"" + reference + "\" t=\"inlineStr\"><is><t>" + escaped(rows.at(r).at(c)) + "</t></is></c>";
        }
        sheetRows += "</row>";
    }
    const QByteArray sheet = kXmlHead
        + "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + sheetRows
        + "</sheetData></worksheet>";
    const QByteArray workbook = kXmlHead
        + "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
          "<sheets><sheet name=\"Lapas1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    const QByteArray workbookRelationships = packageRelationships(
        "worksheets/sheet1.xml", "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet");
    const QByteArray types = kXmlHead
        + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
          "<Override PartName=\"/xl/workbook.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
          "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>";
    // The root relationship leads to the workbook, whose own rId1 leads to the sheet; an empty
    // rows list still yields a sheet with no rows.
    return storedZip({{"[Content_Types].xml", types},
                      {"_rels/.rels", packageRelationships("xl/workbook.xml", kOfficeDocumentType)},
                      {"xl/workbook.xml", workbook},
                      {"xl/_rels/workbook.xml.rels", workbookRelationships},
                      {"xl/worksheets/sheet1.xml", sheet}});
}
