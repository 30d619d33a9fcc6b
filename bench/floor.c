// floor: a BENCHMARK REFERENCE ONLY, never shipped, installed or packaged.
//
//   floor <address> <port>
//
// The watchdog's job written as plain C, with the same calls in the same
// order as the real program, so that the benchmark can show how close the
// shipped C++ executable comes to what the job costs at the least. Like the
// real program it sends SIGTERM to process 1: run it only as the benchmark
// does, under a fake process 1 in a fresh PID namespace.
//
// SPDX-License-Identifier: MIT

#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <netinet/in.h>

int main(int argc, char *argv[]) {
    if (argc < 3) {
        const char *name = (argc > 0 && argv[0][0] != '\0') ? argv[0] : "conn-watchdog";
        fputs("Usage: ", stderr);
        fputs(name, stderr);
        fputs(" <address> <port>\n", stderr);
        return 1;
    }

    // strtol reads what the real program reads: blanks, a sign, digits, and
    // ignores the rest; an overflow lands out of range.
    char *end = NULL;
    errno = 0;
    long port = strtol(argv[2], &end, 10);
    if (end == argv[2] || errno != 0 || port < 1 || port > 65535) {
        fputs("Invalid port: Expected a number from 1 to 65535\n", stderr);
        return 1;
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = NULL;
    int rc = getaddrinfo(argv[1], NULL, &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) {
            perror("Invalid address");
        } else {
            fputs("Invalid address: ", stderr);
            fputs(gai_strerror(rc), stderr);
            fputs("\n", stderr);
        }
        return 1;
    }

    int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (fd < 0) {
        perror("Failed to create socket");
        freeaddrinfo(list);
        return 1;
    }

    ((struct sockaddr_in *)list->ai_addr)->sin_port = htons((uint16_t)port);
    if (connect(fd, list->ai_addr, list->ai_addrlen) < 0) {
        perror("Failed to connect to server");
        close(fd);
        freeaddrinfo(list);
        return 1;
    }

    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }

    close(fd);
    freeaddrinfo(list);
    if (kill(1, SIGTERM) < 0) {
        perror("Failed to signal process 1");
        return 1;
    }
    return 0;
}
