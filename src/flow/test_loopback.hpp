// Test support for the flow path's unit tests and fuzz targets: the
// address of a port on this machine's loopback, in either family.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

// 127.0.0.1:port, or [::1]:port with v6; *len is set to its length.
inline sockaddr_storage loopback(bool v6, uint16_t port, socklen_t *len)
{
    sockaddr_storage ss = {};
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        *len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        *len = sizeof *a;
    }
    return ss;
}
