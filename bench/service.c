/* The service the supervisor benchmark keeps running: at start it writes
 *   NAME PID SECONDS NANOSECONDS
 * (its CLOCK_MONOTONIC at the top of main) to the report FIFO, then waits for a
 * signal. The harness takes the same clock right before it kills a service, so a
 * restart is measured from the old one's death to the new one's first instruction.
 *
 *   bench_service REPORT-FIFO NAME */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (argc < 3) return 2;
    /* No reader (the harness is gone): the service still runs, unreported. */
    int fd = open(argv[1], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        char line[128];
        int n = snprintf(line, sizeof line, "%s %d %lld %ld\n", argv[2], (int)getpid(), (long long)t.tv_sec, t.tv_nsec);
        if (n > 0 && (size_t)n < sizeof line && write(fd, line, (size_t)n) != n) return 3;
        close(fd);
    }
    for (;;) pause();
}
