// Portable system calls. Times are 64-bit on every target, whatever the width of
// the C library's time_t, and no call needs a C library newer than the oldest the
// module supports (glibc 2.28): 32-bit builds read the clocks through the C
// library's or the vDSO's 64-bit entry, found by name when the module is loaded,
// else make the kernel's 64-bit time calls themselves, and fall back to the 32-bit
// ones on kernels without them. Nothing else in the module calls a C-library entry
// whose arguments carry a time.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

namespace runwright {
namespace sys {

struct timespec64 {
    int64_t tv_sec;
    long tv_nsec;
};

// As clock_gettime: 0, or -1 with errno set. Clocks are read for every timed step,
// so the C library's entry (64-bit targets) or the vDSO's, where it is the one found
// at load, is called in place.
int clock_gettime_entry(clockid_t clock, timespec64 *ts);
// The vDSO's 64-bit entry on 32-bit ARM (0 or -errno), else null.
extern int (*vdso_clock64)(clockid_t, int64_t *);
inline int clock_gettime(clockid_t clock, timespec64 *ts) {
#if defined(__LP64__)
    struct timespec t;
    if (::clock_gettime(clock, &t) != 0) return -1;
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
    return 0;
#else
    if (vdso_clock64) {
        int64_t k[2] = {0, 0};
        int r = vdso_clock64(clock, k);
        if (r != 0) {
            errno = -r;
            return -1;
        }
        ts->tv_sec = k[0];
        ts->tv_nsec = static_cast<long>(static_cast<int32_t>(k[1]));
        return 0;
    }
    return clock_gettime_entry(clock, ts);
#endif
}
// As nanosleep without a remainder: a relative sleep, 0 or -1 with errno set.
int nanosleep(const timespec64 *req);
// As time(nullptr).
int64_t time();

// What statfile and the other path checks use of a file's status.
struct file_status {
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    int64_t st_size;
    uint64_t st_ino;
    uint64_t st_dev;
    int64_t atime_sec;
    int64_t mtime_sec;
    int64_t ctime_sec;
};

// As stat, lstat and fstat: 0, or -1 with errno set.
int stat(const char *path, file_status *st);
int lstat(const char *path, file_status *st);
int fstat(int fd, file_status *st);

// The kernel's directory record, as getdents64 fills it.
struct dir_record {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[256];
};
// As getdents64 (a macro name in some C libraries): bytes filled, 0 at the end, or -1
// with errno set.
ssize_t dir_entries(int fd, void *buf, size_t len);

// The English text of an error number, without locale data or allocation (so a
// child sharing the caller's memory may use it); null for an unknown number.
const char *error_text(int e);

}  // namespace sys
}  // namespace runwright
