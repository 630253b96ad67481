// Preloaded (LD_PRELOAD) into an installer by the update kill test: the process SIGKILLs itself
// right after the N-th call that changes the install folder, so the test can cut an install
// after each of its steps instead of at moments chosen by time. A call counts when a path it
// names, or for fsync the file it flushes, is the folder or lies beneath it; it counts whether
// it succeeded or not, so the same install counts the same calls every time.
//   UPDATER_TEST_KILL_DIR     the install folder, absolute
//   UPDATER_TEST_KILL_AFTER   N (1 for the first counted call); unset or 0: never killed
//   UPDATER_TEST_NO_LINKS     set: link() into the folder fails with EPERM, as on a file system
//                             without hard links
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int g_counted;

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// The path `path` names relative to `dirfd`, written into `out`.
static char const* resolve(int dirfd, char const* path, char* out, size_t size) {
    if (!path) return NULL;
    if (path[0] == '/' || dirfd == AT_FDCWD) return path;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0) return path;
    out[n] = '\0';
    strncat(out, "/", size - strlen(out) - 1);
    strncat(out, path, size - strlen(out) - 1);
    return out;
}

static int inside(char const* path) {
    char const* dir = getenv("UPDATER_TEST_KILL_DIR");
    if (!dir || !*dir || !path) return 0;
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

static int fd_inside(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    return inside(target);
}

// After a counted call: killed when it is the N-th.
static void counted(void) {
    char const* after = getenv("UPDATER_TEST_KILL_AFTER");
    int n = __atomic_add_fetch(&g_counted, 1, __ATOMIC_SEQ_CST);
    if (after && atoi(after) == n) raise(SIGKILL);
}

static int touches(int dirfd_a, char const* a, int dirfd_b, char const* b) {
    char buf_a[PATH_MAX], buf_b[PATH_MAX];
    return inside(resolve(dirfd_a, a, buf_a, sizeof buf_a)) || inside(resolve(dirfd_b, b, buf_b, sizeof buf_b));
}

#define COUNTED(condition, call)  \
    do {                          \
        int hit = (condition);    \
        int rc = (call);          \
        int saved = errno;        \
        if (hit) counted();       \
        errno = saved;            \
        return rc;                \
    } while (0)

static mode_t mode_arg(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(char const* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    COUNTED((flags & O_CREAT) && touches(AT_FDCWD, path, AT_FDCWD, NULL), REAL(open)(path, flags, mode));
}

int open64(char const* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    COUNTED((flags & O_CREAT) && touches(AT_FDCWD, path, AT_FDCWD, NULL), REAL(open64)(path, flags, mode));
}

int openat(int dirfd, char const* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    COUNTED((flags & O_CREAT) && touches(dirfd, path, AT_FDCWD, NULL), REAL(openat)(dirfd, path, flags, mode));
}

int openat64(int dirfd, char const* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    COUNTED((flags & O_CREAT) && touches(dirfd, path, AT_FDCWD, NULL), REAL(openat64)(dirfd, path, flags, mode));
}

int rename(char const* from, char const* to) {
    COUNTED(touches(AT_FDCWD, from, AT_FDCWD, to), REAL(rename)(from, to));
}

int renameat(int from_dir, char const* from, int to_dir, char const* to) {
    COUNTED(touches(from_dir, from, to_dir, to), REAL(renameat)(from_dir, from, to_dir, to));
}

int renameat2(int from_dir, char const* from, int to_dir, char const* to, unsigned flags) {
    COUNTED(touches(from_dir, from, to_dir, to), REAL(renameat2)(from_dir, from, to_dir, to, flags));
}

static int refuse_link(int dirfd, char const* to) {
    char buf[PATH_MAX];
    return getenv("UPDATER_TEST_NO_LINKS") && inside(resolve(dirfd, to, buf, sizeof buf));
}

int link(char const* from, char const* to) {
    if (refuse_link(AT_FDCWD, to)) COUNTED(1, (errno = EPERM, -1));
    COUNTED(touches(AT_FDCWD, from, AT_FDCWD, to), REAL(link)(from, to));
}

int linkat(int from_dir, char const* from, int to_dir, char const* to, int flags) {
    if (refuse_link(to_dir, to)) COUNTED(1, (errno = EPERM, -1));
    COUNTED(touches(from_dir, from, to_dir, to), REAL(linkat)(from_dir, from, to_dir, to, flags));
}

int unlink(char const* path) { COUNTED(touches(AT_FDCWD, path, AT_FDCWD, NULL), REAL(unlink)(path)); }

int unlinkat(int dirfd, char const* path, int flags) {
    COUNTED(touches(dirfd, path, AT_FDCWD, NULL), REAL(unlinkat)(dirfd, path, flags));
}

int remove(char const* path) { COUNTED(touches(AT_FDCWD, path, AT_FDCWD, NULL), REAL(remove)(path)); }

int rmdir(char const* path) { COUNTED(touches(AT_FDCWD, path, AT_FDCWD, NULL), REAL(rmdir)(path)); }

int mkdir(char const* path, mode_t mode) { COUNTED(touches(AT_FDCWD, path, AT_FDCWD, NULL), REAL(mkdir)(path, mode)); }

int fsync(int fd) { COUNTED(fd_inside(fd), REAL(fsync)(fd)); }

int fdatasync(int fd) { COUNTED(fd_inside(fd), REAL(fdatasync)(fd)); }

#undef COUNTED
#undef REAL
#undef _GNU_SOURCE
