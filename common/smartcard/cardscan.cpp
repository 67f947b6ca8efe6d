/*
 * Takes one PC/SC snapshot: scanCardReaders() opens a Context, gets reader names from
 * listReaders(), reads each card's ATR with readAtr() and matches it to the driver table. check()
 * raises every PC/SC error as a PcscFailure. A failing reader keeps its text in its ReaderReport
 * and the loop goes on, while a failing context or listing ends the scan with the text in the
 * report.
 */
#include "cardscan.h"

#include "carddriver.h"

#include <winscard.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace orvane::smartcard {
namespace {

// The answer of SCardListReaders when no reader is attached.
constexpr std::uint32_t kNoReadersAvailable = 0x8010002E;

class PcscFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

void check(const char *call, LONG result)
{
    if (result != SCARD_S_SUCCESS)
        throw PcscFailure(pcscFailureText(call, result));
}

// Compared as 32 bits so that the one constant matches whether LONG is 32 or 64 bits wide.
bool isNoReaders(LONG result) { return static_cast<std::uint32_t>(result) == kNoReadersAvailable; }

class Context
{
public:
    // If establishing the context fails, check() throws from the constructor, so the destructor
    // never releases a handle.
    Context() { check("SCardEstablishContext", SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_handle)); }
    ~Context() { SCardReleaseContext(m_handle); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    SCARDCONTEXT handle() const { return m_handle; }

private:
    SCARDCONTEXT m_handle = 0;
};

std::vector<std::string> listReaders(SCARDCONTEXT context)
{
    DWORD length = 0;
    // The first call, with no buffer, only asks for the size; the second fills a buffer of that
    // size. Either call may answer "no readers", which yields an empty list rather than a failure.
    LONG result = SCardListReaders(context, nullptr, nullptr, &length);
    if (isNoReaders(result))
        return {};
    check("SCardListReaders(length)", result);
    std::string buffer(length, '\0');
    result = SCardListReaders(context, nullptr, buffer.data(), &length);
    if (isNoReaders(result))
        return {};
    check("SCardListReaders", result);
    buffer.resize(std::min<std::size_t>(length, buffer.size()));

    std::vector<std::string> names;
    std::size_t start = 0;
    // Each name ends with a nul and the list ends with an empty name, so "A\0B\0\0" gives "A" and
    // "B".
    while (start < buffer.size() && buffer[start] != '\0') {
        const std::size_t end = buffer.find('\0', start);
        const std::size_t stop = end == std::string::npos ? buffer.size() : end;
        names.push_back(buffer.substr(start, stop - start));
        start = stop + 1;
    }
    return names;
}

// Connects in shared mode, reads the ATR and disconnects, leaving the card to other programs.
std::string readAtr(SCARDCONTEXT context, const std::string &reader)
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    check("SCardConnect", SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED,
                                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol));
    char name[512];
    DWORD nameLength = sizeof name;
    DWORD state = 0;
    unsigned char atr[64];
    DWORD atrLength = sizeof atr;
    const LONG result = SCardStatus(card, name, &nameLength, &state, &protocol, atr, &atrLength);
    // Disconnects before checking the status, so the card handle is released even when SCardStatus
    // failed.
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    check("SCardStatus", result);
    // The length is clamped to the 64-byte buffer.
    return toLowerHex(atr, std::min<std::size_t>(atrLength, sizeof atr));
}

}  // namespace

std::string pcscFailureText(const char *call, long code)
{
    // pcsclite's LONG is 64 bits wide; the codes are 32-bit values, shown signed as on Windows.
    const auto signedCode = static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
    return std::string(call) + " failed with PC/SC code " + std::to_string(signedCode);
}

CardScanReport scanCardReaders()
{
    CardScanReport report;
    try {
        Context context;
        // Set as soon as the context exists, so serviceAnswered without readersListed means the
        // listing failed.
        report.serviceAnswered = true;
        const std::vector<CardDriver> drivers = cardDriverTable();
        const std::vector<std::string> readers = listReaders(context.handle());
        report.readersListed = true;
        for (const std::string &name : readers) {
            ReaderReport reader;
            reader.name = name;
            try {
                reader.atrHex = readAtr(context.handle(), name);
                reader.cardRead = true;
            } catch (const PcscFailure &failure) {
                reader.error = failure.what();
            }
            if (reader.cardRead) {
                if (const CardDriver *driver = findCardDriver(drivers, reader.atrHex)) {
                    reader.driverId = driver->id;
                    reader.driverName = driver->name;
                    if (driver->id == kSigningTokenDriverId)
                        report.flags |= SigningTokenPresent;
                }
            }
            report.readers.push_back(std::move(reader));
        }
    } catch (const PcscFailure &failure) {
        report.error = failure.what();
        report.flags = 0;
    }
    return report;
}

// Runs a full scan and keeps only its flags.
unsigned scanCardFlags() { return scanCardReaders().flags; }

}  // namespace orvane::smartcard
