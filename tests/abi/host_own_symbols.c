// SPDX-License-Identifier: Apache-2.0
/* A host in plain C that defines functions with the names of the plug-in's
 * exported helpers (a logger and a string check of its own) and exports them
 * from its executable. The plug-in's own calls must still reach its own
 * definitions: its lines reach its log file, its path checks stay its own,
 * and none of the host's functions is called. */
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "ftp_destination.h"

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                 \
        }                                                             \
    } while (0)

static const char kLogDir[] = "/usr/local/kestrow/var/log/corvexa5/ftp";
static const char kLogFile[] = "/usr/local/kestrow/var/log/corvexa5/ftp/ftp.log";

static int host_calls;

void ks_log(const char *msg, int type, va_list l) {
    (void)msg;
    (void)type;
    (void)l;
    ++host_calls;
}

void ks_logger_error(const char *msg, ...) {
    (void)msg;
    ++host_calls;
}

/* Refuses everything: the plug-in would refuse every path with it. */
bool str_length_between(const char *s, size_t min, size_t max) {
    (void)s;
    (void)min;
    (void)max;
    ++host_calls;
    return false;
}

static void make_dirs(const char *path) {
    char partial[sizeof kLogDir];
    for (size_t i = 1; path[i - 1] != '\0'; ++i) {
        if (path[i] == '/' || path[i] == '\0') {
            memcpy(partial, path, i);
            partial[i] = '\0';
            if (mkdir(partial, 0755) != 0 && errno != EEXIST) return;
        }
    }
}

static long file_size(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : 0;
}

/* Whether a line appended to the log since offset holds text. */
static bool logged_since(long offset, const char *text) {
    FILE *f = fopen(kLogFile, "r");
    if (f == NULL) return false;
    bool found = false;
    char line[1024];
    if (fseek(f, offset, SEEK_SET) == 0) {
        while (!found && fgets(line, sizeof line, f) != NULL) found = strstr(line, text) != NULL;
    }
    fclose(f);
    return found;
}

int main(int argc, char **argv) {
    CHECK(argc == 2);
    make_dirs(kLogDir);
    long start = file_size(kLogFile);

    void *so = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    CHECK(so != NULL);
    void *(*init)(const char *);
    void *(*session_init)(void);
    void (*session_close)(void *);
    void *(*upload)(const char *, const char *, void *, void *);
    void (*dtor)(void *);
    /* The POSIX idiom: ISO C has no cast from an object to a function pointer. */
    *(void **)&init = dlsym(so, "init_v2");
    *(void **)&session_init = dlsym(so, "session_init_v2");
    *(void **)&session_close = dlsym(so, "session_close_v2");
    *(void **)&upload = dlsym(so, "upload_v2");
    *(void **)&dtor = dlsym(so, "dtor_v2");
    CHECK(init != NULL && session_init != NULL && session_close != NULL && upload != NULL && dtor != NULL);

    /* Refused with a line of the plug-in's own logger. */
    CHECK(init("UN00001uPW00001pSE00009127.0.0.1BD00001/PO0000221CT000015SS000010PF000011") == NULL);
    CHECK(logged_since(start, "Error: missing tag from the getAuth string: NA"));

    void *handle = init("UN00001uPW00001pSE00009127.0.0.1BD00001/PO0000221CT000015SS000010PF000011NA000010");
    CHECK(handle != NULL);
    void *session = session_init();
    CHECK(session != NULL);
    /* The paths pass the plug-in's own length check and the missing source is logged. */
    CmdResponse *r = upload("/nonexistent-host-own-symbols/source", "x", handle, session);
    CHECK(r != NULL);
    CHECK(r->code == RC_ERROR);
    CHECK(strcmp(r->result_msg, "ftp_upload_file - cannot create the request") == 0);
    free(r);
    CHECK(logged_since(start, "(/nonexistent-host-own-symbols/source): No such file or directory"));
    session_close(session);
    dtor(handle);

    CHECK(host_calls == 0);
    dlclose(so);
    puts("ok");
    return 0;
}
