// orvane-sign-pin-prompt: asks for a PIN (or shows a remote NFC code) for one request read
// from standard input and answers with one event frame, plus the PIN in a frame of its own.
#include "promptstartup.h"

int main(int argc, char **argv)
{
    return orvane::pinprompt::runPinPrompt(argc, argv);
}
