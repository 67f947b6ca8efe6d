/*
 * Reads a PE file's version resource to get its product name and version without loading the file.
 * Parser reads the headers and section table through BoundedReader, walks the resource directory
 * from the version type down to its data entries, and maps each entry's address into the file
 * through the sections. collectStrings() then parses each VS_VERSIONINFO tree found there. Reads
 * are bounded in size and in total bytes, counts and blocks are capped, and a malformed piece
 * fails the whole read with a problem text; read() then requires all string tables to agree on one
 * name and one version.
 */
#include "update/peversionresource.h"

#include <QByteArray>
#include <QIODevice>
#include <QtEndian>

#include <optional>
#include <vector>

namespace {

// The resource type of a version resource, and the only type entry the directory walk follows.
constexpr quint32 kResourceTypeVersion = 16;
// A directory entry whose target has this bit set points to a further directory, with the low bits
// giving its offset from the resource root; without the bit, it points to a data entry.
constexpr quint32 kSubdirectoryBit = 0x80000000u;
// The DOS header, whose 32-bit field at offset 0x3C gives the file offset of the PE signature.
constexpr int kDosHeaderBytes = 64;
constexpr int kMaxSections = 96;
constexpr int kSectionBytes = 40;
// Caps the optional header read, because its declared size comes from the file.
constexpr int kMaxOptionalHeaderBytes = 4096;
constexpr int kMaxKeyChars = 64;
constexpr int kMaxValueChars = 256;
// The total number of blocks childrenOf() may visit across the whole tree of one resource, shared
// through its budget.
constexpr int kMaxBlocks = 4096;

// These do no bounds check: callers make sure that 2 or 4 bytes at `at` lie inside b.
quint16 u16(const QByteArray &b, qint64 at) { return qFromLittleEndian<quint16>(b.constData() + at); }
quint32 u32(const QByteArray &b, qint64 at) { return qFromLittleEndian<quint32>(b.constData() + at); }

// Reads pieces of the file and refuses once the whole budget is spent.
class BoundedReader
{
public:
    // The device size is taken once, and later reads are checked against it.
    explicit BoundedReader(QIODevice *file) : m_file(file), m_size(file->size()) {}

    // Exactly `size` bytes at `offset`, or nothing.
    std::optional<QByteArray> at(qint64 offset, qint64 size)
    {
        // Comparing offset with m_size - size, rather than offset + size with m_size, keeps the
        // sum from overflowing. The budget is charged before reading, so a read that then fails
        // still uses up its bytes.
        if (offset < 0 || size < 0 || size > PeVersionResource::kMaxBytesRead - m_spent || offset > m_size - size)
            return std::nullopt;
        m_spent += size;
        if (!m_file->seek(offset))
            return std::nullopt;
        QByteArray bytes = m_file->read(size);
        if (bytes.size() != size)
            return std::nullopt;
        return bytes;
    }

private:
    QIODevice *m_file;
    qint64 m_size;
    qint64 m_spent = 0;
};

struct Section
{
    quint32 virtualAddress = 0;
    quint32 rawSize = 0;
    quint32 rawOffset = 0;
};

// Where an RVA lies in the file, through the section that holds it in its raw data.
std::optional<qint64> fileOffsetOf(const std::vector<Section> &sections, quint32 rva, quint32 size)
{
    // Takes the first section that holds the whole range in its raw data, and quint64 keeps into +
    // size from wrapping. For a section at 0x1000 with 0x400 raw bytes starting at file offset
    // 0x600, rva 0x1100 with size 16 gives offset 0x700.
    for (const Section &section : sections) {
        const quint64 start = section.virtualAddress;
        if (rva < start)
            continue;
        const quint64 into = quint64(rva) - start;
        if (into + size <= section.rawSize)
            return qint64(section.rawOffset) + qint64(into);
    }
    return std::nullopt;
}

// One block of a VS_VERSIONINFO tree: a length, a value length, a type, a key, a value and
// children, each part aligned to 32 bits from the start of the resource.
struct Block
{
    // Offsets into the resource data: end is one past the block, and valueStart and childrenStart
    // are clamped to it.
    int end = 0;
    QString key;
    int valueStart = 0;
    int childrenStart = 0;
};

// Rounds up to a multiple of four: 13 becomes 16, and 16 stays 16.
int align4(int at) { return (at + 3) & ~3; }

// UTF-16LE text from `at` up to its terminating zero, which must come before `end`.
std::optional<QString> textAt(const QByteArray &data, int at, int end, int maxChars, int *after)
{
    QString text;
    // Stops at the first zero unit, with `after` then pointing just past it.
    for (int p = at; p + 2 <= end; p += 2) {
        const quint16 unit = u16(data, p);
        if (unit == 0) {
            if (after)
                *after = p + 2;
            return text;
        }
        // maxChars characters are allowed; a further non-zero unit before the zero fails the read.
        if (text.size() >= maxChars)
            return std::nullopt;
        text.append(QChar(unit));
    }
    return std::nullopt;
}

std::optional<Block> blockAt(const QByteArray &data, int at, int limit)
{
    // The six-byte header holds the block's length, its value length and its type, in that order.
    if (at + 6 > limit)
        return std::nullopt;
    const int length = u16(data, at);
    // A length below the header size, or one that runs past the parent, makes the block malformed.
    if (length < 6 || at + length > limit)
        return std::nullopt;
    Block block;
    block.end = at + length;
    const int valueLength = u16(data, at + 2);
    const int type = u16(data, at + 4);
    int afterKey = 0;
    const std::optional<QString> key = textAt(data, at + 6, block.end, kMaxKeyChars, &afterKey);
    if (!key)
        return std::nullopt;
    block.key = *key;
    block.valueStart = qMin(align4(afterKey), block.end);
    // A text value counts its length in characters; some writers count bytes instead, so the
    // value is read up to its zero and its length only places the children.
    const int valueBytes = type == 1 ? valueLength * 2 : valueLength;
    // For type 1 with a value length of 5, the value spans 10 bytes; if valueStart is 40, the
    // children start at align4(50) = 52.
    block.childrenStart = qMin(align4(block.valueStart + valueBytes), block.end);
    return block;
}

// The children of `parent`, or nothing when one of them is malformed.
std::optional<std::vector<Block>> childrenOf(const QByteArray &data, const Block &parent, int *budget)
{
    std::vector<Block> children;
    // Siblings follow one another at four-byte alignment until fewer than six bytes remain in the
    // parent.
    for (int at = parent.childrenStart; at + 6 <= parent.end; ) {
        // The shared budget fails the whole parse once kMaxBlocks blocks have been read, however
        // deep they are nested.
        if (--*budget < 0)
            return std::nullopt;
        const std::optional<Block> child = blockAt(data, at, parent.end);
        if (!child)
            return std::nullopt;
        children.push_back(*child);
        at = align4(child->end);
    }
    return children;
}

struct Strings
{
    QStringList names;
    QStringList versions;
};

// Collects ProductName and ProductVersion of every string table; false when malformed.
bool collectStrings(const QByteArray &data, Strings *out)
{
    // The root block is read from the start of the resource data and must be keyed
    // VS_VERSION_INFO.
    const std::optional<Block> root = blockAt(data, 0, int(data.size()));
    if (!root || root->key != QLatin1String("VS_VERSION_INFO"))
        return false;
    int budget = kMaxBlocks;
    const auto sections = childrenOf(data, *root, &budget);
    if (!sections)
        return false;
    for (const Block &section : *sections) {
        // Sections other than StringFileInfo are skipped, but each one was still parsed as a block
        // above.
        if (section.key != QLatin1String("StringFileInfo"))
            continue;
        const auto tables = childrenOf(data, section, &budget);
        if (!tables)
            return false;
        // All strings of each table are parsed, so one malformed string fails the resource even
        // when it is not a product field.
        for (const Block &table : *tables) {
            const auto strings = childrenOf(data, table, &budget);
            if (!strings)
                return false;
            for (const Block &string : *strings) {
                const bool name = string.key == QLatin1String("ProductName");
                if (!name && string.key != QLatin1String("ProductVersion"))
                    continue;
                // The value is read from valueStart up to its zero within the block, whatever the
                // declared value length, and is trimmed before it is kept.
                const std::optional<QString> value = textAt(data, string.valueStart, string.end, kMaxValueChars, nullptr);
                if (!value)
                    return false;
                (name ? out->names : out->versions).append(value->trimmed());
            }
        }
    }
    return true;
}

class Parser
{
public:
    explicit Parser(QIODevice *file) : m_reader(file) {}

    // The problem, or empty with the strings collected.
    QString run(Strings *strings)
    {
        if (!readHeaders())
            return QStringLiteral("not a PE image");
        if (m_resourceRva == 0 || m_resourceSize == 0)
            return QStringLiteral("no version resource");
        // The 16-byte root directory header must map into a section's raw data, and its file
        // offset becomes the base for every directory offset.
        const std::optional<qint64> root = fileOffsetOf(m_sections, m_resourceRva, 16);
        if (!root)
            return QStringLiteral("malformed resource directory");
        m_resourceRoot = *root;
        std::vector<quint32> dataEntries;
        if (!versionDataEntries(&dataEntries))
            return QStringLiteral("malformed resource directory");
        if (dataEntries.empty())
            return QStringLiteral("no version resource");
        // Strings from every language's entry collect into one list, which read() compares
        // afterwards.
        for (const quint32 entry : dataEntries) {
            const std::optional<QByteArray> data = resourceData(entry);
            if (!data)
                return QStringLiteral("malformed version resource");
            if (!collectStrings(*data, strings))
                return QStringLiteral("malformed version resource");
        }
        return QString();
    }

private:
    bool readHeaders()
    {
        const std::optional<QByteArray> dos = m_reader.at(0, kDosHeaderBytes);
        // `dos` holds exactly 64 bytes, so reading its first two bytes and offset 0x3C stays in
        // range.
        if (!dos || dos->at(0) != 'M' || dos->at(1) != 'Z')
            return false;
        const quint32 peAt = u32(*dos, 0x3C);
        const std::optional<QByteArray> pe = m_reader.at(peAt, 24);
        // These 24 bytes are the four-byte signature and the 20-byte file header, with the section
        // count at 6 and the optional header size at 20 in this buffer.
        if (!pe || !pe->startsWith(QByteArray("PE\0\0", 4)))
            return false;
        const int sectionCount = u16(*pe, 6);
        const int optionalBytes = u16(*pe, 20);
        if (sectionCount < 1 || sectionCount > kMaxSections || optionalBytes > kMaxOptionalHeaderBytes)
            return false;
        const std::optional<QByteArray> optional = m_reader.at(qint64(peAt) + 24, optionalBytes);
        if (!optional || optional->size() < 2)
            return false;
        const quint16 magic = u16(*optional, 0);
        // The count of data directories sits at 92 in a PE32 header (magic 0x10B) and at 108 in
        // PE32+ (magic 0x20B); any other magic is refused.
        const int directoryCountAt = magic == 0x10B ? 92 : magic == 0x20B ? 108 : -1;
        if (directoryCountAt < 0 || optional->size() < directoryCountAt + 4)
            return false;
        const quint32 directoryCount = u32(*optional, directoryCountAt);
        // Each directory is 8 bytes and the resource directory is the third one, so for PE32 it
        // lies at 92 + 4 + 16 = 112.
        const int resourceEntryAt = directoryCountAt + 4 + 2 * 8;
        // With fewer than three directories, or a header too short to hold the third, the resource
        // address stays 0 and run() reports no version resource.
        if (directoryCount > 2 && optional->size() >= resourceEntryAt + 8) {
            m_resourceRva = u32(*optional, resourceEntryAt);
            m_resourceSize = u32(*optional, resourceEntryAt + 4);
        }
        const std::optional<QByteArray> table =
            m_reader.at(qint64(peAt) + 24 + optionalBytes, qint64(sectionCount) * kSectionBytes);
        if (!table)
            return false;
        for (int i = 0; i < sectionCount; ++i) {
            const int at = i * kSectionBytes;
            // Each 40-byte section header gives the virtual address at 12, the raw data size at 16
            // and the raw data offset at 20.
            m_sections.push_back(Section{u32(*table, at + 12), u32(*table, at + 16), u32(*table, at + 20)});
        }
        return true;
    }

    // The entries of the directory at `offset` (from the resource root): (name or id, target).
    std::optional<std::vector<std::pair<quint32, quint32>>> directory(quint32 offset)
    {
        // Offsets are relative to the resource root, and each must start inside the declared
        // resource size.
        if (offset >= m_resourceSize)
            return std::nullopt;
        const std::optional<QByteArray> head = m_reader.at(m_resourceRoot + offset, 16);
        if (!head)
            return std::nullopt;
        // The header's counts of named and numbered entries sit at 12 and 14; both kinds are read,
        // at 8 bytes per entry.
        const int count = u16(*head, 12) + u16(*head, 14);
        if (count > PeVersionResource::kMaxDirectoryEntries)
            return std::nullopt;
        const std::optional<QByteArray> entries = m_reader.at(m_resourceRoot + offset + 16, qint64(count) * 8);
        if (!entries)
            return std::nullopt;
        std::vector<std::pair<quint32, quint32>> out;
        for (int i = 0; i < count; ++i)
            out.emplace_back(u32(*entries, i * 8), u32(*entries, i * 8 + 4));
        return out;
    }

    // Type RT_VERSION → each name → each language → a data entry (three fixed levels).
    bool versionDataEntries(std::vector<quint32> *out)
    {
        const auto types = directory(0);
        if (!types)
            return false;
        for (const auto &[type, typeTarget] : *types) {
            // Only the version type is followed, and other types are never read.
            if (type != kResourceTypeVersion)
                continue;
            // Each of the three levels must have the expected kind: directories at the first two
            // levels and data entries at the language level.
            if (!(typeTarget & kSubdirectoryBit))
                return false;
            const auto names = directory(typeTarget & ~kSubdirectoryBit);
            if (!names)
                return false;
            for (const auto &name : *names) {
                if (!(name.second & kSubdirectoryBit))
                    return false;
                const auto languages = directory(name.second & ~kSubdirectoryBit);
                if (!languages)
                    return false;
                for (const auto &language : *languages) {
                    if (language.second & kSubdirectoryBit)
                        return false;
                    // Caps how many version data entries one file may yield.
                    if (int(out->size()) >= PeVersionResource::kMaxResources)
                        return false;
                    out->push_back(language.second);
                }
            }
        }
        return true;
    }

    std::optional<QByteArray> resourceData(quint32 entryOffset)
    {
        if (entryOffset >= m_resourceSize)
            return std::nullopt;
        const std::optional<QByteArray> entry = m_reader.at(m_resourceRoot + entryOffset, 16);
        if (!entry)
            return std::nullopt;
        // A data entry starts with the data's address relative to the image and then its size; the
        // size must cover at least one block header and must not exceed kMaxResourceBytes.
        const quint32 rva = u32(*entry, 0);
        const quint32 size = u32(*entry, 4);
        if (size < 6 || size > quint32(PeVersionResource::kMaxResourceBytes))
            return std::nullopt;
        const std::optional<qint64> at = fileOffsetOf(m_sections, rva, size);
        if (!at)
            return std::nullopt;
        return m_reader.at(*at, size);
    }

    BoundedReader m_reader;
    std::vector<Section> m_sections;
    quint32 m_resourceRva = 0;
    quint32 m_resourceSize = 0;
    qint64 m_resourceRoot = 0;
};

}  // namespace

PeVersionResource PeVersionResource::read(QIODevice *file)
{
    PeVersionResource result;
    // A null or unreadable device fails before any read.
    if (!file || !file->isReadable()) {
        result.m_problem = QStringLiteral("unreadable");
        return result;
    }
    Strings strings;
    result.m_problem = Parser(file).run(&strings);
    if (!result.m_problem.isEmpty())
        return result;
    if (strings.names.isEmpty() || strings.versions.isEmpty()) {
        result.m_problem = QStringLiteral("no product name or version in the version resource");
        return result;
    }
    // Every collected name must equal the first one, and likewise every version: ["X", "X"]
    // passes, while ["X", "Y"] is reported as tables that disagree.
    if (strings.names.count(strings.names.first()) != strings.names.size()
        || strings.versions.count(strings.versions.first()) != strings.versions.size()) {
        result.m_problem = QStringLiteral("the version resource's string tables disagree");
        return result;
    }
    result.m_productName = strings.names.first();
    result.m_productVersion = strings.versions.first();
    return result;
}

bool PeVersionResource::states(const QString &product, const QString &version) const
{
    return found() && !version.isEmpty() && m_productName == product
        && (m_productVersion == version || m_productVersion == version + QLatin1String(".0"));
}

QString PeVersionResource::describe() const
{
    // Without a result, the problem text from read() is what gets described.
    if (!found())
        return m_problem;
    return QStringLiteral("product \"%1\", version \"%2\"").arg(m_productName, m_productVersion);
}
