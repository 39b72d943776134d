// SPDX-License-Identifier: Apache-2.0
// The local side of a restore: the file a download writes to and how the
// complete file takes the target's place. A FIFO, a character device or a
// Unix socket is a stream (ftp_stream_target.h): opened for writing only
// (a FIFO waiting for its reader) and written directly, each byte once, what
// it holds counted for a retry to continue right after. A block device is
// written directly too, from its start. A regular file or a new name is written to a
// temporary file that, once complete and synced, is renamed over the
// target, having been given everything the target carries (owner, group,
// mode, ACLs, extended attributes), or, where a rename cannot keep that
// (several links, a directory the process cannot write, an owner it cannot
// give), copied into the target in place, under its advisory lock, once the
// space is sure and the complete copy has a name of its own until the
// target is synced. Either takes place only while the target's name still
// leads to the file it was when the download began. Links at the end of the
// path are followed where that cannot cross owners (ftp_follow_final_links);
// what they lead to is replaced or created.
#ifndef FTPD_FTP_RESTORE_H
#define FTPD_FTP_RESTORE_H

#include <sys/types.h>

#include <cstdio>

#include "ftp_paths.h"
#include "ftp_stream_target.h"

// How the downloaded content reaches the target.
enum class RestoreKind {
    Stream,       // a device, FIFO or socket, written directly: nothing takes its place
    Rename,       // a temporary file beside the target, renamed over it
    CopyInPlace,  // a temporary file copied into the target, which keeps its inode
};

struct Restore {
    RestoreKind kind;
    char temp_file[kPathFieldSize + 64];  // the temporary file: the name it has or would get; else empty
    char commit_file[kPathFieldSize];     // what the download replaces or creates: local_file, or where its links lead
    char *file_buffer;                    // the file's stdio buffer (mapped), unmapped after the file is closed
    int target_fd;                        // a copy in place: the target, open for writing; else -1
    int dir_fd;                           // through a temporary file: commit_file's directory; else -1
    int temp_dir_fd;                      // temp_file's directory: dir_fd, or $TMPDIR's; else -1
    bool temp_named;                      // the temporary file is under temp_file, which goes on release
    bool replaces;                        // commit_file named a file when the download began: this one
    dev_t target_dev;
    ino_t target_ino;
    bool once;                            // a stream that cannot be rewound: each byte goes in once
    StreamProgress stream;                // such a stream: what it holds of the file
};

// A restore that holds nothing yet.
void ftp_restore_init(Restore *restore);

// Opens what a download to local_file writes: the target itself when it is
// a device, FIFO or socket (a FIFO waiting wait_seconds at most for its
// reader, its writes bounded by *stall_seconds), else a temporary file for
// the kind of restore the target allows. Null after logging why (fn names
// the caller).
FILE *ftp_restore_open(const char *fn, Restore *restore, const char *local_file, long wait_seconds,
                       const long *stall_seconds);

// Makes the complete file durable and puts it in the target's place. False
// after logging why (fn names the caller); the target is then as it was
// and the temporary file goes on release, except where a copy in place
// failed part-way: its complete new content then stays under the name the
// log gives.
bool ftp_restore_commit(const char *fn, Restore *restore, FILE *file, const char *local_file);

// After the file is closed: the temporary file that did not take the
// target's place goes, and what the restore holds open is closed.
void ftp_restore_release(Restore *restore);

#endif
