// SPDX-License-Identifier: Apache-2.0
// Marks the symbols that the shared object exports; everything else is built
// with hidden visibility and the linker's version script lists the same names.
#ifndef FTPD_EXPORT_H
#define FTPD_EXPORT_H

#define FTPD_EXPORT __attribute__((visibility("default")))

#endif
