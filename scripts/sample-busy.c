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
 *   sample-busy daemons COUNTS             at nice 19, start daemons by a
 *                                          double fork, over and over
 *   sample-busy spin    COUNTS             keep both CPUs busy (two threads)
 *   sample-busy oom     COUNTS CGROUP      start a child in CGROUP that
 *                                          allocates until the cgroup's OOM
 *                                          killer kills it, again and again
 *   sample-busy pool    COUNTS MIB         hold an anonymous pool of MIB MiB
 *                                          (MAP_NORESERVE, no huge pages) in
 *                                          areas of 128 MiB, one page of each
 *                                          MiB touched
 *   sample-busy execs   COUNTS             an exec storm: fork and exec short
 *                                          jobs (/bin/true, /bin/date), one
 *                                          after the other, from two workers
 *   sample-busy reaper  COUNTS             a child subreaper whose child
 *                                          ("busy-jobs") runs jobs by a double
 *                                          fork: the middle process ends at
 *                                          once and its child, an orphan
 *                                          that execs /bin/usleep, is
 *                                          adopted and reaped by the reaper
 *   sample-busy creds   COUNTS             a daemon ("cred-daemon") whose 12
 *                                          threads change their own
 *                                          credentials in a loop (setresuid
 *                                          and setresgid by raw system calls,
 *                                          which change the calling thread
 *                                          alone); its main thread stays root
 *   busy-dethread dethread COUNTS [GEN]  a process of 4 threads one of which,
 *                                          not the leader, execs the program
 *                                          again (through its link
 *                                          /bin/busy-dethread, so that its
 *                                          name stays), which starts its
 *                                          threads and execs again, GEN
 *                                          counting: the kernel's de_thread
 *                                          in a loop
 *   sample-busy bursts  COUNTS             16 to 32 threads started at once,
 *                                          joined, again and again
 *   sample-busy ptrace  COUNTS             a sleeping child ("busy-traced")
 *                                          that its sibling ("busy-tracer")
 *                                          attaches to (PTRACE_ATTACH, or
 *                                          PTRACE_SEIZE and PTRACE_INTERRUPT),
 *                                          holds stopped a few ms and
 *                                          detaches from, over and over
 *   sample-busy sessions COUNTS            children that start a session
 *                                          (setsid) or a process group
 *                                          (setpgid), every other one in new
 *                                          UTS and mount namespaces (unshare)
 *                                          with a host name of its own; and a
 *                                          child ("busy-group") that moves
 *                                          between a group of its own and its
 *                                          parent's, over and over
 *   sample-busy vforks  COUNTS             vfork children that exec
 *                                          /bin/true or end at once, and
 *                                          children forked with CLONE_PARENT
 *                                          by a middle process that ends: the
 *                                          forker's siblings' children
 *   sample-busy container COUNTS UID LOWER STAGE INIT
 *                                          a rootless container: UID's
 *                                          process in new user, mount and PID
 *                                          namespaces, uid 0 inside being
 *                                          host uid 200000; LOWER under an
 *                                          overlay whose upper layer is a
 *                                          tmpfs at STAGE, entered by
 *                                          pivot_root; then INIT runs there
 *
 * Each mode runs until killed and writes how often it did its work to
 * COUNTS/<mode>.count (a line "key=value ..."), which the guest's report
 * reads to know that the churn runs. The short-lived children and threads
 * are named "busy-child" and "busy-thread", the daemons "busy-daemon", the
 * pool's holder "sample-pool", the exec storm's workers "busy-exec" (their
 * jobs take the names of what they exec), the double fork's middle
 * processes "busy-middle" and its orphans "busy-orphan" until they exec,
 * the burst threads "busy-burst", the session children "busy-session",
 * the CLONE_PARENT middles "busy-cparent" and their children
 * "busy-sibling". Every mode blocks SIGUSR1 and SIGUSR2,
 * ignores SIGPIPE and catches SIGHUP.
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
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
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

/* A service that daemonises, at the lowest priority while other work keeps
 * the CPUs busy: its forks are often preempted half done. The first child
 * forks the daemon and ends at once, so the daemon is reparented, as a
 * service manager's would be, to this process (a child subreaper, which
 * reaps it; left to init, the daemons would keep init handling their ends
 * and changing its signal masks). No pause between rounds, and 16 MiB of
 * written memory whose page tables each fork copies (the kernel may
 * reschedule between them): the more of its time it spends forking, the
 * more often the machine is stopped with a copy in the making. */
__attribute__((noreturn)) static void run_daemons(void)
{
    setpriority(PRIO_PROCESS, 0, 19);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    char* held = mmap(NULL, 16 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (held != MAP_FAILED)
        memset(held, 0x3c, 16 << 20);
    for (unsigned long n = 1;; ++n) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, "busy-daemon", 0, 0, 0);
            if (fork() == 0) {
                setsid();
                pause_us(2000 + (long)(next_random() % 20000));
            }
            _exit(0);
        }
        if (pid > 0)
            waitpid(pid, NULL, 0);
        reap();
        write_counts("daemons=%lu\n", n);
    }
}

/* An exec storm, as a shell script or a cron job makes one: two workers
 * (the process and a child) fork and exec short jobs one after the other,
 * /bin/true and /bin/date by turns, each waited for. This churn and the two
 * below run at nice 10: at nice 0, under software emulation, they would
 * leave the daemons' forker (nice 19) no time at all. */
__attribute__((noreturn)) static void run_execs(void)
{
    setpriority(PRIO_PROCESS, 0, 10);
    pid_t second = fork();
    const int worker = second == 0 ? 1 : 0;
    prctl(PR_SET_NAME, "busy-exec", 0, 0, 0);
    for (unsigned long n = 1;; ++n) {
        const char* job = n % 2 ? "/bin/true" : "/bin/date";
        pid_t pid = fork();
        if (pid == 0) {
            execl(job, job, (char*)NULL);
            _exit(127);
        }
        if (pid > 0)
            waitpid(pid, NULL, 0);
        if (worker == 0 && n % 32 == 0)
            write_counts("execs=%lu\n", 2 * n);
        pause_us(10000 + (long)(next_random() % 10000));
    }
}

/* The reaper's child: runs jobs by a double fork. The middle process forks
 * the job and ends at once; the job, orphaned, is reparented to the nearest
 * child subreaper above it (the reaper, not this process) and execs a short
 * sleep. */
__attribute__((noreturn)) static void run_jobs(void)
{
    prctl(PR_SET_NAME, "busy-jobs", 0, 0, 0);
    for (unsigned long n = 1;; ++n) {
        pid_t middle = fork();
        if (middle == 0) {
            prctl(PR_SET_NAME, "busy-middle", 0, 0, 0);
            pid_t job = fork();
            if (job == 0) {
                prctl(PR_SET_NAME, "busy-orphan", 0, 0, 0);
                /* the middle process is gone before the job execs */
                pause_us(200 + (long)(next_random() % 800));
                char us[32];
                snprintf(us, sizeof us, "%ld", 1000 + (long)(next_random() % 30000));
                execl("/bin/usleep", "usleep", us, (char*)NULL);
                _exit(127);
            }
            _exit(job > 0 ? 0 : 1);
        }
        if (middle > 0)
            waitpid(middle, NULL, 0);
        pause_us(10000 + (long)(next_random() % 10000));
    }
}

/* A child subreaper (PR_SET_CHILD_SUBREAPER), as a service manager or a
 * container's init is: it adopts the orphans of its child's double forks
 * and reaps them. */
__attribute__((noreturn)) static void run_reaper(void)
{
    setpriority(PRIO_PROCESS, 0, 10);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    pid_t jobs = fork();
    if (jobs == 0)
        run_jobs();
    unsigned long reaped = 0;
    for (;;) {
        pid_t pid = waitpid(-1, NULL, 0);
        if (pid < 0) {
            pause_us(100000);
            continue;
        }
        if (pid != jobs && ++reaped % 8 == 0)
            write_counts("adopted=%lu jobs=%d\n", reaped, (int)jobs);
    }
}

/* One thread of the credential churn: the raw system calls change the
 * calling thread's credentials alone (glibc's wrappers would change every
 * thread's). Between each change it sleeps a little; its ids go from root
 * to its own and back, and its saved ids stay root so that it may. */
static void* cred_life(void* arg)
{
    const long slot = (long)arg;
    char name[16];
    snprintf(name, sizeof name, "cred-%ld", slot);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    const long id = 2000 + slot;
    for (unsigned long n = 0;; ++n) {
        if (n % 2 == 0) {
            syscall(SYS_setresgid, -1L, id, -1L);
            syscall(SYS_setresuid, -1L, id, -1L);
        } else {
            syscall(SYS_setresuid, -1L, 0L, -1L);
            syscall(SYS_setresgid, -1L, 0L, -1L);
        }
        pause_us(20000 + (long)(slot * 3967 % 30000));
    }
    return NULL;
}

#define CRED_THREADS 12
__attribute__((noreturn)) static void run_creds(void)
{
    prctl(PR_SET_NAME, "cred-daemon", 0, 0, 0);
    setpriority(PRIO_PROCESS, 0, 10);
    pthread_t t;
    int started = 0;
    for (long i = 0; i < CRED_THREADS; ++i) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        if (pthread_create(&t, &attr, cred_life, (void*)i) == 0)
            ++started;
        pthread_attr_destroy(&attr);
    }
    for (;;) {
        write_counts("threads=%d\n", started);
        pause_us(1000000);
    }
}

static void* spin_life(void* arg)
{
    volatile unsigned long* rounds = arg;
    for (;;)
        for (unsigned i = 0; i < 100000000u; ++i)
            if (i % 1000000u == 0)
                ++*rounds;
    return NULL;
}

/* Two threads that never sleep: both CPUs of the guest stay busy. */
__attribute__((noreturn)) static void run_spin(void)
{
    static volatile unsigned long rounds[2];
    pthread_t t;
    for (int i = 0; i < 2; ++i)
        pthread_create(&t, NULL, spin_life, (void*)&rounds[i]);
    for (;;) {
        pause_us(500000);
        write_counts("rounds=%lu\n", rounds[0] + rounds[1]);
    }
}

/* The child: joins CGROUP, then takes memory a MiB at a time (each page
 * written) until the cgroup's OOM killer ends it. */
__attribute__((noreturn)) static void oom_child(const char* cgroup)
{
    if (move_to(cgroup, "0") != 0)
        _exit(2);
    prctl(PR_SET_NAME, "busy-oom", 0, 0, 0);
    for (int mib = 0; mib < 1024; ++mib) {
        char* p = mmap(NULL, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            _exit(1);
        memset(p, 0x5a, 1 << 20);
    }
    _exit(1);
}

static int run_oom(int argc, char** argv)
{
    if (argc != 1) {
        fprintf(stderr, "sample-busy oom: COUNTS CGROUP\n");
        return 2;
    }
    unsigned long started = 0, killed = 0, other = 0;
    for (;;) {
        pid_t pid = fork();
        if (pid == 0)
            oom_child(argv[0]);
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid) {
            ++started;
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                ++killed;
            else
                ++other;
        }
        write_counts("kills=%lu started=%lu other=%lu\n", killed, started, other);
        /* each kill writes a report of about 3 KiB to the kernel log: not
         * so often that the boot's own lines are pushed out of it */
        pause_us(started < 3 ? 1000000 : 5000000);
    }
}

/* A large address space with little in it, as a preallocated pool is: areas
 * of 128 MiB, each a memory area of its own (a page of no access between two
 * keeps the kernel from merging them), as an allocator's arenas are. Kept out
 * of transparent huge pages: Debian's kernel backs anonymous memory with them
 * by default, and each byte written would then take the 2 MiB around it, the
 * whole pool all of its 1 GiB where the RAM has it free (on a 1 GiB machine
 * whose page cache holds a few hundred MiB, until the OOM killer ends it). */
#define POOL_AREA_MIB 128
__attribute__((noreturn)) static void run_pool(long mib)
{
    prctl(PR_SET_NAME, "sample-pool", 0, 0, 0);
    const size_t area = (size_t)POOL_AREA_MIB << 20;
    const size_t areas = ((size_t)mib + POOL_AREA_MIB - 1) / POOL_AREA_MIB;
    const size_t stride = area + 4096;
    char* pool = mmap(NULL, areas * stride, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    /* a kernel built without them refuses the advice, and needs none */
    if (pool != MAP_FAILED)
        madvise(pool, areas * stride, MADV_NOHUGEPAGE);
    unsigned long touched = 0;
    if (pool != MAP_FAILED)
        for (size_t i = 0; i < areas; ++i) {
            char* at = pool + i * stride;
            if (mprotect(at, area, PROT_READ | PROT_WRITE) != 0) {
                pool = MAP_FAILED;
                break;
            }
            for (size_t off = 0; off < area; off += 1 << 20, ++touched)
                snprintf(at + off, 64, "sample-pool page at MiB %lu", touched);
        }
    for (;;) {
        write_counts("pool_mib=%ld touched_pages=%lu\n", pool == MAP_FAILED ? 0L : mib, touched);
        pause_us(3600000000L);
    }
}

/* A process whose threads exec: four threads start, and one of them, never
 * the leader, execs the program again through its link /bin/busy-dethread
 * (the process keeps that name). The kernel then ends the other threads and
 * the leader, and gives the exec'ing thread the leader's PID (de_thread);
 * the new image starts its threads and execs again, GEN counting. */
#define DETHREAD_THREADS 4
#ifndef DETHREAD_PATH
#define DETHREAD_PATH "/bin/busy-dethread"
#endif
static unsigned long dethread_gen;

static void* dethread_life(void* arg)
{
    const long slot = (long)arg;
    char name[16];
    snprintf(name, sizeof name, "dethread-%ld", slot);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    if (slot == (long)(dethread_gen % DETHREAD_THREADS)) {
        pause_us(5000 + (long)(dethread_gen * 7919 % 20000));
        char gen[32];
        snprintf(gen, sizeof gen, "%lu", dethread_gen + 1);
        char* const args[] = {"busy-dethread", "dethread", (char*)counts_dir, gen, NULL};
        execv(DETHREAD_PATH, args);
        /* the whole process ends: the report sees the churn fail */
        _exit(127);
    }
    for (;;)
        pause_us(1000000);
    return NULL;
}

__attribute__((noreturn)) static void run_dethread(int argc, char** argv)
{
    dethread_gen = argc >= 1 ? strtoul(argv[0], NULL, 10) : 0;
    setpriority(PRIO_PROCESS, 0, 10);
    write_counts("execs=%lu\n", dethread_gen);
    pthread_t t;
    for (long i = 0; i < DETHREAD_THREADS; ++i) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_create(&t, &attr, dethread_life, (void*)i);
        pthread_attr_destroy(&attr);
    }
    for (;;)
        pause_us(1000000);
}

static void* burst_life(void* arg)
{
    (void)arg;
    prctl(PR_SET_NAME, "busy-burst", 0, 0, 0);
    pause_us(500 + (long)(next_random() % 3000));
    return NULL;
}

/* Threads in bursts, as a thread pool that grows for a batch of work: 16
 * to 32 started one after the other, then all joined, again and again. */
#define BURST_MAX 32
__attribute__((noreturn)) static void run_bursts(void)
{
    setpriority(PRIO_PROCESS, 0, 10);
    unsigned long threads = 0, failed = 0;
    for (unsigned long n = 1;; ++n) {
        pthread_t t[BURST_MAX];
        const int want = 16 + (int)(n % (BURST_MAX - 16 + 1));
        int started = 0;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        for (int i = 0; i < want; ++i) {
            if (pthread_create(&t[started], &attr, burst_life, NULL) == 0)
                ++started;
            else
                ++failed;
        }
        pthread_attr_destroy(&attr);
        for (int i = 0; i < started; ++i)
            pthread_join(t[i], NULL);
        threads += (unsigned long)started;
        write_counts("bursts=%lu threads=%lu failed=%lu\n", n, threads, failed);
        pause_us(20000 + (long)(next_random() % 30000));
    }
}

/* One round of tracing: attach (PTRACE_ATTACH, whose SIGSTOP stops the
 * tracee, or PTRACE_SEIZE then PTRACE_INTERRUPT), wait for the stop, hold
 * the tracee stopped a few ms, detach (the SIGSTOP is not delivered). */
static int trace_once(pid_t pid, int seize)
{
    if (seize) {
        if (ptrace(PTRACE_SEIZE, pid, 0, 0) != 0)
            return -1;
        if (ptrace(PTRACE_INTERRUPT, pid, 0, 0) != 0)
            return -1;
    } else if (ptrace(PTRACE_ATTACH, pid, 0, 0) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
        return -1;
    pause_us(1000 + (long)(next_random() % 5000));
    return ptrace(PTRACE_DETACH, pid, 0, 0) == 0 ? 0 : -1;
}

/* A debugger's or a profiler's work: the process forks a child that sleeps
 * ("busy-traced") and then its tracer ("busy-tracer"), which attaches to
 * its sibling and detaches, over and over. While attached, the tracee's
 * parent is the tracer, its real parent this process. */
__attribute__((noreturn)) static void run_ptrace(void)
{
    setpriority(PRIO_PROCESS, 0, 10);
    pid_t traced = fork();
    if (traced == 0) {
        prctl(PR_SET_NAME, "busy-traced", 0, 0, 0);
        for (;;)
            pause_us(1000000);
    }
    pid_t tracer = traced > 0 ? fork() : -1;
    if (tracer == 0) {
        prctl(PR_SET_NAME, "busy-tracer", 0, 0, 0);
        unsigned long attaches = 0, seizes = 0, failed = 0;
        for (unsigned long n = 1;; ++n) {
            const int seize = n % 2 == 0;
            if (trace_once(traced, seize) == 0)
                ++*(seize ? &seizes : &attaches);
            else {
                ++failed;
                /* a round cut short may have left the tracee attached */
                int status;
                waitpid(traced, &status, __WALL | WNOHANG);
                ptrace(PTRACE_DETACH, traced, 0, 0);
            }
            write_counts("attaches=%lu seizes=%lu failed=%lu\n", attaches, seizes, failed);
            pause_us(10000 + (long)(next_random() % 20000));
        }
    }
    for (;;)
        if (waitpid(-1, NULL, 0) < 0 && errno == ECHILD)
            pause_us(3600000000L);
}

/* A short-lived child that leads a session of its own (setsid) or a process
 * group of its own (setpgid, which the parent also asks for, as a shell
 * does), and every other pair of them in new UTS and mount namespaces
 * (unshare) with a host name and a tmpfs of its own. Its exit status says
 * what failed: 1 the session or group, 2 the namespaces. */
__attribute__((noreturn)) static void session_child(unsigned long n)
{
    prctl(PR_SET_NAME, "busy-session", 0, 0, 0);
    int status = 0;
    if (n % 2 ? setsid() < 0 : setpgid(0, 0) != 0)
        status = 1;
    if (n % 4 < 2) {
        char host[32];
        snprintf(host, sizeof host, "busy-ns-%lu", n);
        if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0 || sethostname(host, strlen(host)) != 0
            || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0
            || mount("busy-ns", "/tmp", "tmpfs", 0, "size=64k") != 0)
            status = 2;
    }
    pause_us(2000 + (long)(next_random() % 20000));
    _exit(status);
}

/* Sessions, process groups and namespaces that come and go; and a child
 * ("busy-group") that moves between a process group of its own and its
 * parent's, over and over (its moves counted in memory it shares with
 * this process). */
__attribute__((noreturn)) static void run_sessions(void)
{
    setpriority(PRIO_PROCESS, 0, 10);
    unsigned long* moves = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (moves == MAP_FAILED)
        moves = NULL;
    pid_t group = fork();
    if (group == 0) {
        prctl(PR_SET_NAME, "busy-group", 0, 0, 0);
        const pid_t parents = getpgrp();
        for (unsigned long n = 1;; ++n) {
            if (setpgid(0, n % 2 ? 0 : parents) == 0 && moves != NULL)
                ++moves[0];
            pause_us(5000 + (long)(next_random() % 15000));
        }
    }
    unsigned long sessions = 0, groups = 0, unshares = 0, failed = 0;
    for (unsigned long n = 1;; ++n) {
        pid_t pid = fork();
        if (pid == 0)
            session_child(n);
        int status = 0;
        if (pid > 0 && n % 2 == 0)
            setpgid(pid, pid);
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            switch (WEXITSTATUS(status)) {
            case 0:
                ++*(n % 2 ? &sessions : &groups);
                if (n % 4 < 2)
                    ++unshares;
                break;
            default:
                ++failed;
            }
        } else {
            ++failed;
        }
        write_counts("sessions=%lu groups=%lu unshares=%lu moves=%lu failed=%lu\n", sessions, groups, unshares,
                     moves != NULL ? moves[0] : 0UL, failed);
        pause_us(10000 + (long)(next_random() % 10000));
    }
}

/* A vfork child that execs /bin/true (EXEC_TRUE) or ends at once; its pid.
 * Alone in its function: nothing of the caller's lives in the stack frame
 * that the child shares until then. */
__attribute__((noinline)) static pid_t vfork_job(int exec_true)
{
    pid_t pid = vfork();
    if (pid == 0) {
        if (exec_true)
            execl("/bin/true", "true", (char*)NULL);
        _exit(0);
    }
    return pid;
}

/* vfork, as a shell or posix_spawn starts a job: the child execs /bin/true
 * or ends at once while this process waits. Then a middle process
 * ("busy-cparent") forks with CLONE_PARENT: its child ("busy-sibling") is
 * this process's child, not the middle's, and outlives the middle. */
__attribute__((noreturn)) static void run_vforks(void)
{
    setpriority(PRIO_PROCESS, 0, 10);
    unsigned long vforks = 0, siblings = 0, failed = 0;
    for (unsigned long n = 1;; ++n) {
        pid_t pid = vfork_job(n % 2);
        if (pid > 0 && waitpid(pid, NULL, 0) == pid)
            ++vforks;
        else
            ++failed;
        pid_t middle = fork();
        if (middle == 0) {
            prctl(PR_SET_NAME, "busy-cparent", 0, 0, 0);
            long sibling = syscall(SYS_clone, (long)(CLONE_PARENT | SIGCHLD), 0L, 0L, 0L, 0L);
            if (sibling == 0) {
                prctl(PR_SET_NAME, "busy-sibling", 0, 0, 0);
                pause_us(2000 + (long)(next_random() % 10000));
                _exit(0);
            }
            _exit(sibling > 0 ? 0 : 1);
        }
        int status = 0;
        if (middle > 0 && waitpid(middle, &status, 0) == middle && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            /* the sibling, reaped here: the middle's end left it to no one else */
            if (waitpid(-1, NULL, 0) > 0)
                ++siblings;
        } else {
            ++failed;
        }
        write_counts("vforks=%lu siblings=%lu failed=%lu\n", vforks, siblings, failed);
        pause_us(10000 + (long)(next_random() % 10000));
    }
}

static int write_file(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t w = write(fd, text, strlen(text));
    close(fd);
    return w == (ssize_t)strlen(text) ? 0 : -1;
}

__attribute__((noreturn)) static void die(const char* what)
{
    fprintf(stderr, "sample-busy container: %s: %s\n", what, strerror(errno));
    _exit(1);
}

/* The container's first process (pid 1 of the new PID namespace): a tmpfs
 * at STAGE holds the overlay's upper and work folders and the mount point
 * of its root, and the host's /dev is bound into it (a shell needs
 * /dev/null). pivot_root refuses to leave the initramfs (the rootfs has no
 * parent mount), so the process first enters STAGE by chroot and pivots
 * from there. The old root is then let go, the container's own /proc
 * mounted, and INIT started with the ready pipe on descriptor 3. */
__attribute__((noreturn)) static void container_init(const char* lower, const char* stage, const char* init,
                                                     int ready)
{
    char path[512], options[1024];
    if (mount("ct-stage", stage, "tmpfs", 0, "mode=755") != 0)
        die("mount the stage tmpfs");
    const char* folders[] = {"upper", "work", "rootfs"};
    for (int i = 0; i < 3; ++i) {
        snprintf(path, sizeof path, "%s/%s", stage, folders[i]);
        if (mkdir(path, 0755) != 0)
            die(path);
    }
    snprintf(options, sizeof options, "lowerdir=%s,upperdir=%s/upper,workdir=%s/work,userxattr", lower, stage,
             stage);
    snprintf(path, sizeof path, "%s/rootfs", stage);
    if (mount("overlay", path, "overlay", 0, options) != 0)
        die("mount the overlay");
    snprintf(path, sizeof path, "%s/rootfs/dev", stage);
    if (mount("/dev", path, NULL, MS_BIND | MS_REC, NULL) != 0)
        die("bind /dev");
    if (chroot(stage) != 0 || chdir("/") != 0)
        die("chroot into the stage");
    if (mkdir("/rootfs/.oldroot", 0700) != 0)
        die("mkdir /rootfs/.oldroot");
    if (syscall(SYS_pivot_root, "/rootfs", "/rootfs/.oldroot") != 0)
        die("pivot_root");
    if (chdir("/") != 0)
        die("chdir /");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0)
        die("mount /proc");
    if (umount2("/.oldroot", MNT_DETACH) != 0)
        die("umount /.oldroot");
    rmdir("/.oldroot");
    if (dup2(ready, 3) != 3)
        die("dup2");
    execl(init, init, (char*)NULL);
    die(init);
}

/* A rootless container as an unprivileged user starts one: the user's
 * process makes a user namespace, and this (root) process writes its uid
 * and gid maps, as newuidmap and newgidmap would (uid 0 inside is host uid
 * 200000). Inside, the process takes uid 0, makes mount and PID
 * namespaces and forks the container's first process; it stays as the
 * container's keeper ("ct-shim"). The first line the container writes to
 * the ready pipe is kept in COUNTS/container.image. */
static int run_container(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "sample-busy container: COUNTS UID LOWER STAGE INIT\n");
        return 2;
    }
    uid_t uid = (uid_t)strtoul(argv[0], NULL, 10);
    int to_parent[2], to_child[2], ready[2];
    if (pipe2(to_parent, O_CLOEXEC) != 0 || pipe2(to_child, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
        die("pipe");
    pid_t shim = fork();
    if (shim < 0)
        die("fork");
    if (shim == 0) {
        char byte;
        prctl(PR_SET_NAME, "ct-shim", 0, 0, 0);
        if (setgroups(0, NULL) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            die("drop to the user");
        if (unshare(CLONE_NEWUSER) != 0)
            die("unshare the user namespace");
        if (write(to_parent[1], "u", 1) != 1 || read(to_child[0], &byte, 1) != 1)
            die("wait for the maps");
        if (setresgid(0, 0, 0) != 0 || setgroups(0, NULL) != 0 || setresuid(0, 0, 0) != 0)
            die("take uid 0 in the namespace");
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
            die("unshare mount and PID namespaces");
        if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
            die("make the mounts private");
        pid_t first = fork();
        if (first < 0)
            die("fork the first process");
        if (first == 0)
            container_init(argv[1], argv[2], argv[3], ready[1]);
        close(ready[1]);
        for (;;)
            if (waitpid(-1, NULL, 0) < 0 && errno == ECHILD)
                pause_us(3600000000L);
    }
    close(ready[1]);
    char byte, path[64];
    if (read(to_parent[0], &byte, 1) != 1)
        die("wait for the user namespace");
    const char* map = "0 200000 65536\n";
    snprintf(path, sizeof path, "/proc/%d/uid_map", (int)shim);
    if (write_file(path, map) != 0)
        die(path);
    snprintf(path, sizeof path, "/proc/%d/gid_map", (int)shim);
    if (write_file(path, map) != 0)
        die(path);
    if (write(to_child[1], "m", 1) != 1)
        die("tell the maps");
    char line[256];
    size_t got = 0;
    for (ssize_t r; got < sizeof line - 1 && (r = read(ready[0], line + got, sizeof line - 1 - got)) > 0;) {
        got += (size_t)r;
        if (memchr(line, '\n', got) != NULL)
            break;
    }
    line[got] = '\0';
    char image[256];
    snprintf(image, sizeof image, "%s/container.image", counts_dir);
    int fd = open(image, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, got) != (ssize_t)got)
            got = 0;
        close(fd);
    }
    write_counts("ready=%d shim=%d\n", got > 0 ? 1 : 0, (int)shim);
    for (;;)
        if (waitpid(-1, NULL, 0) < 0 && errno == ECHILD)
            pause_us(3600000000L);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: sample-busy forks|threads|refused|migrate|module|daemons|spin|execs|reaper|creds|oom|pool|dethread|bursts|ptrace|sessions|vforks|container COUNTS [ARGS]\n");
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
    if (strcmp(mode, "daemons") == 0)
        run_daemons();
    if (strcmp(mode, "spin") == 0)
        run_spin();
    if (strcmp(mode, "execs") == 0)
        run_execs();
    if (strcmp(mode, "reaper") == 0)
        run_reaper();
    if (strcmp(mode, "creds") == 0)
        run_creds();
    if (strcmp(mode, "oom") == 0)
        return run_oom(argc - 3, argv + 3);
    if (strcmp(mode, "pool") == 0 && argc == 4)
        run_pool(strtol(argv[3], NULL, 10));
    if (strcmp(mode, "dethread") == 0)
        run_dethread(argc - 3, argv + 3);
    if (strcmp(mode, "bursts") == 0)
        run_bursts();
    if (strcmp(mode, "ptrace") == 0)
        run_ptrace();
    if (strcmp(mode, "sessions") == 0)
        run_sessions();
    if (strcmp(mode, "vforks") == 0)
        run_vforks();
    if (strcmp(mode, "container") == 0)
        return run_container(argc - 3, argv + 3);
    fprintf(stderr, "sample-busy: unknown mode %s\n", mode);
    return 2;
}
