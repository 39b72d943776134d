// SPDX-License-Identifier: Apache-2.0
// Active mode's data connection is taken only from the server: the address
// the announced port travels to can be reached by anyone, so a connection
// from another address than the control connection's peer is closed (a
// Notice names it) and the server's own is waited for, as long as libcurl
// would wait for one.
#ifndef FTPD_FTP_DATA_PEER_H
#define FTPD_FTP_DATA_PEER_H

#include <curl/curl.h>

// How long the server's own data connection is waited for once another one
// was refused: libcurl's wait for an active-mode connection (60 s). Tests
// shorten it.
extern long g_ftp_data_accept_seconds;

// What an attempt keeps to wait on: a second descriptor of libcurl's
// listening socket, which libcurl closes once it has accepted a connection.
struct FtpDataListener {
    int fd = -1;
    bool gave_up = false;  // no connection from the server came in time
};

// The socket libcurl asks for (CURLOPT_OPENSOCKETFUNCTION, clientp an
// FtpDataListener): made as libcurl would; one made for listening (an
// address of port 0) is kept in the listener as well.
curl_socket_t ftp_data_open_socket(void *listener, curlsocktype purpose, curl_sockaddr *address);

// For the socket libcurl accepted (CURLSOCKTYPE_ACCEPT): true when it comes
// from the control connection's peer on curl, or has been replaced by one
// that does (same descriptor number); false when none came in time.
bool ftp_data_from_server(CURL *curl, FtpDataListener *listener, curl_socket_t accepted);

// Closes the kept descriptor, if any.
void ftp_data_listener_close(FtpDataListener *listener);

#endif
