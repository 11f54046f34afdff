// Log sinks: lines from attached descriptors (and from the script) stamped, written
// to a directory's `current` and rotated by rename; line readers for scripts that
// filter a pipe themselves. Both are wait sources.
#include "supervise.h"
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runwright {
namespace supervise {

namespace {

// Log sinks. Every buffer is fixed when the sink (or the stream) is made.
constexpr int LOG_STREAMS = 4;  // descriptors one sink reads
static_assert(LOG_STREAMS <= SOURCE_FDS, "a source polls at most SOURCE_FDS descriptors");
constexpr size_t LOG_NAME_SIZE = 64;
enum log_stamp { LOG_STAMP_TAI64N, LOG_STAMP_ISO, LOG_STAMP_NONE };

struct log_stream {
    int fd;        // its own duplicate; -1: the slot is free
    int given_fd;  // as attached, for the end's event
    char name[LOG_NAME_SIZE];
    size_t name_len;
    char *buf;  // heap, cap bytes: the longest line and room for a read beyond it
    size_t cap, len;
};

struct log_sink {
    object_head head;
    int dirfd, fd, lockfd;  // fd: `current`, -1 while it cannot be opened
    char *dir;              // heap, the path as given
    log_stamp stamp;
    bool sync_batch;
    int32_t keep;
    int64_t size_max, age_ms;
    size_t line_max;
    mode_t dir_mode, file_mode;
    int64_t size;      // bytes of `current`, all of them whole lines
    int64_t first_ms;  // monotonic, when `current` got its first line
    char stamp_text[32];
    size_t stamp_len;
    char *out;  // heap, out_cap bytes: formatted lines for one write
    size_t out_cap, out_len;
    uint64_t out_lines;
    log_stream streams[LOG_STREAMS];
    int64_t last_sec;  // the clock of the last rotation, for names in order
    long last_nsec;
    // A failing write is told once; the lines meanwhile are counted, and the first
    // write that works again is told too.
    bool failing, pending_failed, pending_recovered;
    char failure[256 + 4096];
    uint64_t outage_dropped, recovered_dropped;
    uint64_t written, dropped, cuts, rotations;
};

struct line_reader {
    object_head head;
    int fd;  // its own duplicate
    int given_fd;
    char *buf;  // heap, cap bytes
    size_t cap, start, len, max;
    bool eof, failed;
    int error;
};

const char CUT_MARK[] = " [cut]";
constexpr size_t CUT_MARK_LEN = sizeof CUT_MARK - 1;
constexpr size_t READ_ROOM = 32768;  // bytes a stream's buffer has beyond its longest line
constexpr size_t OUT_ROOM = 65536;   // bytes of formatted lines gathered for one write
constexpr size_t PREFIX_ROOM = 32 + LOG_NAME_SIZE + 2;
constexpr int LOG_EVENT_ROOM = LOG_STREAMS + 2;
constexpr int64_t TAI_BASE = (int64_t(1) << 62) + 10;

enum log_event_kind { LOG_FAILED, LOG_RECOVERED, LOG_ENDED };

int dup_cloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Whether a read would return at once: data, end of file or an error waits.
bool ready_to_read(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

ssize_t read_retry(int fd, char *buf, size_t len) {
    ssize_t n;
    do n = ::read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

const char hex_digits[] = "0123456789abcdef";

void put_hex(char *out, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = hex_digits[v & 15];
        v >>= 4;
    }
}

void put_dec(char *out, int64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// "@" and the 24 hex digits of the label: seconds then nanoseconds.
void put_tai64n(char *out, const sys::timespec64 &t) {
    out[0] = '@';
    put_hex(out + 1, static_cast<uint64_t>(TAI_BASE + t.tv_sec), 16);
    put_hex(out + 17, static_cast<uint64_t>(t.tv_nsec), 8);
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", from days since 1970 by the proleptic calendar
// (no C library time call: its time_t may be 32 bits wide).
size_t put_iso(char *out, const sys::timespec64 &t) {
    int64_t days = t.tv_sec / 86400, secs = t.tv_sec % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2);
    if (y < 0 || y > 9999) y = 0;
    put_dec(out, y, 4);
    out[4] = '-';
    put_dec(out + 5, m, 2);
    out[7] = '-';
    put_dec(out + 8, d, 2);
    out[10] = 'T';
    put_dec(out + 11, secs / 3600, 2);
    out[13] = ':';
    put_dec(out + 14, secs / 60 % 60, 2);
    out[16] = ':';
    put_dec(out + 17, secs % 60, 2);
    out[19] = '.';
    put_dec(out + 20, t.tv_nsec / 1000, 6);
    out[26] = 'Z';
    return 27;
}

void wall_clock(sys::timespec64 *t) {
    if (sys::clock_gettime(CLOCK_REALTIME, t) != 0) {
        t->tv_sec = sys::time();
        t->tv_nsec = 0;
    }
}

// The stamp of the lines formatted from now on.
void take_stamp(log_sink *s) {
    if (s->stamp == LOG_STAMP_NONE) {
        s->stamp_len = 0;
        return;
    }
    sys::timespec64 t;
    wall_clock(&t);
    size_t n = s->stamp == LOG_STAMP_TAI64N ? (put_tai64n(s->stamp_text, t), 25) : put_iso(s->stamp_text, t);
    s->stamp_text[n] = ' ';
    s->stamp_len = n + 1;
}

bool rotated_name(const char *name) {
    if (name[0] != '@' || strlen(name) != 27 || strcmp(name + 25, ".s") != 0) return false;
    for (int i = 1; i < 25; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

// Removes the oldest rotated files beyond the count kept. The names sort by time.
void prune(log_sink *s) {
    char buf[4096];
    for (int pass = 0; pass < 4096; ++pass) {
        int dfd = ::openat(s->dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return;
        int count = 0;
        char oldest[32] = "";
        ssize_t n;
        while ((n = sys::dir_entries(dfd, buf, sizeof buf)) > 0) {
            for (ssize_t off = 0; off < n;) {
                const sys::dir_record *r = reinterpret_cast<const sys::dir_record *>(buf + off);
                off += r->d_reclen;
                if (!rotated_name(r->d_name)) continue;
                ++count;
                if (!oldest[0] || strcmp(r->d_name, oldest) < 0) memcpy(oldest, r->d_name, 28);
            }
        }
        ::close(dfd);
        if (count <= s->keep || !oldest[0] || ::unlinkat(s->dirfd, oldest, 0) != 0) return;
    }
}

int open_current(log_sink *s) {
    s->fd = ::openat(s->dirfd, "current",
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, s->file_mode);
    if (s->fd < 0) return -1;
    sys::file_status st;
    s->size = sys::fstat(s->fd, &st) == 0 ? st.st_size : 0;
    s->first_ms = s->size > 0 ? monotonic_ms() : 0;
    return 0;
}

void note_failure(log_sink *s, const char *what, int e) {
    if (s->failing) return;
    s->failing = true;
    s->outage_dropped = 0;
    s->pending_failed = true;
    snprintf(s->failure, sizeof s->failure, "Error, failed to %s '%s/current': %s", what, s->dir,
             strerror(e));
}

// Makes the full `current` a rotated file named by the clock, opens a new one and
// prunes. Each step is made durable before the next is relied on.
int rotate(log_sink *s) {
    if (s->fd >= 0 && ::fsync(s->fd) != 0 && errno != EINVAL) {
        note_failure(s, "sync", errno);
        return -1;
    }
    sys::timespec64 t;
    wall_clock(&t);
    // Two rotations within one tick of the clock still get names in order.
    if (t.tv_sec < s->last_sec || (t.tv_sec == s->last_sec && t.tv_nsec <= s->last_nsec)) {
        t.tv_sec = s->last_sec;
        t.tv_nsec = s->last_nsec;
        if (++t.tv_nsec == 1000000000) {
            t.tv_nsec = 0;
            ++t.tv_sec;
        }
    }
    char name[32];
    put_tai64n(name, t);
    memcpy(name + 25, ".s", 3);
    if (::renameat(s->dirfd, "current", s->dirfd, name) != 0) {
        note_failure(s, "rotate", errno);
        return -1;
    }
    s->last_sec = t.tv_sec;
    s->last_nsec = t.tv_nsec;
    ++s->rotations;
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    int r = open_current(s);
    int e = errno;
    prune(s);
    ::fsync(s->dirfd);
    if (r != 0) note_failure(s, "open", e);
    return r;
}

// Writes the gathered lines; on a failure they are dropped (the file is cut back to
// its last whole line) and counted.
void flush(log_sink *s) {
    if (s->out_len == 0) return;
    int e = 0;
    if (s->fd < 0 && open_current(s) != 0) e = errno;
    size_t done = 0;
    while (!e && done < s->out_len) {
        ssize_t w = ::write(s->fd, s->out + done, s->out_len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            e = w < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (!e && s->sync_batch && ::fdatasync(s->fd) != 0 && errno != EINVAL) e = errno;
    if (e) {
        if (s->fd >= 0 && done > 0) {
            int r = ::ftruncate(s->fd, s->size);
            (void)r;
        }
        note_failure(s, s->fd < 0 ? "open" : "write", e);
        s->dropped += s->out_lines;
        s->outage_dropped += s->out_lines;
    } else {
        if (s->size == 0) s->first_ms = monotonic_ms();
        s->size += static_cast<int64_t>(s->out_len);
        s->written += s->out_lines;
        if (s->failing) {
            s->failing = false;
            s->pending_recovered = true;
            s->recovered_dropped = s->outage_dropped;
        }
    }
    s->out_len = 0;
    s->out_lines = 0;
}

// One line into the gathered output, rotating first when it would take `current`
// past its size.
void add_line(log_sink *s, const char *name, size_t name_len, const char *text, size_t len,
              bool cut) {
    size_t full = s->stamp_len + (name_len ? name_len + 2 : 0) + len + (cut ? CUT_MARK_LEN : 0) + 1;
    int64_t pending = s->size + static_cast<int64_t>(s->out_len);
    if (pending > 0 && pending + static_cast<int64_t>(full) > s->size_max) {
        flush(s);
        if (s->size > 0) rotate(s);
    }
    if (s->out_len + full > s->out_cap) flush(s);
    char *o = s->out + s->out_len;
    memcpy(o, s->stamp_text, s->stamp_len);
    o += s->stamp_len;
    if (name_len) {
        memcpy(o, name, name_len);
        o += name_len;
        *o++ = ':';
        *o++ = ' ';
    }
    memcpy(o, text, len);
    o += len;
    if (cut) {
        memcpy(o, CUT_MARK, CUT_MARK_LEN);
        o += CUT_MARK_LEN;
        ++s->cuts;
    }
    *o++ = '\n';
    s->out_len += full;
    ++s->out_lines;
}

// Hands out the whole lines of a stream's buffer, and pieces of lines longer than
// the longest kept; with at_end the rest as a last line.
void take_lines(log_sink *s, log_stream *st, bool at_end) {
    size_t start = 0;
    for (;;) {
        const char *p = static_cast<const char *>(memchr(st->buf + start, '\n', st->len - start));
        if (!p) break;
        size_t n = static_cast<size_t>(p - (st->buf + start));
        size_t at = start;
        while (n > s->line_max) {
            add_line(s, st->name, st->name_len, st->buf + at, s->line_max, true);
            at += s->line_max;
            n -= s->line_max;
        }
        add_line(s, st->name, st->name_len, st->buf + at, n, false);
        start = static_cast<size_t>(p - st->buf) + 1;
    }
    while (st->len - start > s->line_max) {
        add_line(s, st->name, st->name_len, st->buf + start, s->line_max, true);
        start += s->line_max;
    }
    if (at_end && st->len > start) {
        add_line(s, st->name, st->name_len, st->buf + start, st->len - start, false);
        start = st->len;
    }
    memmove(st->buf, st->buf + start, st->len - start);
    st->len -= start;
}

void end_stream(log_sink *s, log_stream *st) {
    take_lines(s, st, true);
    ::close(st->fd);
    st->fd = -1;
    ::free(st->buf);
    st->buf = nullptr;
    st->len = 0;
}

// What a stream's pipe holds now, read without waiting, so that a sink closed after its
// service ended still writes that service's last lines. Bounded: a writer still going
// does not keep the close.
void drain(log_sink *s, log_stream *st) {
    for (int round = 0; round < 64 && ready_to_read(st->fd); ++round) {
        ssize_t n = read_retry(st->fd, st->buf + st->len, st->cap - st->len);
        if (n <= 0) return;
        st->len += static_cast<size_t>(n);
        take_lines(s, st, false);
    }
}

void sink_release(log_sink *s) {
    bool stamped = false;
    for (log_stream &st : s->streams) {
        if (st.fd < 0) continue;
        if (!stamped) take_stamp(s);
        stamped = true;
        drain(s, &st);
        end_stream(s, &st);
    }
    flush(s);
    if (s->fd >= 0) {
        ::fsync(s->fd);
        ::close(s->fd);
    }
    s->fd = -1;
    if (s->dirfd >= 0) ::close(s->dirfd);
    if (s->lockfd >= 0) ::close(s->lockfd);
    s->dirfd = s->lockfd = -1;
    ::free(s->out);
    ::free(s->dir);
    s->out = nullptr;
    s->dir = nullptr;
    s->head.closed = true;
}

// Counts are integers like every other result: beyond 32 bits they stay at the top.
int32_t count_value(uint64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

void push_log_event(lua_State *L, const event &e) {
    lua_createtable(L, 0, 5);
    lua_pushliteral(L, "log");
    lua_setfield(L, -2, "kind");
    set_text(L, "dir", e.text, e.text_len);
    switch (e.a) {
    case LOG_FAILED:
        set_text(L, "error", e.name, e.name_len);
        set_int(L, "dropped", count_value(static_cast<uint64_t>(e.d)));
        break;
    case LOG_RECOVERED:
        set_bool(L, "recovered", true);
        set_int(L, "dropped", count_value(static_cast<uint64_t>(e.d)));
        break;
    default:
        set_bool(L, "ended", true);
        set_int(L, "fd", e.b);
        if (e.name_len) set_text(L, "name", e.name, e.name_len);
        break;
    }
}

event *log_event(log_sink *s, event *ev, int *got, int kind) {
    event &e = ev[(*got)++];
    memset(&e, 0, sizeof e);
    e.push = push_log_event;
    e.a = kind;
    e.text = s->dir;
    e.text_len = strlen(s->dir);
    return &e;
}

void pending_events(log_sink *s, event *ev, int *got) {
    // In the order they came: a failure again after a recovery not yet told is told
    // last, so the last event says what holds now.
    for (int pass = 0; pass < 2; ++pass) {
        if (s->pending_failed && (pass == 1) == s->failing) {
            event *e = log_event(s, ev, got, LOG_FAILED);
            e->name = s->failure;
            e->name_len = strlen(s->failure);
            e->d = static_cast<int64_t>(s->outage_dropped);
            s->pending_failed = false;
        }
        if (s->pending_recovered && pass == 0) {
            log_event(s, ev, got, LOG_RECOVERED)->d = static_cast<int64_t>(s->recovered_dropped);
            s->pending_recovered = false;
        }
    }
}

int64_t sink_prepare(object_head *h, struct pollfd *pfd, int64_t now) {
    log_sink *s = reinterpret_cast<log_sink *>(h);
    for (int k = 0; k < LOG_STREAMS; ++k) {
        pfd[k].fd = s->streams[k].fd;
        pfd[k].events = POLLIN;
    }
    if (s->pending_failed || s->pending_recovered) return now;
    if (s->age_ms > 0 && s->size > 0) return s->first_ms + s->age_ms;
    return NO_DEADLINE;
}

int sink_collect(object_head *h, const struct pollfd *pfd, int64_t now, event *ev, int,
                 char *, size_t) {
    log_sink *s = reinterpret_cast<log_sink *>(h);
    int got = 0;
    bool stamped = false;
    for (int k = 0; k < LOG_STREAMS; ++k) {
        log_stream *st = &s->streams[k];
        if (st->fd < 0 || !pfd[k].revents) continue;
        if (!stamped) {
            take_stamp(s);
            stamped = true;
        }
        ssize_t n = read_retry(st->fd, st->buf + st->len, st->cap - st->len);
        if (n > 0) {
            st->len += static_cast<size_t>(n);
            take_lines(s, st, false);
            continue;
        }
        if (n < 0 && errno == EAGAIN) continue;
        // End of file (or a read error, which ends it as well): the rest is a line.
        end_stream(s, st);
        event *e = log_event(s, ev, &got, LOG_ENDED);
        e->b = st->given_fd;
        e->name = st->name;
        e->name_len = st->name_len;
    }
    flush(s);
    // A rotation that fails is tried again an age later, not at every turn of the wait.
    if (s->age_ms > 0 && s->size > 0 && now >= s->first_ms + s->age_ms && rotate(s) != 0)
        s->first_ms = now;
    // The failure and recovery come first, as they happened before the ends.
    if (s->pending_failed || s->pending_recovered) {
        event tail[LOG_STREAMS];
        int ended = got;
        memcpy(tail, ev, sizeof(event) * static_cast<size_t>(ended));
        got = 0;
        pending_events(s, ev, &got);
        memcpy(ev + got, tail, sizeof(event) * static_cast<size_t>(ended));
        got += ended;
    }
    return got;
}

// Line readers.

void reader_release(line_reader *r) {
    if (r->fd >= 0) ::close(r->fd);
    r->fd = -1;
    ::free(r->buf);
    r->buf = nullptr;
    r->head.closed = true;
}

// Whether read would hand out something now: a whole line, a piece of a long one,
// or the end.
bool reader_ready(const line_reader *r) {
    return r->eof || r->failed || r->len > r->max ||
           (r->len && memchr(r->buf + r->start, '\n', r->len));
}

// One read into the buffer; false when it failed (errno set).
bool reader_fill(line_reader *r) {
    if (r->start) {
        memmove(r->buf, r->buf + r->start, r->len);
        r->start = 0;
    }
    ssize_t n = read_retry(r->fd, r->buf + r->len, r->cap - r->len);
    if (n > 0) r->len += static_cast<size_t>(n);
    else if (n == 0) r->eof = true;
    else if (errno != EAGAIN) {
        r->failed = true;
        r->error = errno;
        return false;
    }
    return true;
}

void push_lines_event(lua_State *L, const event &e) {
    lua_createtable(L, 0, 3);
    lua_pushliteral(L, "lines");
    lua_setfield(L, -2, "kind");
    set_int(L, "fd", e.a);
    set_bool(L, "eof", e.hangup);
}

int64_t reader_prepare(object_head *h, struct pollfd *pfd, int64_t now) {
    line_reader *r = reinterpret_cast<line_reader *>(h);
    if (reader_ready(r)) return now;
    pfd[0].fd = r->fd;
    pfd[0].events = POLLIN;
    return NO_DEADLINE;
}

int reader_collect(object_head *h, const struct pollfd *pfd, int64_t, event *ev, int, char *,
                   size_t) {
    line_reader *r = reinterpret_cast<line_reader *>(h);
    if (!reader_ready(r) && pfd[0].revents) reader_fill(r);
    if (!reader_ready(r)) return 0;
    memset(ev, 0, sizeof *ev);
    ev->push = push_lines_event;
    ev->a = r->given_fd;
    ev->hangup = r->eof && !r->failed;
    return 1;
}

// Options of log: 0, or the results of a failure.

int option_failure(lua_State *L, const char *key, const char *expected) {
    return fail(L, "Error, bad field '%s' to 'log' (%s expected)", key, expected);
}

int int_option(lua_State *L, const char *key, int32_t lo, int32_t hi, int32_t *out,
               const char *expected) {
    lua_getfield(L, 2, key);
    if (!lua_isnil(L, -1)) {
        if (!arg_is_integer(L, -1) || arg_to_int(L, -1) < lo || arg_to_int(L, -1) > hi)
            return option_failure(L, key, expected);
        *out = arg_to_int(L, -1);
    }
    lua_pop(L, 1);
    return 0;
}

const char *const option_keys[] = {"stamp", "size", "keep", "age", "line", "sync", "mode"};

int read_options(lua_State *L, log_sink *s) {
    s->stamp = LOG_STAMP_TAI64N;
    int32_t size = 1048576, keep = 10, age = 0, line = 2048, mode = 0750;
    int t = lua_type(L, 2);
    if (t == LUA_TNIL || t == LUA_TNONE) goto done;
    if (t != LUA_TTABLE) return bad_argument(L, 2, "log", "table");
    lua_pushnil(L);
    while (lua_next(L, 2)) {
        lua_pop(L, 1);
        bool known = false;
        if (lua_type(L, -1) == LUA_TSTRING)
            for (const char *k : option_keys) known = known || strcmp(lua_tostring(L, -1), k) == 0;
        if (!known) {
            const char *shown = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1)
                                                               : luaL_typename(L, -1);
            return fail(L, "Error, unknown field '%s' to 'log'", shown);
        }
    }
    {
        lua_getfield(L, 2, "stamp");
        const char *st = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
        if (!lua_isnil(L, -1)) {
            if (st && strcmp(st, "tai64n") == 0) s->stamp = LOG_STAMP_TAI64N;
            else if (st && strcmp(st, "iso") == 0) s->stamp = LOG_STAMP_ISO;
            else if (st && strcmp(st, "none") == 0) s->stamp = LOG_STAMP_NONE;
            else return option_failure(L, "stamp", "\"tai64n\", \"iso\" or \"none\"");
        }
        lua_pop(L, 1);
        lua_getfield(L, 2, "sync");
        int bt = lua_type(L, -1);
        if (bt != LUA_TNIL && bt != LUA_TBOOLEAN) return option_failure(L, "sync", "boolean");
        s->sync_batch = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    if (int r = int_option(L, "size", 256, INT32_MAX, &size, "integer from 256")) return r;
    if (int r = int_option(L, "keep", 0, 100000, &keep, "integer from 0 to 100000")) return r;
    if (int r = int_option(L, "age", 0, 86400 * 366, &age, "seconds from 0 to 31622400")) return r;
    if (int r = int_option(L, "line", 16, 65536, &line, "integer from 16 to 65536")) return r;
    if (int r = int_option(L, "mode", 0, 07777, &mode, "mode from 0 to 4095")) return r;
done:
    s->size_max = size;
    s->keep = keep;
    s->age_ms = static_cast<int64_t>(age) * 1000;
    s->line_max = static_cast<size_t>(line);
    s->dir_mode = static_cast<mode_t>(mode);
    s->file_mode = static_cast<mode_t>(mode & 0666);
    return 0;
}

bool plain_text(lua_State *L, int idx, size_t *len) {
    if (lua_type(L, idx) != LUA_TSTRING) return false;
    const char *s = lua_tolstring(L, idx, len);
    return strlen(s) == *len;
}

// The directory (made with the mode when missing), its lock and `current`; 0, or
// -1 with errno and the step that failed in *what.
int open_directory(log_sink *s, const char *path, const char **what) {
    *what = "create";
    bool made = ::mkdir(path, s->dir_mode) == 0;
    if (!made && errno != EEXIST) return -1;
    *what = "open";
    s->dirfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (s->dirfd < 0) return -1;
    // The umask has no say: the mode asked for is the mode made.
    if (made && ::fchmod(s->dirfd, s->dir_mode) != 0) return -1;
    *what = "lock";
    s->lockfd = ::openat(s->dirfd, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                         s->file_mode);
    if (s->lockfd < 0) return -1;
    int r;
    do r = ::flock(s->lockfd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) return -1;
    *what = "open";
    return open_current(s);
}

}  // namespace

int log_shown_fd(const object_head *h) { return reinterpret_cast<const log_sink *>(h)->fd; }
int lines_shown_fd(const object_head *h) { return reinterpret_cast<const line_reader *>(h)->fd; }

const source_ops log_source = {LOG_EVENT_ROOM, false, sink_prepare, sink_collect, nullptr, nullptr, nullptr};
const source_ops lines_source = {1, false, reader_prepare, reader_collect, nullptr, nullptr, nullptr};

int log(lua_State *L) {
    if (!lua_checkstack(L, 4)) return 0;
    lua_settop(L, 2);  // the new object goes above the arguments
    size_t len = 0;
    if (!plain_text(L, 1, &len) || len == 0 || len > 4000) return bad_argument(L, 1, "log", "path");
    const char *path = lua_tostring(L, 1);
    log_sink *s = static_cast<log_sink *>(new_object(L, LOG, sizeof(log_sink)));
    if (!s) return fail(L, "Error, out of memory");
    s->fd = s->dirfd = s->lockfd = -1;
    for (log_stream &st : s->streams) st.fd = -1;
    if (int r = read_options(L, s)) return r;
    s->dir = ::strdup(path);
    s->out_cap = OUT_ROOM + s->line_max + PREFIX_ROOM + CUT_MARK_LEN + 1;
    s->out = static_cast<char *>(::malloc(s->out_cap));
    if (!s->dir || !s->out) {
        sink_release(s);
        return fail(L, "Error, out of memory");
    }
    const char *what = nullptr;
    if (open_directory(s, path, &what) != 0) {
        int e = errno;
        sink_release(s);
        if (strcmp(what, "lock") == 0 && e == EWOULDBLOCK)
            return fail(L, "Error, log directory '%s' is locked by another sink", path);
        return fail(L, "Error, failed to %s log directory '%s': %s", what, path, strerror(e));
    }
    s->head.closed = false;
    return 1;
}

int log_attach(lua_State *L) {
    int nret;
    log_sink *s = static_cast<log_sink *>(method_self(L, LOG, "attach", &nret));
    if (!s) return nret;
    int given = -1, name_pos = 3;
    if (child_proc *c = static_cast<child_proc *>(to_object(L, 2, CHILD))) {
        // A child's pipe by its stream's name, as child:fd gives it.
        if (c->head.closed) return closed_failure(L, CHILD);
        size_t len = 0;
        const char *w = lua_type(L, 3) == LUA_TSTRING ? lua_tolstring(L, 3, &len) : "";
        int k = strcmp(w, "stdout") == 0 ? 1 : strcmp(w, "stderr") == 0 ? 2 : 0;
        if (!k || strlen(w) != len) return bad_argument(L, 3, "attach", "\"stdout\" or \"stderr\"");
        if (c->pipes[k] < 0) return fail(L, "Error, no pipe for %s", w);
        given = c->pipes[k];
        name_pos = 4;
    } else if (!arg_is_integer(L, 2) || arg_to_int(L, 2) < 0) {
        return bad_argument(L, 2, "attach", "descriptor or child");
    } else {
        given = arg_to_int(L, 2);
    }
    size_t name_len = 0;
    if (!lua_isnoneornil(L, name_pos) &&
        (!plain_text(L, name_pos, &name_len) || name_len >= LOG_NAME_SIZE))
        return bad_argument(L, name_pos, "attach", "name of at most 63 bytes");
    log_stream *st = nullptr;
    for (log_stream &x : s->streams)
        if (x.fd < 0 && !st) st = &x;
    if (!st) return fail(L, "Error, the log sink has %d streams already", LOG_STREAMS);
    fd_owner fd(dup_cloexec(given));
    if (fd.fd < 0) {
        int e = errno;
        if (e == EBADF) return fail(L, "Error, descriptor %d is not open", given);
        return fail(L, "Error, failed to attach descriptor %d: %s", given, strerror(e));
    }
    size_t cap = s->line_max + READ_ROOM;
    char *buf = static_cast<char *>(::malloc(cap));
    if (!buf) {
        fd.reset();
        return fail(L, "Error, out of memory");
    }
    st->buf = buf;
    st->cap = cap;
    st->len = 0;
    st->given_fd = given;
    st->name_len = name_len;
    if (name_len) memcpy(st->name, lua_tostring(L, name_pos), name_len);
    st->name[name_len] = '\0';
    st->fd = fd.release();
    lua_pushboolean(L, 1);
    return 1;
}

int log_write(lua_State *L) {
    int nret;
    log_sink *s = static_cast<log_sink *>(method_self(L, LOG, "write", &nret));
    if (!s) return nret;
    size_t len = 0, name_len = 0;
    if (lua_type(L, 2) != LUA_TSTRING && lua_type(L, 2) != LUA_TNUMBER)
        return bad_argument(L, 2, "write", "string");
    const char *text = lua_tolstring(L, 2, &len);
    if (!lua_isnoneornil(L, 3) && (!plain_text(L, 3, &name_len) || name_len >= LOG_NAME_SIZE))
        return bad_argument(L, 3, "write", "name of at most 63 bytes");
    const char *name = name_len ? lua_tostring(L, 3) : "";
    take_stamp(s);
    uint64_t dropped = s->dropped;
    // Each line of the text is a line of the log; a final line feed ends the last.
    size_t at = 0;
    do {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
        size_t end = nl ? static_cast<size_t>(nl - text) : len;
        size_t n = end - at;
        while (n > s->line_max) {
            add_line(s, name, name_len, text + at, s->line_max, true);
            at += s->line_max;
            n -= s->line_max;
        }
        add_line(s, name, name_len, text + at, n, false);
        at = end + 1;
    } while (at < len);
    flush(s);
    if (s->dropped != dropped) return fail(L, "%s", s->failure);
    lua_pushboolean(L, 1);
    return 1;
}

int log_stats(lua_State *L) {
    int nret;
    log_sink *s = static_cast<log_sink *>(method_self(L, LOG, "stats", &nret));
    if (!s) return nret;
    int streams = 0;
    for (const log_stream &st : s->streams) streams += st.fd >= 0;
    lua_createtable(L, 0, 6);
    const struct {
        const char *key;
        uint64_t v;
    } rows[] = {{"written", s->written},   {"dropped", s->dropped},
                {"cut", s->cuts},          {"rotated", s->rotations},
                {"size", static_cast<uint64_t>(s->size)},
                {"streams", static_cast<uint64_t>(streams)}};
    for (const auto &row : rows) set_int(L, row.key, count_value(row.v));
    return 1;
}

int log_fd(lua_State *L) {
    int nret;
    log_sink *s = static_cast<log_sink *>(method_self(L, LOG, "fd", &nret));
    if (!s) return nret;
    push_int(L, s->fd);
    return 1;
}

int log_close(lua_State *L) {
    int nret;
    log_sink *s = static_cast<log_sink *>(method_self(L, LOG, "close", &nret));
    if (!s) return nret;
    sink_release(s);
    lua_pushboolean(L, 1);
    return 1;
}

int log_gc(lua_State *L) {
    log_sink *s = static_cast<log_sink *>(to_object(L, 1, LOG));
    if (s && !s->head.closed) sink_release(s);
    return 0;
}

int lines(lua_State *L) {
    if (!lua_checkstack(L, 4)) return 0;
    lua_settop(L, 2);
    if (!arg_is_integer(L, 1) || arg_to_int(L, 1) < 0) return bad_argument(L, 1, "lines", "descriptor");
    int32_t max = 4096;
    if (!lua_isnoneornil(L, 2)) {
        if (!arg_is_integer(L, 2) || arg_to_int(L, 2) < 1 || arg_to_int(L, 2) > 1048576)
            return bad_argument(L, 2, "lines", "integer from 1 to 1048576");
        max = arg_to_int(L, 2);
    }
    int given = arg_to_int(L, 1);
    line_reader *r = static_cast<line_reader *>(new_object(L, LINES, sizeof(line_reader)));
    if (!r) return fail(L, "Error, out of memory");
    r->fd = -1;
    r->max = static_cast<size_t>(max);
    r->cap = r->max + 4096;
    r->buf = static_cast<char *>(::malloc(r->cap));
    if (!r->buf) return fail(L, "Error, out of memory");
    r->fd = dup_cloexec(given);
    if (r->fd < 0) {
        int e = errno;
        reader_release(r);
        if (e == EBADF) return fail(L, "Error, descriptor %d is not open", given);
        return fail(L, "Error, failed to read descriptor %d: %s", given, strerror(e));
    }
    r->given_fd = given;
    r->head.closed = false;
    return 1;
}

int lines_read(lua_State *L) {
    int nret;
    line_reader *r = static_cast<line_reader *>(method_self(L, LINES, "read", &nret));
    if (!r) return nret;
    // Bounded: a writer faster than this loop still leaves the call.
    for (int round = 0; round < 64; ++round) {
        const char *b = r->buf + r->start;
        const char *nl = r->len ? static_cast<const char *>(memchr(b, '\n', r->len)) : nullptr;
        size_t n = nl ? static_cast<size_t>(nl - b) : r->len;
        // Pushed before it leaves the buffer: a push that raises loses no line.
        if (n > r->max || (!nl && r->len > r->max)) {
            lua_pushlstring(L, b, r->max);
            r->start += r->max;
            r->len -= r->max;
            lua_pushboolean(L, 1);
            return 2;
        }
        if (nl || ((r->eof || r->failed) && r->len)) {
            lua_pushlstring(L, b, n);
            size_t used = nl ? n + 1 : n;
            r->start += used;
            r->len -= used;
            return 1;
        }
        if (r->failed) {
            r->failed = false;
            return fail(L, "Error, failed to read descriptor %d: %s", r->given_fd,
                        strerror(r->error));
        }
        if (r->eof) {
            lua_pushnil(L);
            return 1;
        }
        if (!ready_to_read(r->fd)) break;
        reader_fill(r);
    }
    lua_pushboolean(L, 0);
    return 1;
}

int lines_fd(lua_State *L) {
    int nret;
    line_reader *r = static_cast<line_reader *>(method_self(L, LINES, "fd", &nret));
    if (!r) return nret;
    push_int(L, r->fd);
    return 1;
}

int lines_close(lua_State *L) {
    int nret;
    line_reader *r = static_cast<line_reader *>(method_self(L, LINES, "close", &nret));
    if (!r) return nret;
    reader_release(r);
    lua_pushboolean(L, 1);
    return 1;
}

int lines_gc(lua_State *L) {
    line_reader *r = static_cast<line_reader *>(to_object(L, 1, LINES));
    if (r && !r->head.closed) reader_release(r);
    return 0;
}

}  // namespace supervise
}  // namespace runwright
