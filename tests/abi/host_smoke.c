// SPDX-License-Identifier: Apache-2.0
/* Loads the plug-in the way a host does, from plain C: the contract header
 * compiles as C, the ten entry points resolve by their plain names, and an
 * operation answers with a block of the fixed layout. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ftp_destination.h"

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                 \
        }                                                             \
    } while (0)

int main(int argc, char **argv) {
    CHECK(argc == 2);
    void *so = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    CHECK(so != NULL);
    static const char *names[] = {"get_interface_version", "valid_init_param", "init_v2", "session_init_v2",
                                  "session_close_v2", "upload_v2", "download_v2", "delete_v2", "list_v2", "dtor_v2"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) CHECK(dlsym(so, names[i]) != NULL);
    CHECK(dlsym(so, "ftp_send_req_retry") == NULL);

    /* The POSIX idiom: ISO C has no cast from an object to a function pointer. */
    int (*version)(void);
    *(void **)&version = dlsym(so, "get_interface_version");
    CHECK(version() == 2);
    void *(*upload)(const char *, const char *, void *, void *);
    *(void **)&upload = dlsym(so, "upload_v2");
    CmdResponse *r = upload(NULL, "a", NULL, NULL);
    CHECK(r != NULL);
    CHECK(r->code == RC_INVALID_PARAMS);
    CHECK(strcmp(r->result_msg, "upload_v2 - Invalid parameters") == 0);
    CHECK(r->result_data == NULL);
    CHECK(sizeof(CmdResponse) == 1040 && offsetof(CmdResponse, result_data) == 1032);
    CHECK(RT_INPUT_FILE_ERROR == 1002 && RC_MP_CREATE_NO_BODY == 1005);
    free(r);
    dlclose(so);
    puts("ok");
    return 0;
}
