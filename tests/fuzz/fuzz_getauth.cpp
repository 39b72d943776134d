// SPDX-License-Identifier: Apache-2.0
// The getAuth string through the entry reader, the character check and the
// settings extraction, judged against an independent reading of the format.
// The log goes to a file of the target's own, emptied for every input, so
// that what one input logged can be searched for its password.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ftp_destination.h"
#include "ftp_logger.h"
#include "ftp_settings.h"
#include "fuzz_common.h"

namespace {

std::string g_dir;
std::string g_log_path;

void remove_log() {
    ks_logger_close();
    unlink(g_log_path.c_str());
    rmdir(g_dir.c_str());
}

void check_reader(const std::string &s) {
    for (size_t pos = 0; pos < s.size();) {
        fuzz::Entry e = fuzz::read_entry(s, pos);
        TLV tlv {};
        size_t next = pos;
        bool ok = get_next_tlv_from_string(s.c_str() + pos, &tlv, &next);
        fuzz::require(tlv.tag[2] == '\0' && tlv.length[5] == '\0' && tlv.value[4096] == '\0', "TLV not terminated");
        switch (e.status) {
            case fuzz::Entry::TooShort:
                fuzz::require(!ok && next == pos, "short rest");
                return;
            case fuzz::Entry::BadLength:
            case fuzz::Entry::Overrun:
                fuzz::require(!ok && next == pos + 7, "bad entry", e.length);
                return;
            case fuzz::Entry::Whole:
                fuzz::require(ok && next == pos + 7 + e.value.size(), "whole entry", e.length);
                fuzz::require(e.tag == tlv.tag && e.length == tlv.length && e.value == tlv.value, "entry contents");
                break;
        }
        pos = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A memory file system keeps the per-input truncate and read cheap.
    char dir[] = "/dev/shm/fuzz-getauth-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
    g_log_path = g_dir + "/ftp.log";
    if (!ks_logger_init(g_log_path.c_str())) std::abort();
    std::atexit(remove_log);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string s = fuzz::c_string(data, size);
    check_reader(s);

    bool printable = true;
    for (unsigned char c : s) printable = printable && std::isprint(c);
    fuzz::require(valid_init_param(s.c_str()) == printable, "valid_init_param");

    // Every line is flushed as it is written, so the file can be emptied here.
    if (truncate(g_log_path.c_str(), 0) != 0) std::abort();
    FTPInfo ftp {};
    bool ok = ftp_init_extract_params(&ftp, s.c_str());
    fuzz::Expected x = fuzz::expected_settings(s);
    fuzz::require(ok == x.ok, ok ? "accepted a bad string" : "refused a good string");
    if (ok) fuzz::check_settings(ftp, x);

    std::string log = fuzz::read_file(g_log_path);
    fuzz::require(ok || !log.empty(), "refused without a log line");
    if (printable) fuzz::check_log_lines(log);
    fuzz::check_no_secret_logged(s, log);
    return 0;
}
