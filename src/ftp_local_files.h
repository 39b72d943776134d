// The local side of a download: the temporary file it is written to until it
// is complete, and what makes the complete file take the target's place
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

// Creates a new file beside target with the given mode, its name written to
// temp. Null (errno set) when it cannot be had; temp is then empty.
FILE *ftp_temp_file_beside(const char *target, mode_t mode, char *temp, size_t size);

// A temporary file without a name in $TMPDIR or /tmp, for a target whose
// directory takes no new file; it goes with its last descriptor. Null when it
// cannot be had.
FILE *ftp_unnamed_temp_file();

// Gives the temporary file everything the target carries besides its content,
// so that a rename loses nothing. False when any of it cannot be given; the
// set-id bits then never stay on the temporary file.
bool ftp_take_over_attributes(int temp, const char *target_path, const struct stat &target);

// Copies the complete temporary file over the target's content and syncs it;
// the target keeps its inode and with it everything else it carries.
bool ftp_copy_in_place(int target, int temp);

// Syncs the directory that holds path, so that a rename in it survives a crash.
void ftp_sync_directory_of(const char *path);

#endif
