/*
 * sample-busy: the churn of the sample machine made by make-sample-dump.sh,
 * so that its dump is taken while an honest kernel is busy: processes and
 * threads come and go, forks are refused by a cgroup's pids.max, tasks move
 * between cgroups and a module is loaded and unloaded. Built statically on
 * the host (cc -static -pthread) and run inside the busybox guest.
 *
 *   sample-busy forks   COUNTS             fork children that live a few ms
 *   sample-busy threads COUNTS             start threads that live a few ms
 *   sample-busy refused COUNTS             fork and start threads beyond the
 *                                          pids.max of its cgroup
 *   sample-busy migrate COUNTS CG1 CG2 PID...
 *                                          move each PID's process from one
 *                                          cgroup to the other, over and over
 *   sample-busy module  COUNTS FILE NAME   load the module FILE, unload NAME
 *
 * Each mode runs until killed and writes how often it did its work to
 * COUNTS/<mode>.count (a line "key=value ..."), which the guest's report
 * reads to know that the churn runs. The short-lived children and threads
 * are named "busy-child" and "busy-thread". Every mode blocks SIGUSR1 and
 * SIGUSR2, ignores SIGPIPE and catches SIGHUP.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* counts_dir;
static const char* mode;

static void on_hangup(int signo)
{
    (void)signo;
}

static void pause_us(long us)
{
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* A small pseudo-random spread of lifetimes, the same on every run. */
static unsigned next_random(void)
{
    static unsigned state = 12345;
    state = state * 1103515245u + 12345u;
    return state >> 16;
}

/* COUNTS/<mode>.count := the formatted line (written whole, then renamed). */
static void write_counts(const char* format, ...)
{
    char tmp[256], path[256], line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= sizeof line)
        return;
    snprintf(tmp, sizeof tmp, "%s/.%s.count", counts_dir, mode);
    snprintf(path, sizeof path, "%s/%s.count", counts_dir, mode);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, (size_t)n);
    close(fd);
    if (w == n)
        rename(tmp, path);
}

static void child_life(void)
{
    prctl(PR_SET_NAME, "busy-child", 0, 0, 0);
    pause_us(2000 + (long)(next_random() % 20000));
    _exit(0);
}

static void* thread_life(void* arg)
{
    (void)arg;
    prctl(PR_SET_NAME, "busy-thread", 0, 0, 0);
    pause_us(1000 + (long)(next_random() % 10000));
    return NULL;
}

static int start_thread(void)
{
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    int rc = pthread_create(&t, &attr, thread_life, NULL);
    pthread_attr_destroy(&attr);
    return rc;
}

static void reap(void)
{
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
}

/* One child at a time: fork, wait for it, again. */
__attribute__((noreturn)) static void run_forks(void)
{
    for (unsigned long n = 1;; ++n) {
        pid_t pid = fork();
        if (pid == 0)
            child_life();
        if (pid > 0)
            waitpid(pid, NULL, 0);
        if (n % 16 == 0)
            write_counts("forks=%lu\n", n);
        pause_us(3000);
    }
}

/* A few threads at a time, each ending by itself. */
__attribute__((noreturn)) static void run_threads(void)
{
    unsigned long started = 0, failed = 0;
    for (unsigned long n = 1;; ++n) {
        if (start_thread() == 0)
            ++started;
        else
            ++failed;
        if (n % 16 == 0)
            write_counts("threads=%lu failed=%lu\n", started, failed);
        pause_us(4000);
    }
}

/* More children and threads than the cgroup's pids.max lets live: most of
 * the forks and thread starts are refused. */
__attribute__((noreturn)) static void run_refused(void)
{
    unsigned long forked = 0, refused = 0, threads = 0, threads_refused = 0;
    for (unsigned long n = 1;; ++n) {
        pid_t pid = fork();
        if (pid == 0)
            child_life();
        if (pid > 0)
            ++forked;
        else
            ++refused;
        if (start_thread() == 0)
            ++threads;
        else
            ++threads_refused;
        reap();
        if (n % 16 == 0)
            write_counts("forks=%lu refused=%lu threads=%lu threads_refused=%lu\n", forked, refused, threads,
                         threads_refused);
        pause_us(2000);
    }
}

static int move_to(const char* cgroup, const char* pid)
{
    char path[256];
    snprintf(path, sizeof path, "%s/cgroup.procs", cgroup);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t w = write(fd, pid, strlen(pid));
    close(fd);
    return w == (ssize_t)strlen(pid) ? 0 : -1;
}

static int run_migrate(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "sample-busy migrate: COUNTS CG1 CG2 PID...\n");
        return 2;
    }
    unsigned long moves = 0, failed = 0;
    for (unsigned long n = 1;; ++n) {
        const char* to = argv[n % 2];
        for (int i = 2; i < argc; ++i) {
            if (move_to(to, argv[i]) == 0)
                ++moves;
            else
                ++failed;
        }
        if (n % 8 == 0)
            write_counts("moves=%lu failed=%lu\n", moves, failed);
        pause_us(10000);
    }
}

static int run_module(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "sample-busy module: COUNTS FILE NAME\n");
        return 2;
    }
    unsigned long loaded = 0, unloaded = 0, failed = 0;
    for (unsigned long n = 1;; ++n) {
        int fd = open(argv[0], O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && syscall(SYS_finit_module, fd, "", 0) == 0)
            ++loaded;
        else
            ++failed;
        if (fd >= 0)
            close(fd);
        pause_us(5000);
        if (syscall(SYS_delete_module, argv[1], O_NONBLOCK) == 0)
            ++unloaded;
        if (n % 4 == 0)
            write_counts("loaded=%lu unloaded=%lu failed=%lu\n", loaded, unloaded, failed);
        pause_us(5000);
    }
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: sample-busy forks|threads|refused|migrate|module COUNTS [ARGS]\n");
        return 2;
    }
    mode = argv[1];
    counts_dir = argv[2];
    /* Signal masks of every kind for the reader to get right: SIGUSR1 and
     * SIGUSR2 blocked, SIGPIPE ignored, SIGHUP caught. */
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGUSR2);
    sigprocmask(SIG_BLOCK, &blocked, NULL);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, on_hangup);
    if (strcmp(mode, "forks") == 0)
        run_forks();
    if (strcmp(mode, "threads") == 0)
        run_threads();
    if (strcmp(mode, "refused") == 0)
        run_refused();
    if (strcmp(mode, "migrate") == 0)
        return run_migrate(argc - 3, argv + 3);
    if (strcmp(mode, "module") == 0)
        return run_module(argc - 3, argv + 3);
    fprintf(stderr, "sample-busy: unknown mode %s\n", mode);
    return 2;
}
