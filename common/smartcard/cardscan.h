#pragma once
// One look at the smart-card readers through PC/SC: every reader with the ATR of the card it
// holds and the matched driver, and the flags the presence detection acts on. Plain C++ over
// pcsclite (winscard on Windows); the daemon is never started from here.

#include <string>
#include <vector>

namespace orvane::smartcard {

enum CardScanFlag : unsigned {
    SigningTokenPresent = 0x1,   // a reader holds a card of the signing-token driver
};

struct ReaderReport {
    std::string name;
    bool cardRead = false;       // connect and status succeeded
    std::string atrHex;          // lower-case hexadecimal
    std::string driverId;        // empty: no driver matched
    std::string driverName;
    std::string error;           // why the reader was skipped (no card, card in exclusive use)
};

struct CardScanReport {
    bool serviceAnswered = false;   // a PC/SC context could be established
    bool readersListed = false;
    std::string error;              // the failure that ended the scan early
    std::vector<ReaderReport> readers;
    unsigned flags = 0;             // CardScanFlag bits
};

// Establishes a user-scope context, lists the readers of all groups ("no readers" is an empty
// list), connects to each in shared mode (T=0 or T=1), reads its status and disconnects at once.
// Failures are kept as texts "<call> failed with PC/SC code <signed decimal>"; a failure to
// establish the context or to list the readers ends the scan with no flags.
CardScanReport scanCardReaders();

// The flags of one scan.
unsigned scanCardFlags();

// "<call> failed with PC/SC code <code>", the code as a signed 32-bit decimal.
std::string pcscFailureText(const char *call, long code);

}  // namespace orvane::smartcard
