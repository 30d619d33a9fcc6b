// conn-watchdog: ties the life of process 1 to one TCP connection.
//
//   conn-watchdog <address> <port>
//
// Connects to the service at address:port, reads and discards whatever it
// sends until the connection ends (close, reset or any read error), then
// sends SIGTERM to process 1 of its PID namespace. In a container that is
// the main process, so the container stops when the watched service goes.
//
// Exit status: 0 once the watch has ended and process 1 was signalled;
// 1 for wrong usage, an invalid port or address, a failed socket or
// connection, or a signal that could not be sent.
//
// SPDX-License-Identifier: MIT

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef CONN_WATCHDOG_NO_DEMANGLER
// The static release links LLVM's C++ runtime, whose default terminate
// handler demangles the type of an uncaught exception, with a demangler as
// big as the rest of the program together. Only a failed allocation for the
// port text could get there (std::stoi never sees a text it would throw
// on), and then the raw type name serves as well.
extern "C" char *__cxa_demangle(const char *, char *, std::size_t *, int *status) {
    if (status)
        *status = -2; // "not a valid mangled name": the handler prints it as it is
    return nullptr;
}
#endif

int main(int argc, char *argv[]) {
    // Linux 5.18 and later replace an empty argument vector with one empty
    // string; older kernels leave argc at 0.
    if (argc < 3) {
        const char *name = (argc > 0 && argv[0][0] != '\0') ? argv[0] : "conn-watchdog";
        // stderr is unbuffered: nothing waits in a buffer for a flush.
        std::fputs("Usage: ", stderr);
        std::fputs(name, stderr);
        std::fputs(" <address> <port>\n", stderr);
        return 1;
    }

    // The port is read as strtol would: leading blanks, one sign, decimal
    // digits, and anything after them ignored ("8080/tcp"). The text is
    // checked first so that std::stoi can never throw: a number needs a
    // digit, and more than five significant digits is out of range anyway.
    int port = 0;
    {
        const std::string text(argv[2]);
        std::size_t i = 0;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t first = i;
        while (i < text.size() && text[i] == '0')
            ++i;
        std::size_t significant = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        if (i > first && i - significant <= 5)
            port = std::stoi(text);
        // Keeping only the low 16 bits of anything else would watch a port
        // the user never named.
        if (port < 1 || port > 65535) {
            std::fputs("Invalid port: Expected a number from 1 to 65535\n", stderr);
            return 1;
        }
    }

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(argv[1], nullptr, &hints, &list);
    if (rc != 0) {
        // The resolver reports through its return value; errno means
        // something only for EAI_SYSTEM.
        if (rc == EAI_SYSTEM) {
            std::perror("Invalid address");
        } else {
            std::fputs("Invalid address: ", stderr);
            std::fputs(gai_strerror(rc), stderr);
            std::fputs("\n", stderr);
        }
        return 1;
    }

    int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (fd < 0) {
        std::perror("Failed to create socket");
        freeaddrinfo(list);
        return 1;
    }

    // Only the first address is tried: the watchdog watches one service,
    // not whichever of several answers.
    reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, list->ai_addr, list->ai_addrlen) < 0) {
        std::perror("Failed to connect to server");
        close(fd);
        freeaddrinfo(list);
        return 1;
    }

    // No keep-alive and no time-out: only a close, a reset or another read
    // error from the connection itself ends the watch.
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }

    close(fd);
    freeaddrinfo(list);
    if (kill(1, SIGTERM) < 0) {
        std::perror("Failed to signal process 1");
        return 1;
    }
    return 0;
}
