/* The least a supervisor can do to restart a service, in C: the limit the restart
 * benchmark (bench/restart.lua) holds the Lua supervisors against.
 *
 *   supervisor_c LIST
 *
 * LIST has one service a line, its words separated by tabs: NAME PROGRAM ARGS...
 * (PROGRAM a path, run as it is). Each service is started with vfork and execve in its
 * own session, with a parent-death signal as the other supervisors give theirs; one poll
 * waits on a signalfd for TERM and INT and on a pidfd per child. A child that ends is
 * reaped and started again at once. TERM or INT: SIGTERM to every session, 2 s, SIGKILL,
 * everything reaped, exit 0. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

#define MAX_SERVICES 256
#define MAX_WORDS 32
#define GRACE_MS 2000

extern char **environ;

struct service {
    char *argv[MAX_WORDS + 1];
    pid_t pid;
    int pidfd;
};

static struct service services[MAX_SERVICES];
static int count;
static sigset_t blocked;

static void die(const char *what) {
    fprintf(stderr, "supervisor_c: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void read_list(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) die(path);
    static char line[8192];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n') line[--len] = '\0';
        if (!len) continue;
        if (count == MAX_SERVICES) {
            fprintf(stderr, "supervisor_c: more than %d services\n", MAX_SERVICES);
            exit(1);
        }
        char *copy = strdup(line);
        if (!copy) die("strdup");
        struct service *s = &services[count];
        int n = 0;
        char *save = NULL;
        strtok_r(copy, "\t", &save); /* the name: only the harness needs it */
        for (char *w; n < MAX_WORDS && (w = strtok_r(NULL, "\t", &save));) s->argv[n++] = w;
        if (n == 0) {
            fprintf(stderr, "supervisor_c: %s: a service without a program\n", path);
            exit(1);
        }
        s->argv[n] = NULL;
        s->pid = 0;
        s->pidfd = -1;
        count++;
    }
    fclose(f);
}

/* The child shares our memory until its execve: it touches nothing but its own mask
 * and session, and ends with _exit when the program cannot run. */
static pid_t spawn(char *const *argv) {
    sigset_t none;
    sigemptyset(&none);
    pid_t pid = vfork();
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &none, NULL);
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execve(argv[0], argv, environ);
        _exit(127);
    }
    return pid;
}

static void start(struct service *s) {
    pid_t pid = spawn(s->argv);
    if (pid < 0) die("vfork");
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) die("pidfd_open");
    s->pid = pid;
    s->pidfd = fd;
}

static void reap(struct service *s) {
    siginfo_t info;
    if (waitid(P_PIDFD, (id_t)s->pidfd, &info, WEXITED) < 0) {
        if (errno != EINVAL) die("waitid");
        if (waitpid(s->pid, NULL, 0) < 0) die("waitpid"); /* kernels before P_PIDFD */
    }
    close(s->pidfd);
    s->pid = 0;
    s->pidfd = -1;
}

static long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int running(struct pollfd *fds, struct service **who) {
    int n = 0;
    for (int i = 0; i < count; i++) {
        if (services[i].pidfd < 0) continue;
        fds[n].fd = services[i].pidfd;
        fds[n].events = POLLIN;
        who[n++] = &services[i];
    }
    return n;
}

static void stop_all(void) {
    static struct pollfd fds[MAX_SERVICES];
    static struct service *who[MAX_SERVICES];
    for (int i = 0; i < count; i++)
        if (services[i].pid > 0) kill(-services[i].pid, SIGTERM);
    long deadline = now_ms() + GRACE_MS;
    int n;
    while ((n = running(fds, who)) > 0) {
        long left = deadline - now_ms();
        if (left <= 0) break;
        int ready = poll(fds, (nfds_t)n, (int)left);
        if (ready < 0 && errno != EINTR) die("poll");
        for (int i = 0; i < n && ready > 0; i++)
            if (fds[i].revents) reap(who[i]);
    }
    for (int i = 0; i < count; i++) {
        if (services[i].pid <= 0) continue;
        kill(-services[i].pid, SIGKILL);
        reap(&services[i]);
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: supervisor_c LIST\n");
        return 2;
    }
    read_list(argv[1]);
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    if (sigprocmask(SIG_BLOCK, &blocked, NULL) < 0) die("sigprocmask");
    int sfd = signalfd(-1, &blocked, SFD_CLOEXEC);
    if (sfd < 0) die("signalfd");
    for (int i = 0; i < count; i++) start(&services[i]);

    /* slot 0 the signals; slot i+1 service i, whose pidfd is replaced on each restart */
    static struct pollfd fds[MAX_SERVICES + 1];
    fds[0].fd = sfd;
    fds[0].events = POLLIN;
    for (int i = 0; i < count; i++) {
        fds[i + 1].fd = services[i].pidfd;
        fds[i + 1].events = POLLIN;
    }
    for (;;) {
        int ready = poll(fds, (nfds_t)count + 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (fds[0].revents) break;
        for (int i = 0; i < count && ready > 0; i++) {
            if (!fds[i + 1].revents) continue;
            ready--;
            reap(&services[i]);
            start(&services[i]);
            fds[i + 1].fd = services[i].pidfd;
        }
    }
    stop_all();
    return 0;
}
