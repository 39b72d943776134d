// SPDX-License-Identifier: Apache-2.0
// The local side of a download: which file a local path names once the links
// at its end are followed, the temporary file a download is written to until
// it is complete, and what makes the complete file take the target's place
// without losing what the target carries besides its content (owner, group,
// mode, hard links, ACLs and other extended attributes), either by a rename
// of a temporary file given all of that or by a copy into the target itself.
#ifndef FTPD_FTP_LOCAL_FILES_H
#define FTPD_FTP_LOCAL_FILES_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

// fdopen that closes the descriptor when it fails (errno kept).
FILE *ftp_open_stream(int fd, const char *mode);

// Follows the links at the last component of path (links among its
// directories are the caller's choice) and writes what they lead to into out:
// the file a download to path replaces, or the name it creates. A link is
// followed only where that cannot cross owners: it belongs to root, to the
// process's user or to the owner of the file it leads to. False after
// logging why (fn names the caller).
bool ftp_follow_final_links(const char *fn, const char *path, char *out, size_t size);

// The directory that holds path, open for syncing and for *at() calls; -1
// with errno set.
int ftp_open_directory_of(const char *path);

// A temporary file in the directory dir, whose path (with its final slash, or
// empty) is dir_path. It has no name while it is written where the file system
// allows that; the name it gets when one is needed (ftp_name_temp_file) is
// written to name. Where the file system cannot make a file without a name it
// is created under that name at once and *named is set. Null with errno set.
FILE *ftp_temp_file_in(int dir, const char *dir_path, mode_t mode, char *name, size_t size, bool *named);

// A private temporary file in $TMPDIR or /tmp, for a target whose directory
// takes no new file; *dir is then that directory, open. As ftp_temp_file_in.
FILE *ftp_temp_file_in_tmpdir(int *dir, char *name, size_t size, bool *named);

// Gives a temporary file from ftp_temp_file_in the name written to name
// (another one, written there, when that is taken). False with errno set.
bool ftp_name_temp_file(int fd, int dir, char *name, size_t size);

// Gives the temporary file everything the target carries besides its content,
// so that a rename loses nothing. False when any of it cannot be given; the
// set-id bits then never stay on the temporary file.
bool ftp_take_over_attributes(int temp, const char *target_path, const struct stat &target);

// The exclusive advisory lock on fd, waiting a minute at most for another
// holder. False with errno set (EWOULDBLOCK after the wait).
bool ftp_lock_file(int fd);

// Makes sure that copying the complete temporary file into the target cannot
// run out of space part-way: the space is reserved, or (on the ext file
// systems, which cannot reserve it for files without extents) the part beyond
// the target's end is written first. False with errno set (EOPNOTSUPP where
// no guarantee can be had); the target's content is then as it was.
bool ftp_reserve_in_place(int target, int temp);

// Copies the complete temporary file over the target's content and syncs it;
// the target keeps its inode and with it everything else it carries.
bool ftp_copy_in_place(int target, int temp);

// Syncs a directory, so that a rename or a new name in it survives a crash.
void ftp_sync_directory(int dir);

#endif
