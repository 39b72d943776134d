// SPDX-License-Identifier: Apache-2.0
/* Uses the installed plug-in: linked directly, or (CONTRACT_ONLY) through
 * the contract header alone and dlopen() of the path given. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ftp_destination.h"

#ifdef CONTRACT_ONLY
#include <dlfcn.h>
#endif

int main(int argc, char **argv) {
#ifdef CONTRACT_ONLY
    void *so = dlopen(argc > 1 ? argv[1] : "libftp_destination.so.1", RTLD_NOW);
    if (so == NULL) return 1;
    int (*version)(void);
    *(void **)&version = dlsym(so, "get_interface_version");
    if (version == NULL || version() != 2) return 1;
#else
    (void)argc;
    (void)argv;
    if (get_interface_version() != 2) return 1;
    CmdResponse *r = list_v2(NULL, NULL);
    if (r == NULL || r->code != RC_INVALID_PARAMS || strcmp(r->result_msg, "list_v2 - Invalid parameters") != 0) return 1;
    free(r);
#endif
    puts("ok");
    return 0;
}
