#pragma once
// The system's socket declarations, which differ only in where they live: Winsock's headers on
// Windows, the BSD headers elsewhere. Code that uses only what both offer includes this.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
