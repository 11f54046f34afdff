/* sigblock SIG[,SIG...] PROGRAM [ARG...]: runs PROGRAM with the signals given (by
 * number) blocked. The guest of the launcher check has no other way to start an
 * interpreter with a signal mask: busybox can only ignore signals. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fputs("usage: sigblock SIG[,SIG...] PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    for (char *p = argv[1], *end; *p; p = end + (*end == ',')) {
        long sig = strtol(p, &end, 10);
        if (end == p || (*end != ',' && *end != '\0') || sigaddset(&set, (int)sig) != 0) {
            fprintf(stderr, "sigblock: bad signal list %s\n", argv[1]);
            return 2;
        }
    }
    if (sigprocmask(SIG_BLOCK, &set, NULL) != 0) {
        perror("sigblock: sigprocmask");
        return 2;
    }
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
