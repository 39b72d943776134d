// SPDX-License-Identifier: Apache-2.0
#include "report.h"

namespace ftpd {

namespace {

// The numbers are libcurl's own CURLcode values and must keep matching them. An unlisted code
// gives a null pointer rather than a text, and code_meaning then falls back to a general "libcurl
// error". A new entry therefore needs only its case here, with no change in the caller.
const char *curl_meaning(int code) {
    switch (code) {
    case 1: return "libcurl: protocol not supported by this libcurl build";
    case 3: return "libcurl: malformed URL - check the host and the paths";
    case 5: return "libcurl: proxy host could not be resolved";
    case 6: return "libcurl: host name could not be resolved - check --host and DNS";
    case 7: return "libcurl: could not connect - nothing accepted the connection on that host and port";
    case 8: return "libcurl: the server's reply was not understood";
    case 9: return "libcurl: access denied - the server refused to enter the directory (missing or not permitted)";
    case 10: return "libcurl: the server did not connect back in active mode";
    case 12: return "libcurl: time-out waiting for the server's data connection in active mode";
    case 13: return "libcurl: bad reply to PASV/EPSV - passive mode failed";
    case 14: return "libcurl: bad reply to 227 (passive mode)";
    case 15: return "libcurl: the passive-mode data host could not be resolved";
    case 17: return "libcurl: the server refused binary mode (TYPE I)";
    case 18: return "libcurl: partial file - the transfer stopped before the end";
    case 19: return "libcurl: the server refused the download (RETR)";
    case 21: return "libcurl: a command after login was refused";
    case 23: return "libcurl: writing the received data failed (local disk or file problem)";
    case 25: return "libcurl: the server refused the upload (STOR) - check permissions and the directory";
    case 26: return "libcurl: reading the local file failed";
    case 27: return "libcurl: out of memory";
    case 28: return "libcurl: time-out - the server did not answer in time (host, port, firewall or --timeout)";
    case 30: return "libcurl: the PORT command failed (active mode)";
    case 35: return "libcurl: the TLS handshake failed";
    case 36: return "libcurl: the download could not be resumed";
    case 42: return "libcurl: aborted by a callback";
    case 52: return "libcurl: the server sent nothing";
    case 55: return "libcurl: sending network data failed (connection reset?)";
    case 56: return "libcurl: receiving network data failed (connection reset?)";
    case 58: return "libcurl: problem with the local client certificate";
    case 59: return "libcurl: no usable TLS cipher";
    case 60: return "libcurl: the server's TLS certificate is not trusted (self-signed, unknown CA or wrong name)";
    case 63: return "libcurl: maximum file size exceeded";
    case 64: return "libcurl: the server does not offer TLS (AUTH TLS/SSL refused) or refused to protect the data channel";
    case 67: return "libcurl: login refused - check the user name and the password";
    case 77: return "libcurl: the CA certificate bundle could not be read";
    case 78: return "libcurl: remote file not found";
    case 80: return "libcurl: the TLS connection did not shut down cleanly";
    case 83: return "libcurl: the server's TLS certificate issuer check failed";
    case 91: return "libcurl: the certificate status (OCSP) check failed";
    case 97: return "libcurl: the proxy failed the connection (it could not reach the server, or refused)";
    default: return nullptr;
    }
}

// Holds only replies with a meaning worth telling apart from their class. For other codes the null
// pointer makes code_meaning choose a text by the first digit, so a missing entry still gets a
// useful answer: 350 is not listed and is described as a 3xx reply.
const char *ftp_meaning(int code) {
    switch (code) {
    case 200: return "FTP reply: command okay";
    case 226: return "FTP reply: transfer complete";
    case 250: return "FTP reply: requested file action okay, completed";
    case 331: return "FTP reply: password required";
    case 421: return "FTP reply: service not available, the server is closing the connection";
    case 425: return "FTP reply: the data connection could not be opened";
    case 426: return "FTP reply: connection closed, transfer aborted";
    case 430: return "FTP reply: invalid user name or password";
    case 450: return "FTP reply: requested file action not taken (file busy or unavailable)";
    case 451: return "FTP reply: action aborted, local error in processing on the server";
    case 452: return "FTP reply: insufficient storage space on the server";
    case 500: return "FTP reply: syntax error, command unrecognized";
    case 501: return "FTP reply: syntax error in parameters";
    case 502: return "FTP reply: command not implemented";
    case 503: return "FTP reply: bad sequence of commands";
    case 504: return "FTP reply: command not implemented for that parameter";
    case 530: return "FTP reply: not logged in";
    case 532: return "FTP reply: an account is needed to store files";
    case 534: return "FTP reply: the server's security policy refused the request";
    case 550: return "FTP reply: requested file action not taken";
    case 551: return "FTP reply: requested action aborted, page type unknown";
    case 552: return "FTP reply: storage allocation exceeded";
    case 553: return "FTP reply: file name not allowed";
    default: return nullptr;
    }
}

}  // namespace

// One number stands for codes from several sources, told apart by range alone: 1 to 99 from
// libcurl, 100 to 599 from the FTP server, 1000 and up from the plug-in's own set. Negative codes,
// 600 to 999 and anything above 1005 fit none of these and end as "unknown code".
std::string code_meaning(int code, bool listing) {
    // libcurl calls every refused listing a refused RETR.
    if (listing && code == 19)
        return "libcurl: the server refused the listing (NLST, or MLSD where it has no NLST)";
    if (code == 0)
        return "success";
    if (code == 1000)
        return "plug-in error: refused path, local file problem or no session";
    if (code == 1001)
        return "plug-in error: a null argument";
    if (code >= 1002 && code <= 1005)
        return "a host-side code that this plug-in does not produce";
    if (code >= 1 && code <= 99) {
        const char *m = curl_meaning(code);
        // The table's null must be replaced before the return, because building a std::string from
        // a null pointer is undefined.
        return m ? m : "libcurl error";
    }
    if (code >= 100 && code <= 599) {
        if (const char *m = ftp_meaning(code))
            return m;
        // Integer division leaves the reply's first digit: 227 gives 2 and 450 would give 4. The
        // range check above limits it to 1 to 5, so the default case stands for 5xx replies only.
        switch (code / 100) {
        case 1: return "FTP reply: positive preliminary, the transfer did not finish";
        case 2: return "FTP reply: completion, but not one the plug-in accepts at the end of a transfer";
        case 3: return "FTP reply: more information expected by the server";
        case 4: return "FTP reply: transient failure, a later try may work";
        default: return "FTP reply: permanent failure";
        }
    }
    return "unknown code";
}

// The number is kept beside its meaning, so a code with only a general text can still be looked
// up. With 550 and "Error response" the result is "code 550 (FTP reply: requested file action not
// taken) - Error response". The message is added as it is, and an empty one leaves no trailing
// dash.
std::string describe_code(int code, const std::string &message, bool listing) {
    std::string out = "code " + std::to_string(code) + " (" + code_meaning(code, listing) + ")";
    if (!message.empty())
        out += " - " + message;
    return out;
}

std::vector<std::string> split_names(const std::string &listing) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // start may equal the size, where substr still returns an empty string, so text ending in a
    // newline makes one more round whose empty line is skipped. "a\r\nb\n" gives "a", then "b",
    // then that empty round. The last line needs no newline, and empty text gives no names.
    while (start <= listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        std::string line = listing.substr(start, end - start);
        // Only one CR is dropped, and before the test for emptiness, so a line holding just a CR
        // is skipped as well. Blanks inside or around a name are kept, since they may belong to
        // it.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            names.push_back(line);
        // Steps over the newline. When none was found, end is the size, so start passes it and the
        // loop ends.
        start = end + 1;
    }
    return names;
}

}  // namespace ftpd
