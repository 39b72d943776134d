// SPDX-License-Identifier: Apache-2.0
#include "exit_status.h"

namespace ftpd {

// Sorts libcurl codes and FTP reply codes into the tool's exit statuses, and gives those statuses
// their names. Single codes are matched before the range: 530 is kExitLogin and 421 kExitNetwork,
// though both lie within 400 to 599, while 550 falls through to kExitRefused. Codes matched
// nowhere, 1000 among them, become kExitFailed.
ExitStatus exit_status_for_code(int code) {
    switch (code) {
    case 0: return kExitOk;
    case 67:
    case 430:
    case 530: return kExitLogin;
    case 60:
    case 83:
    case 91: return kExitCertificate;
    case 9:
    case 78: return kExitRemoteMissing;
    case 5: case 6: case 7: case 10: case 12: case 13: case 14: case 15: case 18: case 28: case 35:
    case 52: case 55: case 56: case 80: case 97: case 421: case 425: case 426: return kExitNetwork;
    case 23:
    case 26: return kExitLocal;
    default: break;
    }
    // Other libcurl codes for a command the server answered, and FTP replies.
    if (code == 8 || code == 17 || code == 19 || code == 21 || code == 25 || code == 30 || code == 36 ||
        code == 63 || code == 64 || (code >= 400 && code <= 599))
        return kExitRefused;
    return kExitFailed;
}

const char *exit_status_name(int status) {
    switch (status) {
    case kExitOk: return nullptr;
    case kExitUsage: return "usage";
    case kExitLogin: return "login";
    case kExitCertificate: return "certificate";
    case kExitRemoteMissing: return "remote-missing";
    case kExitRefused: return "refused";
    case kExitNetwork: return "network";
    case kExitLocal: return "local";
    // Shells report death by signal as 128 plus its number, so 130 is "signal"; kExitFailed is
    // "other".
    default: return status > 128 ? "signal" : "other";
    }
}

}  // namespace ftpd
