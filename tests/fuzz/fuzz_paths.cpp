// SPDX-License-Identifier: Apache-2.0
// Remote and local paths through the path checks, the operations (without a
// session, so that nothing is sent) and the request builder, for the four
// request types under several settings.
//
// Input: byte 0 picks the settings, byte 1 the local file; the rest is the
// remote path, then optionally a zero byte and a local file name (made safe
// and placed in the target's own directory).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ftp_destination.h"
#include "ftp_logger.h"
#include "ftp_operations.h"
#include "ftp_request.h"
#include "ftp_settings.h"
#include "fuzz_common.h"

namespace {

// Works out from the raw input what the path rules should decide, then holds the library to it.
// Start-up makes a directory with one source file and parses one settings record per row of
// kVariants; an input picks a row, and the same index selects its record. The verdicts computed
// from the remote path are compared with the check functions first, then with the operations, run
// with a null session, and last with the requests that check_request builds and takes apart. The
// directory's entry count, taken beforehand, must be unchanged after the operations and again
// after the requests.
struct Variant {
    const char *backup_directory;  // as given in the getAuth string
    const char *host;
    const char *port;
    const char *url_prefix;  // what the URL starts with, up to the path
    const char *path_prefix;  // what the decoded path starts with
};

const Variant kVariants[] = {
    {"/", "127.0.0.1", "21", "ftp://127.0.0.1:21/", ""},
    {"/backups//", "127.0.0.1", "21", "ftp://127.0.0.1:21/", "/backups/"},
    {"rel/dir", "ftp.example.test", "2121", "ftp://ftp.example.test:2121/", "rel/dir/"},
    {"/", "::1", "21", "ftp://[::1]:21/", ""},
    {"/b", "[fe80::1]", "990", "ftp://[fe80::1]:990/", "/b/"},
};
constexpr size_t kVariantCount = sizeof kVariants / sizeof kVariants[0];

FTPInfo g_settings[kVariantCount];
std::string g_dir;     // the target's local files
std::string g_source;  // an upload source that exists

// The source goes first because rmdir removes only an empty directory. abort() runs no exit
// handlers, so both remain after a broken invariant.
void remove_files() {
    unlink(g_source.c_str());
    rmdir(g_dir.c_str());
}

// Keeps the final slash, so the result can be joined to a prefix or a name directly: "a/b" gives
// "a/", "b" gives an empty string.
std::string dirname_of(const std::string &p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A slash stays raw and counts as one byte, an escape as three: "a b/c" comes to 1 + 3 + 1 + 1 + 1
// = 7.
size_t encoded_length(const std::string &p) {
    size_t n = 0;
    for (unsigned char c : p) n += unreserved(c) || c == '/' ? 1 : 3;
    return n;
}

// Lower-case digits give -1 on purpose of the check in decoded_path: "%2F" passes there and "%2f"
// is a bad escape.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The URL's path decoded; aborts on a byte that should have been encoded.
std::string decoded_path(const std::string &url, const Variant &v) {
    fuzz::require(url.rfind(v.url_prefix, 0) == 0, "URL prefix", url.substr(0, 80));
    std::string out;
    for (size_t i = std::strlen(v.url_prefix); i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        if (c == '%') {
            // The bounds test comes first so that a '%' near the end is reported, not read past.
            // An escaped unreserved byte such as "%41" would decode here to 'A'; check_request
            // rules it out earlier by comparing lengths.
            fuzz::require(i + 2 < url.size() && hex(url[i + 1]) >= 0 && hex(url[i + 2]) >= 0, "bad escape");
            out += static_cast<char>(hex(url[i + 1]) * 16 + hex(url[i + 2]));
            i += 2;
        } else {
            fuzz::require(unreserved(c) || c == '/', "raw byte in the URL path", std::to_string(c));
            out += static_cast<char>(c);
        }
    }
    return out;
}

size_t entries_in(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) std::abort();
    size_t n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    // readdir also returns "." and "..", which are not counted.
    return n - 2;
}

// The "l-" in front keeps the name from being empty, "." or "..", or equal to "source", and
// replacing slashes keeps it directly inside g_dir. At most 66 bytes result.
std::string safe_local_name(const std::string &raw) {
    std::string name = "l-";
    for (size_t i = 0; i < raw.size() && i < 64; ++i) name += raw[i] == '/' ? '_' : raw[i];
    return name;
}

void check_request(const Variant &v, const FTPInfo &ftp, RequestType type, const std::string &local,
                   const std::string &remote, bool local_exists) {
    // A delete names the file's directory; a listing always ends with a slash.
    std::string want = v.path_prefix + (type == RT_DELETE ? dirname_of(remote) : remote);
    if (type == RT_LIST && !want.empty() && want.back() != '/') want += '/';
    size_t url_len = std::strlen(v.url_prefix) + encoded_length(want);

    const char *local_arg = type == RT_UPLOAD || type == RT_DOWNLOAD ? local.c_str() : nullptr;
    FtpRequest *req = ftp_cmdrequest_init(&ftp, type, local_arg, remote.c_str());
    // The request's fields hold every path the checks allow, encoded or not.
    bool fits = url_len < sizeof(FtpRequest::url) && remote.size() < kPathFieldSize && local.size() < kPathFieldSize;
    bool local_ok = type == RT_UPLOAD ? local_exists : true;
    // A download may create its target or replace a regular file, but must refuse anything else,
    // such as g_dir itself. lstat does not follow links, so a symbolic link counts as not regular.
    if (type == RT_DOWNLOAD) {
        struct stat st {};
        local_ok = lstat(local.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    }
    fuzz::require((req != nullptr) == (fits && local_ok), req != nullptr ? "request despite a bad URL or file"
                                                                         : "no request for a good path",
                  remote.substr(0, 80));
    if (req == nullptr) return;

    std::string url = req->url;
    fuzz::require(url.find_first_of("\r\n") == std::string::npos, "line break in the URL");
    // Must come before decoding: together with the decoded path it proves that exactly the bytes
    // that need an escape have one.
    fuzz::require(url.size() == url_len, "URL length", url.substr(0, 80));
    std::string path = decoded_path(url, v);
    if (type == RT_LIST) fuzz::require(url.back() == '/', "listing URL without a final slash");
    fuzz::require(path == want, "decoded URL path", path.substr(0, 80) + " != " + want.substr(0, 80));
    fuzz::require(remote == req->remote_file, "remote_file");
    fuzz::require(req->req_type == type, "req_type");

    std::string temp;
    if (type == RT_DOWNLOAD) {
        fuzz::require(req->file != nullptr && req->restore.temp_file[0] != '\0', "download without its temporary file");
        // Copied because the name is still needed after the request, which holds it, has been
        // freed.
        temp = req->restore.temp_file;
        fuzz::require(dirname_of(temp) == dirname_of(local), "temporary file elsewhere", temp);
        // Named only where the file system cannot make a file without a name.
        fuzz::require((access(temp.c_str(), F_OK) == 0) == req->restore.temp_named, "temporary file named or not", temp);
    } else if (type == RT_UPLOAD) {
        fuzz::require(req->file != nullptr && req->restore.temp_file[0] == '\0', "upload file");
    } else {
        fuzz::require(req->file == nullptr && req->restore.temp_file[0] == '\0' && req->local_file[0] == '\0',
                      "local fields of a remote request");
    }
    ftp_cmdrequest_free(req);
    // Freeing a request whose transfer never ran must remove its temporary file, whether or not it
    // had a name.
    if (!temp.empty()) fuzz::require(access(temp.c_str(), F_OK) != 0, "temporary file left behind", temp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!ks_logger_init("/dev/null")) std::abort();
    char dir[] = "/tmp/fuzz-paths-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
    g_source = g_dir + "/source";
    FILE *f = std::fopen(g_source.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs("data", f);
    std::fclose(f);
    // Registered after g_dir and g_source were constructed, so the handler runs before their
    // destructors and still reads valid paths.
    std::atexit(remove_files);
    for (size_t i = 0; i < kVariantCount; ++i) {
        const Variant &v = kVariants[i];
        // Going through the library's own parser means that its treatment of the backup
        // directory's trailing slashes is tested as well: "/backups//" must act as "/backups/".
        std::string auth = fuzz::tlv("UN", "u") + fuzz::tlv("PW", "p") + fuzz::tlv("SE", v.host) +
                           fuzz::tlv("BD", v.backup_directory) + fuzz::tlv("PO", v.port) + fuzz::tlv("CT", "5") +
                           fuzz::tlv("SS", "0") + fuzz::tlv("PF", "1") + fuzz::tlv("NA", "0");
        if (!ftp_init_extract_params(&g_settings[i], auth.c_str())) std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t vi = data[0] % kVariantCount;
    const Variant &v = kVariants[vi];
    const FTPInfo &ftp = g_settings[vi];
    std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    size_t nul = rest.find('\0');
    // Without a zero byte nul is npos and substr takes the whole rest.
    std::string remote = rest.substr(0, nul);
    std::string local_raw = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    local_raw = local_raw.substr(0, local_raw.find('\0'));

    // Byte 1: 0 the existing source, 1 the directory itself, else a new name.
    std::string local;
    switch (data[1] % 4) {
        case 0: local = g_source; break;
        case 1: local = g_dir; break;
        default: local = g_dir + "/" + safe_local_name(local_raw); break;
    }
    struct stat st {};
    // Taken before any operation runs, and true only for a regular file, so the directory picked
    // by byte 1 counts as no upload source.
    bool local_exists = lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    size_t files_before = entries_in(g_dir);

    bool controls = false;
    // Only bytes below 0x20 are refused; DEL and bytes from 0x80 up are allowed and must arrive
    // escaped in the URL.
    for (unsigned char c : remote) controls = controls || c < 0x20;
    // Segments: a ".." anywhere leaves the backup directory; "." or ".." as
    // the last one names no file.
    std::vector<std::string> segments {""};
    for (char c : remote) {
        if (c == '/') {
            segments.emplace_back();
        } else {
            segments.back() += c;
        }
    }
    // A backslash separates too where ".." is looked for (servers on Windows).
    bool parent = false;
    std::string piece;
    // Runs one step past the end so that the last piece is compared too: "a\.." is caught there,
    // while "..x" is an ordinary name.
    for (size_t i = 0; i <= remote.size(); ++i) {
        if (i == remote.size() || remote[i] == '/' || remote[i] == '\\') {
            parent = parent || piece == "..";
            piece.clear();
        } else {
            piece += remote[i];
        }
    }
    bool remote_ok = !remote.empty() && remote.size() <= 4096 && !controls && !parent;
    // A last segment of ".." is already excluded through parent. Only '/' splits segments, so "a/"
    // and "a/." name no file but can be listed, whereas "a\." counts as a file name.
    bool names_file = remote_ok && !segments.back().empty() && segments.back() != ".";
    bool local_ok = !local.empty() && local.size() <= 4096;
    const char *r = remote.c_str();
    const char *l = local.c_str();
    fuzz::require(ftp_valid_remote_path(r) == remote_ok, "ftp_valid_remote_path");
    fuzz::require(ftp_valid_upload_params(l, r) == (names_file && local_ok), "upload check");
    fuzz::require(ftp_valid_download_params(r, l) == (names_file && local_ok), "download check");
    fuzz::require(ftp_valid_delete_param(r) == names_file, "delete check");
    fuzz::require(ftp_valid_list_params(r) == remote_ok, "list check");

    char *dir = get_path(r);
    // For a path without a slash get_path must return an empty string, not null; the caller frees
    // the block.
    fuzz::require(dir != nullptr && dirname_of(remote) == dir, "get_path");
    std::free(dir);
    fuzz::require(std::string(ftp_remote_file_name(r)) == remote.substr(dirname_of(remote).size()), "file name");

    // Without a session an operation on good paths gets as far as the
    // transfer; one on bad paths must stop at the check.
    const struct {
        // One signature for the four operations lets a single loop run them; delete and list
        // ignore the local path.
        CmdResponse (*run)(const FTPInfo *, const char *, const char *);
        bool valid;
        const char *refusal;
    } ops[] = {
        {[](const FTPInfo *f, const char *a, const char *b) { return ftp_upload_file(f, a, b, nullptr); },
         names_file && local_ok, "upload: wrong from / to arguments"},
        {[](const FTPInfo *f, const char *a, const char *b) { return ftp_download_file(f, a, b, nullptr); },
         names_file && local_ok, "Wrong from / to arguments"},
        {[](const FTPInfo *f, const char *, const char *b) { return ftp_delete_file(f, b, nullptr); }, names_file,
         "delete: wrong path argument"},
        {[](const FTPInfo *f, const char *, const char *b) { return ftp_list_dir(f, b, nullptr); }, remote_ok,
         "list: wrong path argument"},
    };
    for (const auto &op : ops) {
        CmdResponse res = op.run(&ftp, l, r);
        // The code is RC_ERROR for good and bad paths alike, so only the message tells them apart.
        // The refusal texts above must therefore match the library's word for word.
        fuzz::require(res.code == RC_ERROR, "operation without a session", std::to_string(res.code));
        fuzz::require(op.valid == (std::strcmp(res.result_msg, op.refusal) != 0),
                      op.valid ? "good paths refused" : "a request for bad paths", res.result_msg);
    }
    fuzz::require(entries_in(g_dir) == files_before, "operation left a local file behind");

    // Looser than the upload and download checks: "a/" names no file, yet the builder itself must
    // still accept it. A directory as local path gets here too, and check_request expects no
    // request for it.
    if (remote_ok && local_ok) {
        check_request(v, ftp, RT_UPLOAD, local, remote, local_exists);
        check_request(v, ftp, RT_DOWNLOAD, local, remote, local_exists);
        check_request(v, ftp, RT_LIST, local, remote, local_exists);
    }
    // Does not depend on local_ok, since a delete is built with a null local path.
    if (names_file) check_request(v, ftp, RT_DELETE, local, remote, local_exists);
    fuzz::require(entries_in(g_dir) == files_before, "request left a local file behind");
    return 0;
}
