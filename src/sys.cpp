// Portable system calls: see sys.h.
#include "sys.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(SYS_clock_gettime64) && defined(__GLIBC__)
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#endif

namespace runwright {
namespace sys {

namespace {

// Where time_t is 32-bit (glibc on 32-bit ARM), the kernel's 64-bit time calls
// (Linux 5.1) are made directly: the C library's own 64-bit entries need glibc 2.34.
#if defined(SYS_clock_gettime64) && defined(SYS_clock_nanosleep_time64)
#define RW_TIME64_CALLS 1
constexpr bool narrow_time = sizeof(time_t) < sizeof(int64_t);

// Set once the kernel has refused the 64-bit clock calls: from then on the
// 32-bit ones answer, as on a 32-bit system.
std::atomic<bool> time64_missing{false};

// Older kernels answer ENOSYS; container filters that predate the calls may answer
// EPERM, which neither call gives otherwise.
bool time64_refused(int e) { return e == ENOSYS || e == EPERM; }

struct kernel_timespec64 {
    int64_t tv_sec;
    int64_t tv_nsec;
};

#ifdef __GLIBC__
#define RW_CLOCK_ENTRIES 1
// The raw call costs a trip into the kernel per reading; both 64-bit entries below read
// the clock in user space where the kernel's vDSO can. Found once, when the module is
// loaded, by their symbol versions: binding either at link time would raise the
// module's glibc floor (the C library's needs 2.34).
//   libc_clock64  __clock_gettime64: 0, or -1 with errno set. An interposer of it (a
//                 definition without glibc's version, ahead of glibc) is always
//                 used; glibc's own only without the vDSO's entry, which it would
//                 call itself (it then falls back to the older calls itself).
//   vdso_clock64  the vDSO's __vdso_clock_gettime64 (Linux 5.5): 0 or -errno.
// Both null: the system call, as on a C library older than 2.34 on an older kernel.
// glibc's record has a 32-bit tv_nsec and padding: the low half of the second word
// is tv_nsec on either byte order.
using clock64_entry = int (*)(clockid_t, kernel_timespec64 *);
clock64_entry libc_clock64 = nullptr;

// A loaded object's dynamic section, as far as a symbol lookup needs it.
struct elf_object {
    uintptr_t bias = 0;
    const ElfW(Sym) *symtab = nullptr;
    const char *strtab = nullptr;
    const uint32_t *hash = nullptr;
    const uint32_t *gnu_hash = nullptr;
    const ElfW(Half) *versym = nullptr;
    const ElfW(Verdef) *verdef = nullptr;
};

// The loader relocates the dynamic section of most objects in place; the vDSO's is
// read-only and keeps addresses relative to its load bias.
uintptr_t dynamic_address(uintptr_t bias, ElfW(Addr) a) { return a < bias ? bias + a : a; }

bool read_dynamic(uintptr_t bias, const ElfW(Dyn) *dyn, elf_object *o) {
    o->bias = bias;
    for (; dyn->d_tag != DT_NULL; ++dyn) {
        uintptr_t a = dynamic_address(bias, dyn->d_un.d_ptr);
        switch (dyn->d_tag) {
        case DT_SYMTAB: o->symtab = reinterpret_cast<const ElfW(Sym) *>(a); break;
        case DT_STRTAB: o->strtab = reinterpret_cast<const char *>(a); break;
        case DT_HASH: o->hash = reinterpret_cast<const uint32_t *>(a); break;
        case DT_GNU_HASH: o->gnu_hash = reinterpret_cast<const uint32_t *>(a); break;
        case DT_VERSYM: o->versym = reinterpret_cast<const ElfW(Half) *>(a); break;
        case DT_VERDEF: o->verdef = reinterpret_cast<const ElfW(Verdef) *>(a); break;
        default: break;
        }
    }
    return o->symtab && o->strtab && (o->hash || o->gnu_hash);
}

// As the loader matches a versioned reference: the version named, or a symbol
// without a version (an object with no version table, or its base version).
bool version_matches(const elf_object &o, size_t i, const char *version, bool *unversioned) {
    *unversioned = !o.versym || (o.versym[i] & 0x7fff) <= 1;
    if (!o.versym) return true;
    unsigned ndx = o.versym[i] & 0x7fff;
    if (ndx <= 1) return (o.versym[i] & 0x8000) == 0;
    if (!o.verdef) return false;
    for (const ElfW(Verdef) *d = o.verdef;;) {
        if (d->vd_ndx == ndx) {
            auto aux = reinterpret_cast<const ElfW(Verdaux) *>(
                reinterpret_cast<const char *>(d) + d->vd_aux);
            return strcmp(o.strtab + aux->vda_name, version) == 0;
        }
        if (d->vd_next == 0) return false;
        d = reinterpret_cast<const ElfW(Verdef) *>(reinterpret_cast<const char *>(d) + d->vd_next);
    }
}

bool symbol_matches(const elf_object &o, size_t i, const char *name, const char *version,
                    bool *unversioned) {
    const ElfW(Sym) &s = o.symtab[i];
    int bind = ELF32_ST_BIND(s.st_info);
    return s.st_shndx != SHN_UNDEF && ELF32_ST_TYPE(s.st_info) == STT_FUNC &&
           (bind == STB_GLOBAL || bind == STB_WEAK) && strcmp(o.strtab + s.st_name, name) == 0 &&
           version_matches(o, i, version, unversioned);
}

// The address, or null; *unversioned tells a definition without the version asked.
void *find_symbol(const elf_object &o, const char *name, const char *version, bool *unversioned) {
    const auto *u = reinterpret_cast<const unsigned char *>(name);
    if (o.gnu_hash) {
        uint32_t h = 5381;
        for (const unsigned char *c = u; *c; ++c) h = h * 33 + *c;
        const uint32_t nbuckets = o.gnu_hash[0], first = o.gnu_hash[1], bloom = o.gnu_hash[2];
        if (nbuckets == 0) return nullptr;
        const uint32_t *buckets =
            reinterpret_cast<const uint32_t *>(reinterpret_cast<const ElfW(Addr) *>(o.gnu_hash + 4) + bloom);
        const uint32_t *chain = buckets + nbuckets;
        uint32_t i = buckets[h % nbuckets];
        if (i < first) return nullptr;
        for (;; ++i) {
            uint32_t h2 = chain[i - first];
            if ((h | 1) == (h2 | 1) && symbol_matches(o, i, name, version, unversioned))
                return reinterpret_cast<void *>(o.bias + o.symtab[i].st_value);
            if (h2 & 1) return nullptr;
        }
    }
    uint32_t h = 0;
    for (const unsigned char *c = u; *c; ++c) {
        h = (h << 4) + *c;
        uint32_t g = h & 0xf0000000U;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    const uint32_t nbucket = o.hash[0];
    if (nbucket == 0) return nullptr;
    const uint32_t *chain = o.hash + 2 + nbucket;
    for (uint32_t i = o.hash[2 + h % nbucket]; i != 0; i = chain[i]) {
        if (symbol_matches(o, i, name, version, unversioned))
            return reinterpret_cast<void *>(o.bias + o.symtab[i].st_value);
    }
    return nullptr;
}

// The first object in load order that defines the C library's 64-bit entry: the
// program, then what is preloaded, then the libraries, as the loader searches.
// data: a bool, set for a definition without glibc's version (an interposer).
int find_libc_clock64(struct dl_phdr_info *info, size_t, void *data) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        elf_object o;
        auto dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        if (!read_dynamic(info->dlpi_addr, dyn, &o)) return 0;
        void *p = find_symbol(o, "__clock_gettime64", "GLIBC_2.34", static_cast<bool *>(data));
        if (!p) return 0;
        libc_clock64 = reinterpret_cast<clock64_entry>(p);
        return 1;
    }
    return 0;
}

void *find_vdso_symbol(const char *name, const char *version) {
    uintptr_t ehdr_at = static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR));
    if (ehdr_at == 0) return nullptr;
    auto ehdr = reinterpret_cast<const ElfW(Ehdr) *>(ehdr_at);
    auto ph = reinterpret_cast<const ElfW(Phdr) *>(ehdr_at + ehdr->e_phoff);
    uintptr_t bias = 0;
    bool loaded = false;
    const ElfW(Phdr) *dynamic = nullptr;
    for (int i = 0; i < ehdr->e_phnum; ++i) {
        if (ph[i].p_type == PT_LOAD && !loaded) {
            bias = ehdr_at + ph[i].p_offset - ph[i].p_vaddr;
            loaded = true;
        } else if (ph[i].p_type == PT_DYNAMIC) {
            dynamic = &ph[i];
        }
    }
    if (!loaded || !dynamic) return nullptr;
    elf_object o;
    if (!read_dynamic(bias, reinterpret_cast<const ElfW(Dyn) *>(bias + dynamic->p_vaddr), &o))
        return nullptr;
    bool unversioned = false;
    void *p = find_symbol(o, name, version, &unversioned);
    return unversioned ? nullptr : p;
}

__attribute__((constructor)) void find_clock_entries() {
    if (!narrow_time) return;
    bool interposed = false;
    dl_iterate_phdr(find_libc_clock64, &interposed);
    if (libc_clock64 && interposed) return;
    vdso_clock64 = reinterpret_cast<int (*)(clockid_t, int64_t *)>(
        find_vdso_symbol("__vdso_clock_gettime64", "LINUX_2.6"));
    if (vdso_clock64) libc_clock64 = nullptr;
}
#endif  // __GLIBC__
#endif

// The fields the module reads, from a C library's own record (where its times are
// the kernel's).
[[maybe_unused]] void from_libc_stat(const struct stat &k, file_status *st) {
    st->st_mode = k.st_mode;
    st->st_nlink = static_cast<uint32_t>(k.st_nlink);
    st->st_uid = k.st_uid;
    st->st_gid = k.st_gid;
    st->st_size = k.st_size;
    st->st_ino = k.st_ino;
    st->st_dev = k.st_dev;
    st->atime_sec = k.st_atime;
    st->mtime_sec = k.st_mtime;
    st->ctime_sec = k.st_ctime;
}

// statx (Linux 4.11) gives 64-bit times on every target and needs no C-library
// entry: glibc's stat family binds to glibc 2.33.
#if defined(__GLIBC__) && defined(SYS_statx)
#define RW_STATX 1
std::atomic<bool> statx_missing{false};

constexpr unsigned statx_basic_stats = 0x7ffU;

struct statx_time {
    int64_t tv_sec;
    uint32_t tv_nsec;
    int32_t reserved;
};

struct kernel_statx {
    uint32_t stx_mask;
    uint32_t stx_blksize;
    uint64_t stx_attributes;
    uint32_t stx_nlink;
    uint32_t stx_uid;
    uint32_t stx_gid;
    uint16_t stx_mode;
    uint16_t spare0;
    uint64_t stx_ino;
    uint64_t stx_size;
    uint64_t stx_blocks;
    uint64_t stx_attributes_mask;
    statx_time stx_atime, stx_btime, stx_ctime, stx_mtime;
    uint32_t stx_rdev_major, stx_rdev_minor;
    uint32_t stx_dev_major, stx_dev_minor;
    uint64_t spare2[14];
};
static_assert(sizeof(kernel_statx) == 256, "the kernel's statx record");

// The C library's encoding of a device number.
uint64_t device_number(uint32_t major, uint32_t minor) {
    return (static_cast<uint64_t>(major & 0xfffff000U) << 32) |
           (static_cast<uint64_t>(major & 0x00000fffU) << 8) |
           (static_cast<uint64_t>(minor & 0xffffff00U) << 12) |
           static_cast<uint64_t>(minor & 0x000000ffU);
}

#if defined(__arm__)
// The kernel's stat64 record on 32-bit ARM (EABI), with 32-bit times.
struct kernel_stat64 {
    unsigned long long st_dev;
    unsigned char pad0[4];
    unsigned long st_ino32;
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned long st_uid;
    unsigned long st_gid;
    unsigned long long st_rdev;
    unsigned char pad3[4];
    long long st_size;
    unsigned long st_blksize;
    unsigned long long st_blocks;
    unsigned long st_atime_sec, st_atime_nsec;
    unsigned long st_mtime_sec, st_mtime_nsec;
    unsigned long st_ctime_sec, st_ctime_nsec;
    unsigned long long st_ino;
};
static_assert(sizeof(kernel_stat64) == 104, "the kernel's stat64 record");

// Kernels without statx: their 32-bit times, read as a 32-bit system reads them.
int legacy_status_at(int dirfd, const char *path, int flags, file_status *st) {
    kernel_stat64 k;
    memset(&k, 0, sizeof k);
    if (::syscall(SYS_fstatat64, dirfd, path, &k, flags) != 0) return -1;
    st->st_mode = k.st_mode;
    st->st_nlink = k.st_nlink;
    st->st_uid = static_cast<uint32_t>(k.st_uid);
    st->st_gid = static_cast<uint32_t>(k.st_gid);
    st->st_size = k.st_size;
    st->st_ino = k.st_ino;
    st->st_dev = k.st_dev;
    st->atime_sec = static_cast<int32_t>(k.st_atime_sec);
    st->mtime_sec = static_cast<int32_t>(k.st_mtime_sec);
    st->ctime_sec = static_cast<int32_t>(k.st_ctime_sec);
    return 0;
}
#else
int legacy_status_at(int dirfd, const char *path, int flags, file_status *st) {
    struct stat k;
    memset(&k, 0, sizeof k);
#if defined(__LP64__) && defined(SYS_newfstatat)
    // 64-bit targets: the C library's record is the kernel's.
    if (::syscall(SYS_newfstatat, dirfd, path, &k, flags) != 0) return -1;
#else
    if (::fstatat(dirfd, path, &k, flags) != 0) return -1;
#endif
    from_libc_stat(k, st);
    return 0;
}
#endif
#endif  // RW_STATX

int status_at(int dirfd, const char *path, int flags, file_status *st) {
    memset(st, 0, sizeof *st);
#ifdef RW_STATX
    if (!statx_missing.load(std::memory_order_relaxed)) {
        kernel_statx x;
        memset(&x, 0, sizeof x);
        if (::syscall(SYS_statx, dirfd, path, flags, statx_basic_stats, &x) == 0) {
            st->st_mode = x.stx_mode;
            st->st_nlink = x.stx_nlink;
            st->st_uid = x.stx_uid;
            st->st_gid = x.stx_gid;
            st->st_size = static_cast<int64_t>(x.stx_size);
            st->st_ino = x.stx_ino;
            st->st_dev = device_number(x.stx_dev_major, x.stx_dev_minor);
            st->atime_sec = x.stx_atime.tv_sec;
            st->mtime_sec = x.stx_mtime.tv_sec;
            st->ctime_sec = x.stx_ctime.tv_sec;
            return 0;
        }
        if (errno != ENOSYS) return -1;
        statx_missing.store(true, std::memory_order_relaxed);
    }
    return legacy_status_at(dirfd, path, flags, st);
#else
    // Other C libraries (musl) have 64-bit times and their own fallbacks.
    struct stat k;
    if (::fstatat(dirfd, path, &k, flags) != 0) return -1;
    from_libc_stat(k, st);
    return 0;
#endif
}

#ifdef __GLIBC__
// glibc's texts (strerrordesc_np needs glibc 2.32), by number on the targets'
// (generic) error numbering.
const char *const error_texts[] = {
    "Success",  // 0
    "Operation not permitted",  // EPERM
    "No such file or directory",  // ENOENT
    "No such process",  // ESRCH
    "Interrupted system call",  // EINTR
    "Input/output error",  // EIO
    "No such device or address",  // ENXIO
    "Argument list too long",  // E2BIG
    "Exec format error",  // ENOEXEC
    "Bad file descriptor",  // EBADF
    "No child processes",  // ECHILD
    "Resource temporarily unavailable",  // EAGAIN
    "Cannot allocate memory",  // ENOMEM
    "Permission denied",  // EACCES
    "Bad address",  // EFAULT
    "Block device required",  // ENOTBLK
    "Device or resource busy",  // EBUSY
    "File exists",  // EEXIST
    "Invalid cross-device link",  // EXDEV
    "No such device",  // ENODEV
    "Not a directory",  // ENOTDIR
    "Is a directory",  // EISDIR
    "Invalid argument",  // EINVAL
    "Too many open files in system",  // ENFILE
    "Too many open files",  // EMFILE
    "Inappropriate ioctl for device",  // ENOTTY
    "Text file busy",  // ETXTBSY
    "File too large",  // EFBIG
    "No space left on device",  // ENOSPC
    "Illegal seek",  // ESPIPE
    "Read-only file system",  // EROFS
    "Too many links",  // EMLINK
    "Broken pipe",  // EPIPE
    "Numerical argument out of domain",  // EDOM
    "Numerical result out of range",  // ERANGE
    "Resource deadlock avoided",  // EDEADLK
    "File name too long",  // ENAMETOOLONG
    "No locks available",  // ENOLCK
    "Function not implemented",  // ENOSYS
    "Directory not empty",  // ENOTEMPTY
    "Too many levels of symbolic links",  // ELOOP
    nullptr,
    "No message of desired type",  // ENOMSG
    "Identifier removed",  // EIDRM
    "Channel number out of range",  // ECHRNG
    "Level 2 not synchronized",  // EL2NSYNC
    "Level 3 halted",  // EL3HLT
    "Level 3 reset",  // EL3RST
    "Link number out of range",  // ELNRNG
    "Protocol driver not attached",  // EUNATCH
    "No CSI structure available",  // ENOCSI
    "Level 2 halted",  // EL2HLT
    "Invalid exchange",  // EBADE
    "Invalid request descriptor",  // EBADR
    "Exchange full",  // EXFULL
    "No anode",  // ENOANO
    "Invalid request code",  // EBADRQC
    "Invalid slot",  // EBADSLT
    nullptr,
    "Bad font file format",  // EBFONT
    "Device not a stream",  // ENOSTR
    "No data available",  // ENODATA
    "Timer expired",  // ETIME
    "Out of streams resources",  // ENOSR
    "Machine is not on the network",  // ENONET
    "Package not installed",  // ENOPKG
    "Object is remote",  // EREMOTE
    "Link has been severed",  // ENOLINK
    "Advertise error",  // EADV
    "Srmount error",  // ESRMNT
    "Communication error on send",  // ECOMM
    "Protocol error",  // EPROTO
    "Multihop attempted",  // EMULTIHOP
    "RFS specific error",  // EDOTDOT
    "Bad message",  // EBADMSG
    "Value too large for defined data type",  // EOVERFLOW
    "Name not unique on network",  // ENOTUNIQ
    "File descriptor in bad state",  // EBADFD
    "Remote address changed",  // EREMCHG
    "Can not access a needed shared library",  // ELIBACC
    "Accessing a corrupted shared library",  // ELIBBAD
    ".lib section in a.out corrupted",  // ELIBSCN
    "Attempting to link in too many shared libraries",  // ELIBMAX
    "Cannot exec a shared library directly",  // ELIBEXEC
    "Invalid or incomplete multibyte or wide character",  // EILSEQ
    "Interrupted system call should be restarted",  // ERESTART
    "Streams pipe error",  // ESTRPIPE
    "Too many users",  // EUSERS
    "Socket operation on non-socket",  // ENOTSOCK
    "Destination address required",  // EDESTADDRREQ
    "Message too long",  // EMSGSIZE
    "Protocol wrong type for socket",  // EPROTOTYPE
    "Protocol not available",  // ENOPROTOOPT
    "Protocol not supported",  // EPROTONOSUPPORT
    "Socket type not supported",  // ESOCKTNOSUPPORT
    "Operation not supported",  // EOPNOTSUPP
    "Protocol family not supported",  // EPFNOSUPPORT
    "Address family not supported by protocol",  // EAFNOSUPPORT
    "Address already in use",  // EADDRINUSE
    "Cannot assign requested address",  // EADDRNOTAVAIL
    "Network is down",  // ENETDOWN
    "Network is unreachable",  // ENETUNREACH
    "Network dropped connection on reset",  // ENETRESET
    "Software caused connection abort",  // ECONNABORTED
    "Connection reset by peer",  // ECONNRESET
    "No buffer space available",  // ENOBUFS
    "Transport endpoint is already connected",  // EISCONN
    "Transport endpoint is not connected",  // ENOTCONN
    "Cannot send after transport endpoint shutdown",  // ESHUTDOWN
    "Too many references: cannot splice",  // ETOOMANYREFS
    "Connection timed out",  // ETIMEDOUT
    "Connection refused",  // ECONNREFUSED
    "Host is down",  // EHOSTDOWN
    "No route to host",  // EHOSTUNREACH
    "Operation already in progress",  // EALREADY
    "Operation now in progress",  // EINPROGRESS
    "Stale file handle",  // ESTALE
    "Structure needs cleaning",  // EUCLEAN
    "Not a XENIX named type file",  // ENOTNAM
    "No XENIX semaphores available",  // ENAVAIL
    "Is a named type file",  // EISNAM
    "Remote I/O error",  // EREMOTEIO
    "Disk quota exceeded",  // EDQUOT
    "No medium found",  // ENOMEDIUM
    "Wrong medium type",  // EMEDIUMTYPE
    "Operation canceled",  // ECANCELED
    "Required key not available",  // ENOKEY
    "Key has expired",  // EKEYEXPIRED
    "Key has been revoked",  // EKEYREVOKED
    "Key was rejected by service",  // EKEYREJECTED
    "Owner died",  // EOWNERDEAD
    "State not recoverable",  // ENOTRECOVERABLE
    "Operation not possible due to RF-kill",  // ERFKILL
    "Memory page has hardware error",  // EHWPOISON
};
static_assert(EDEADLK == 35 && ELOOP == 40 && EOVERFLOW == 75 && EHWPOISON == 133,
              "the generic Linux error numbers");
#endif

}  // namespace

int (*vdso_clock64)(clockid_t, int64_t *) = nullptr;

int clock_gettime_entry(clockid_t clock, timespec64 *ts) {
#ifdef RW_CLOCK_ENTRIES
    if (libc_clock64) {
        kernel_timespec64 k = {0, 0};
        if (libc_clock64(clock, &k) != 0) return -1;
        ts->tv_sec = k.tv_sec;
        ts->tv_nsec = static_cast<long>(static_cast<int32_t>(k.tv_nsec));
        return 0;
    }
#endif
#ifdef RW_TIME64_CALLS
    if (narrow_time && !time64_missing.load(std::memory_order_relaxed)) {
        kernel_timespec64 k = {0, 0};
        if (::syscall(SYS_clock_gettime64, clock, &k) == 0) {
            ts->tv_sec = k.tv_sec;
            ts->tv_nsec = static_cast<long>(k.tv_nsec);
            return 0;
        }
        if (!time64_refused(errno)) return -1;
        time64_missing.store(true, std::memory_order_relaxed);
    }
#endif
    struct timespec t;
    if (::clock_gettime(clock, &t) != 0) return -1;
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
    return 0;
}

int nanosleep(const timespec64 *req) {
#ifdef RW_TIME64_CALLS
    if (narrow_time && !time64_missing.load(std::memory_order_relaxed)) {
        kernel_timespec64 k = {req->tv_sec, req->tv_nsec};
        // nanosleep is the relative sleep on the wall clock
        if (::syscall(SYS_clock_nanosleep_time64, CLOCK_REALTIME, 0, &k, nullptr) == 0) return 0;
        if (!time64_refused(errno)) return -1;
        time64_missing.store(true, std::memory_order_relaxed);
    }
#endif
    // A 32-bit call sleeps at most 2^31 - 1 seconds (68 years): longer asks get that.
    constexpr int64_t most = std::numeric_limits<time_t>::max();
    struct timespec t;
    t.tv_sec = static_cast<time_t>(req->tv_sec > most ? most : req->tv_sec < 0 ? -1 : req->tv_sec);
    t.tv_nsec = req->tv_nsec;
    return ::nanosleep(&t, nullptr);
}

int64_t time() { return static_cast<int64_t>(::time(nullptr)); }

int stat(const char *path, file_status *st) { return status_at(AT_FDCWD, path, 0, st); }

int lstat(const char *path, file_status *st) {
    return status_at(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, st);
}

int fstat(int fd, file_status *st) { return status_at(fd, "", AT_EMPTY_PATH, st); }

ssize_t dir_entries(int fd, void *buf, size_t len) {
    return static_cast<ssize_t>(::syscall(SYS_getdents64, fd, buf, len));
}

const char *error_text(int e) {
#ifdef __GLIBC__
    if (e < 0 || e >= static_cast<int>(sizeof error_texts / sizeof error_texts[0])) return nullptr;
    return error_texts[e];
#else
    // musl's texts come from a fixed table too
    return strerror(e);
#endif
}

}  // namespace sys
}  // namespace runwright
