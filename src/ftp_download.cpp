// SPDX-License-Identifier: Apache-2.0
#include "ftp_download.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ftp_curl_options.h"
#include "ftp_directories.h"
#include "ftp_download_streams.h"
#include "ftp_judgements.h"
#include "ftp_logger.h"
#include "ftp_response.h"
#include "ftp_resume.h"
#include "ftp_transfer.h"
#include "ftp_verdict.h"

namespace {

// The kept bytes go; asked again (changed) or taken as they come (REST refused).
void start_from_zero(FTP_ResponseHandler *attempt, bool changed) {
    FtpRequest *req = attempt->req;
    DownloadSink &sink = attempt->download;
    req->resume.kept = 0;
    req->resume.rest_at = 0;
    ftp_request_reset_download(req);
    sink.writeback = WriteBack {};
    sink.overlap_len = sink.overlap_seen = 0;
    if (attempt->digest.running()) attempt->digest.start(attempt->digest.alg());
    sink.ask_from_zero = changed;
}

// Bytes a stream already holds cannot be taken back: an attempt that cannot
// continue right after them writes nothing, and neither does any after it.
bool spoil_stream(FtpRequest *req) {
    if (!req->restore.stream.spoiled) {
        ks_logger_error("%s - the output stream already holds %lld bytes of the file (%s): they cannot be taken back, "
                        "so the download cannot start over",
                        kWriterLogName, req->restore.stream.delivered, req->local_file);
    }
    req->restore.stream.spoiled = true;
    return false;
}

// The kept bytes go, for the reason given: asked again (changed) or taken
// as they come (REST refused); for a stream the download ends there.
bool drop_kept(FTP_ResponseHandler *attempt, const char *why, bool changed) {
    FtpRequest *req = attempt->req;
    ks_logger_notice("%s %s %s: %s, starting over from byte 0: the %lld bytes kept are dropped",
                     ftp_request_label(req), req->local_file, req->remote_file, why, req->resume.kept);
    if (req->restore.once) return spoil_stream(req);
    start_from_zero(attempt, changed);
    return !changed;
}

// Weighs a continuing download's first bytes against the kept ones; false
// ends the transfer, which is then asked for again from byte 0 (perform_download).
bool download_fits(FTP_ResponseHandler *attempt) {
    attempt->download.fit_checked = true;
    FtpRequest *req = attempt->req;
    if (req == nullptr) return true;
    ResumeFit fit = ftp_resume_fit(req, &attempt->replies, attempt->download.prefix_digest);
    if (fit == ResumeFit::Continues) return true;
    return drop_kept(attempt, fit == ResumeFit::FromZero ? "REST refused" : "the file changed",
                     fit == ResumeFit::Changed);
}

// The bytes that repeat the end of the kept ones: false (the file changed)
// when they differ. Advances data and size past them.
bool overlap_matches(FTP_ResponseHandler *attempt, const char **data, size_t *size) {
    DownloadSink &sink = attempt->download;
    size_t n = sink.overlap_len - sink.overlap_seen;
    if (n > *size) n = *size;
    if (std::memcmp(*data, sink.overlap + sink.overlap_seen, n) != 0) {
        return drop_kept(attempt, "the file changed (the bytes before the kept end differ)", true);
    }
    sink.overlap_seen += n;
    *data += n;
    *size -= n;
    return true;
}

// The most the file may hold by what the server announced, SIZE or the 150
// (which may count only what follows a REST); -1: nothing announced.
long long announced_bound(const FTP_ResponseHandler *attempt) {
    const FtpReplies &r = attempt->replies;
    long long bound = r.size_in_150 >= 0 ? static_cast<long long>(r.size_in_150) + attempt->req->resume.rest_at : -1;
    // Some servers answer SIZE 0 in binary mode beside a 150 that names the size.
    bool zero_quirk = r.size_announced == 0 && r.size_in_150 > 0;
    if (r.size_announced >= 0 && !zero_quirk && r.size_announced > bound) bound = static_cast<long long>(r.size_announced);
    return bound;
}

// libcurl's write callback: the bytes go to the file, its first ones weighed
// against what a continued download keeps; none past the announced size.
size_t write_file(char *data, size_t size, size_t nmemb, void *userp) {
    auto *attempt = static_cast<FTP_ResponseHandler *>(userp);
    DownloadSink &sink = attempt->download;
    if (sink.file == nullptr) {
        ks_logger_error("%s - invalid file pointer", kWriterLogName);
        return 0;
    }
    if (sink.streams_min_size > 0 && attempt->session != nullptr) {
        StreamsChoice choice = ftp_streams_choose(attempt->replies.size_announced, sink.streams_min_size,
                                                  static_cast<long long>(sink.writeback.written), &sink.streams_first_ns);
        // The ranges are held to a validator from before these bytes; a
        // server that gave none keeps the download on one stream.
        bool validated = attempt->replies.mdtm_reply == 213 && attempt->replies.mdtm[0] != '\0';
        if (choice == StreamsChoice::HandOver && !validated) choice = StreamsChoice::Never;
        if (choice == StreamsChoice::Never) sink.streams_min_size = 0;
        if (choice == StreamsChoice::HandOver) {
            // These bytes come again, to the streams' own writer.
            if (std::fflush(sink.file) != 0) return 0;
            sink.to_streams = true;
            attempt->session->hand_over = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    if (!sink.fit_checked && !download_fits(attempt)) return 0;
    const char *rest = data;
    size_t n = size * nmemb;
    if (sink.overlap_seen < sink.overlap_len && !overlap_matches(attempt, &rest, &n)) return 0;
    if (n == 0) return size * nmemb;
    long long bound = announced_bound(attempt);
    if (bound >= 0 && static_cast<long long>(sink.writeback.written + n) > bound) {
        attempt->announced_passed = bound;
        return 0;
    }
    Restore &restore = attempt->req->restore;
    // Into a stream only what follows the bytes it already holds.
    if (restore.once &&
        (restore.stream.spoiled || static_cast<long long>(sink.writeback.written) != restore.stream.delivered)) {
        spoil_stream(attempt->req);
        return 0;
    }
    if (std::fwrite(rest, 1, n, sink.file) != n) return 0;
    if (restore.once) ftp_stream_delivered(&restore.stream, rest, n);
    attempt->digest.add(rest, n);
    if (!ftp_writeback_advance(&sink.writeback, sink.file, n)) return 0;
    return size * nmemb;
}

// What proves a continuing download's kept bytes the file's: the server's
// checksum of their range, compared with ours of them, or the file's
// modification time (asked anyway: download_commands); and the kept bytes'
// end, which the first bytes that arrive repeat (read back from the file,
// or for a stream from the last bytes it was given). False when the kept
// bytes cannot be read back (nothing is then continued).
bool prepare_proof(FTP_ResponseHandler *attempt, curl_slist **list) {
    FtpRequest *req = attempt->req;
    DownloadSink &sink = attempt->download;
    long long kept = req->resume.kept;
    long long overlap = kept < kResumeOverlap ? kept : kResumeOverlap;
    req->resume.rest_at = kept - overlap;
    int fd = fileno(req->file);
    if (req->restore.once) {
        std::memcpy(sink.overlap, ftp_stream_tail(&req->restore.stream, static_cast<size_t>(overlap)),
                    static_cast<size_t>(overlap));
        // Its kept bytes cannot be read again for a digest: its time proves
        // them, and its sizes check the end.
        attempt->digest.stop();
    } else if (pread(fd, sink.overlap, static_cast<size_t>(overlap), static_cast<off_t>(kept - overlap)) != overlap) {
        return false;
    }
    sink.overlap_len = static_cast<size_t>(overlap);
    if (!attempt->digest.running()) return true;
    char path[kPathFieldSize];
    char proof[kPathFieldSize + 64];
    if (!ftp_command_path(attempt->ftp, req->remote_file, path, sizeof path)) return false;
    if (!ftp_digest_file_prefix(&attempt->digest, fd, kept) || !attempt->digest.hex(sink.prefix_digest)) return false;
    std::snprintf(proof, sizeof proof, "*%s %s 0 %lld", ftp_digest_command(attempt->digest.alg()), path, kept);
    curl_slist *longer = curl_slist_append(*list, proof);
    if (longer != nullptr) *list = longer;
    return longer != nullptr;
}

bool append(curl_slist **list, const char *command) {
    curl_slist *longer = curl_slist_append(*list, command);
    if (longer != nullptr) *list = longer;
    return longer != nullptr;
}

// From which size a first attempt's file gets its MDTM before the first byte
// (-1: none): where a cut could continue without a checksum, and wherever
// several streams may take it over, since their ranges are held to it.
long long validator_from(const FTP_ResponseHandler *attempt) {
    long long streams_from = attempt->download.streams_min_size;
    bool resume = attempt->digest_alg == DigestAlg::None && ftp_resume_enabled();
    if (streams_from > 0) return resume ? std::min(g_ftp_resume_min_download, streams_from) : streams_from;
    return resume ? g_ftp_resume_min_download : -1;
}

// The commands sent before the data connection, each costing one round trip
// (a pre-transfer command would make libcurl wait about a second over TLS):
// TYPE I where the connection is not known to be in binary mode, and SIZE
// (unless with_size is false: then from byte 0), the file's MDTM where it
// validates bytes kept or to be kept (ftp_resume_download_validates), and,
// when the download continues after the bytes its file (or stream) keeps,
// their proof and a REST a few KiB before their end (those compared, not
// written; '*': a refused REST makes the server send the whole file, which
// write_file then takes from byte 0). A first attempt's file of unknown size
// asks its MDTM once SIZE shows it worth continuing (arm_validator). Kept
// bytes that cannot be read back are dropped. False when no memory is left
// for the commands.
bool download_commands(FTP_ResponseHandler *attempt, bool with_size) {
    CURL *curl = attempt->curl;
    FtpRequest *req = attempt->req;
    DownloadSink &sink = attempt->download;
    curl_slist_free_all(attempt->pre_cmd);
    curl_slist_free_all(sink.validator);
    attempt->pre_cmd = sink.validator = nullptr;
    sink.overlap_len = sink.overlap_seen = 0;
    sink.prefix_digest[0] = '\0';
    attempt->digest.stop();
    if (attempt->digest_alg != DigestAlg::None) attempt->digest.start(attempt->digest_alg);
    if (!with_size) ftp_resume_drop_download(req, "the server does not answer SIZE: nothing could tell a changed file");
    curl_slist *list = nullptr;
    bool listed = !with_size || ((attempt->binary || append(&list, "TYPE I")) &&
                                 ftp_append_path_command(attempt->ftp, req, "SIZE", &list));
    bool validates = with_size && ftp_resume_download_validates(req, attempt->digest_alg);
    if (listed && validates) listed = ftp_append_path_command(attempt->ftp, req, "*MDTM", &list);
    if (listed && req->resume.kept > 0 && !prepare_proof(attempt, &list)) {
        sink.overlap_len = 0;
        ftp_resume_drop_download(req, "they cannot be read back for their proof");
        if (attempt->digest.running()) attempt->digest.start(attempt->digest_alg);
    }
    if (req->resume.kept == 0) ftp_request_reset_download(req);
    auto kept = static_cast<unsigned long long>(req->resume.kept);
    sink.writeback = WriteBack {kept, kept, kept};
    sink.fit_checked = false;
    if (kept == 0) req->resume.rest_at = 0;
    char rest[40];
    std::snprintf(rest, sizeof rest, "*REST %lld", req->resume.rest_at);
    if (listed && kept > 0) listed = append(&list, rest);
    bool worth_asking = with_size && !validates && kept == 0 && req->resume.size <= 0 && validator_from(attempt) >= 0;
    if (listed && worth_asking) listed = ftp_append_path_command(attempt->ftp, req, "*MDTM", &sink.validator);
    attempt->pre_cmd = list;
    curl_easy_setopt(curl, CURLOPT_QUOTE, list);
    if (!listed) {
        ks_logger_error("%s - failed to build the SIZE command, remote_file: %s", kOptionsLogName, req->remote_file);
        return false;
    }
    if (kept > 0) ftp_resume_log(req, req->resume.size);
    return true;
}

// The MDTM of a first attempt's file goes after SIZE once that shows a file
// worth continuing (ftp_replies.h): armed on each perform's watch.
// Across a long path the streams take over at SIZE, before the first byte,
// so that their logins overlap the first range's last commands.
void arm_validator(FTP_ResponseHandler *attempt) {
    FtpReplies &r = attempt->replies;
    r.extension = &attempt->download.validator;
    r.quote_list = attempt->pre_cmd;
    r.extend_from = validator_from(attempt);
    r.hand_over = nullptr;
    if (attempt->download.streams_min_size > 0 && attempt->session != nullptr && g_ftp_streams_early_round_trip_ms >= 0) {
        r.hand_over = &attempt->session->hand_over;
        r.hand_over_from = attempt->download.streams_min_size;
        r.hand_over_round_trip_ns = g_ftp_streams_early_round_trip_ms * 1000000LL;
    }
}

// libcurl would stop storing at SIZE's figure and take that for the whole
// file; it is told to ignore sizes, the SIZE is asked for before RETR and
// every size is checked against what arrived (judge). A refused SIZE ends
// the transfer before RETR (perform_download).
bool set_options(FTP_ResponseHandler *attempt) {
    CURL *curl = attempt->curl;
    FtpRequest *req = attempt->req;
    attempt->sink = SinkKind::DownloadFile;
    attempt->download.file = req->file;
    attempt->announced_passed = -1;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, attempt);
    if (!ftp_resume_enabled()) req->resume.kept = 0;
    ftp_request_reset_download(req);
    attempt->download.to_streams = false;
    attempt->download.streams_first_ns = 0;
    bool streams = attempt->ftp->passive_ftp && ftp_streams_eligible(req, attempt->session);
    attempt->download.streams_min_size = streams ? std::max(g_ftp_streams_min_size, 2 * kStreamsOverlap) : 0;
    if (!download_commands(attempt, true)) return false;
    // What arrived is checked against the server's checksum of the file
    // before it takes the target's place.
    if (attempt->digest.running()) {
        char verb[16];
        std::snprintf(verb, sizeof verb, "*%s", ftp_digest_command(attempt->digest.alg()));
        if (!ftp_append_path_command(attempt->ftp, req, verb, &attempt->post_cmd)) return false;
        curl_easy_setopt(curl, CURLOPT_POSTQUOTE, attempt->post_cmd);
    }
    curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    attempt->watch_file = ftp_remote_file_name(req->remote_file);
    // The server's checksum of a file it reads whole, where its size is known.
    if (attempt->digest_alg != DigestAlg::None && req->resume.size > 0) {
        attempt->extra_reply_seconds = static_cast<long>(req->resume.size / kBytesPerReplySecond);
    }
    return true;
}

// Once more after the first perform, with SIZE or without (then from byte
// 0), watched afresh.
CURLcode perform_again(FTP_ResponseHandler *attempt, bool with_size) {
    attempt->curl = attempt->session->curl;
    if (!download_commands(attempt, with_size)) return CURLE_OUT_OF_MEMORY;
    ftp_replies_watch(attempt->curl, &attempt->replies, ftp_remote_file_name(attempt->req->remote_file));
    arm_validator(attempt);
    return ftp_perform_once(attempt->session, attempt);
}

// One run of the transfer. A download whose SIZE was refused is a missing
// file when the refusal says so, as RETR would say (some servers also break
// the data connection's TLS handshake for a refused RETR); one refused on a
// connection that had to log in again, without the TYPE that its SIZE
// needs, is asked once more with it; otherwise it is asked for again
// without SIZE.
CURLcode perform_download(FTP_ResponseHandler *attempt) {
    arm_validator(attempt);
    CURLcode rc = ftp_perform_once(attempt->session, attempt);
    attempt->download.to_streams = attempt->download.to_streams || attempt->replies.handed_over;
    if (attempt->download.to_streams) {
        FtpReplies &r = attempt->replies;
        auto written = static_cast<long long>(attempt->download.writeback.written);
        rc = ftp_streams_download(attempt->ftp, attempt->session, attempt->req, &r, written, r.last_reply,
                                  &attempt->download.streams_proven);
        // REST refused once the first range had ended: the file again, on
        // one stream, in this attempt (the session keeps to one from now).
        if (rc != CURLE_FTP_COULDNT_USE_REST || !attempt->session->streams_refused) return rc;
        ks_logger_notice("DOWNLOAD %s %s: the server refuses REST to the streams: starting over on one stream",
                         attempt->req->local_file, attempt->req->remote_file);
        attempt->download.to_streams = false;
        if (!ftp_attempt_prepare(attempt, attempt->quote_first)) return CURLE_FAILED_INIT;
        return perform_download(attempt);
    }
    if (attempt->download.ask_from_zero && rc == CURLE_WRITE_ERROR) {
        attempt->download.ask_from_zero = false;
        rc = perform_again(attempt, true);
    }
    const FtpReplies &r = attempt->replies;
    if (rc != CURLE_QUOTE_ERROR || !ftp_replies_size_refused(&r) || r.transfer_verb[0] != '\0') return rc;
    if (attempt->binary && r.binary_mode == 0) {
        attempt->binary = false;
        rc = perform_again(attempt, true);
        if (rc != CURLE_QUOTE_ERROR || !ftp_replies_size_refused(&r) || r.transfer_verb[0] != '\0') return rc;
    }
    if (ftp_replies_size_says_missing(&r)) return CURLE_REMOTE_FILE_NOT_FOUND;
    return perform_again(attempt, false);
}

CURLcode run(FTP_ResponseHandler *attempt) {
    return ftp_attempt_checksum_lost(attempt, ftp_directory_perform(attempt, CURLE_REMOTE_FILE_NOT_FOUND));
}

// A download whose length is not what the server announced.
CmdResponse size_failure(const FtpRequest *req, const FtpReplies &r, DownloadSize verdict, long long size_in_150,
                         long long written) {
    if (verdict == DownloadSize::Changed) {
        ks_logger_notice("%s - %s changed during the download (%lld bytes, were %lld)", kVerdictLogName,
                         req->remote_file, static_cast<long long>(r.size_announced), req->resume.size);
        return ftp_set_curl_error("curl_easy_perform", CURLE_PARTIAL_FILE);
    }
    // When SIZE and the 150 disagree and the data matches one of them, the
    // server's figures are at fault, not the transfer.
    if (verdict == DownloadSize::FiguresDisagree) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "download: the server's figures disagree: SIZE %lld bytes, the 150 reply %lld bytes; %lld arrived",
                      static_cast<long long>(r.size_announced), size_in_150, written);
        ks_logger_notice("%s - %s: %s", kVerdictLogName, req->remote_file, msg);
        return ftp_response_error_str(CURLE_PARTIAL_FILE, msg);
    }
    ks_logger_notice("%s - received %lld bytes of %s, the server announced %lld", kVerdictLogName, written,
                     req->remote_file, size_in_150 >= 0 ? size_in_150 : static_cast<long long>(r.size_announced));
    return ftp_set_curl_error("curl_easy_perform", CURLE_PARTIAL_FILE);
}

// A stream that holds bytes of the file takes only what follows them.
CmdResponse stream_spoiled(const FtpRequest *req) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "the output stream already holds %lld bytes of the file",
                  req->restore.stream.delivered);
    return ftp_response_error_str(RC_ERROR, msg);
}

// A stream that holds bytes of the file an attempt cannot continue right
// after fails before anything is asked.
bool begin(FTP_ResponseHandler *attempt, CmdResponse *done) {
    FtpRequest *req = attempt->req;
    StreamProgress &stream = req->restore.stream;
    if (!req->restore.once || stream.delivered == 0) return false;
    if (!stream.spoiled && req->resume.kept != stream.delivered) {
        ks_logger_error("%s - the output stream already holds %lld bytes of the file (%s): nothing proves the file "
                        "the same, and they cannot be taken back",
                        kWriterLogName, stream.delivered, req->local_file);
        stream.spoiled = true;
    }
    if (stream.spoiled) *done = stream_spoiled(req);
    return stream.spoiled;
}

// A success only with the file itself: asked for by its name (when memory
// runs short libcurl may list the directory instead), and whole.
CmdResponse judge(FTP_ResponseHandler *attempt, CURLcode rc) {
    if (attempt->req->restore.stream.spoiled) return stream_spoiled(attempt->req);
    // The server's fault, not the local disk's: libcurl says 23.
    if (attempt->announced_passed >= 0) {
        char msg[120];
        std::snprintf(msg, sizeof msg, "download: the server sent more than the %lld bytes it announced",
                      attempt->announced_passed);
        ks_logger_error("%s - %s: %s", kVerdictLogName, attempt->req->remote_file, msg);
        return ftp_response_error_str(CURLE_PARTIAL_FILE, msg);
    }
    if (rc != CURLE_OK) return ftp_set_curl_error("curl_easy_perform", rc);
    // The streams judged every range and the whole (ftp_download_streams.h).
    if (attempt->download.to_streams) {
        ftp_verdict_proof(attempt, attempt->download.streams_proven, true);
        return ftp_ok_response();
    }
    CmdResponse failure {};
    if (!ftp_verdict_read_reply(attempt, &failure)) return failure;
    const FtpRequest *req = attempt->req;
    const FtpReplies &r = attempt->replies;
    if (!r.retrieved_by_name) {
        ks_logger_notice("%s - the server was not asked for the file (no RETR of %s)", kVerdictLogName,
                         ftp_remote_file_name(req->remote_file));
        return ftp_response_error_str(RC_ERROR, "download: the file was not retrieved");
    }
    auto written = static_cast<long long>(attempt->download.writeback.written);
    long long size_in_150 = -1;
    DownloadSize verdict = ftp_download_size_verdict(r, req->resume.rest_at, req->resume.kept, req->resume.size,
                                                     written, &size_in_150);
    if (verdict != DownloadSize::Whole) return size_failure(req, r, verdict, size_in_150, written);
    CmdResponse digest = ftp_verdict_digests(attempt, false);
    if (digest.code != RC_OK) return digest;
    // Its sizes, checked above, stand for a checksum that answered no digest.
    if (ftp_verdict_checksum_unread(attempt)) {
        bool sized = r.size_reply == 213 || r.size_in_150 >= 0;
        ftp_verdict_note_checksum_unread(attempt, sized ? "its sizes check this download"
                                                        : "no size checks this download either: taken at its word");
    }
    // The last reply may be the checksum's; the RETR's own one counts.
    if (r.transfer_reply != 0) attempt->response_code = r.transfer_reply;
    CmdResponse reply = ftp_verdict_reply_code(attempt);
    if (reply.code == RC_OK) {
        ftp_verdict_proof(attempt, ftp_verdict_digest_agreed(attempt), r.size_announced >= 0 || size_in_150 >= 0);
    }
    return reply;
}

void note(FTP_ResponseHandler *attempt, bool succeeded) {
    // Bytes past the announced size make the ones before them untrustworthy too.
    ftp_resume_note_download(attempt->req, &attempt->replies, attempt->download.writeback.written, succeeded,
                             attempt->digest_mismatch || attempt->announced_passed >= 0,
                             attempt->digest_alg != DigestAlg::None);
}

void before_retry(const FTPInfo *ftp, FtpRequest *req, FtpSession *session) {
    if (ftp_resume_download_needs_mtime(req, session->digest)) ftp_probe_download_time(ftp, session, req);
}

}  // namespace

const Operation kDownloadOperation {
    true, set_options, perform_download, begin, run, judge, nullptr, note, before_retry,
};

void ftp_probe_download_time(const FTPInfo *ftp, FtpSession *session, FtpRequest *req) {
    FTP_ResponseHandler answer {};
    AttemptResources resources {&answer};
    SlistHolder quote;
    if (!ftp_append_path_command(ftp, req, "*MDTM", &quote.list) ||
        ftp_probe(ftp, session, req, quote.list, &answer) != CURLE_OK) {
        answer.replies = FtpReplies {};
    }
    ftp_resume_note_mtime(req, &answer.replies);
}
