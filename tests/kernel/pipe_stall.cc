// The reader of a listener's standard output that stalls it for real, run inside the kernel
// test's VM. Its standard input is the listener's pipe, shrunk to one page: stdio's buffer and
// a pipe of 64 KiB would otherwise take in a second of output, and the listener would go on
// receiving while its reader sleeps. It reads nothing until the pipe is full and the listener
// sits blocked in its write, keeps it there for a second, then copies everything to standard
// output until the listener closes its end.
//
// usage: pipe_stall <file holding the listener's pid>
//
// What it saw goes to standard error, one line each, times in seconds since the epoch:
//   pipe_stall: capacity BYTES
//   pipe_stall: full at SEC.USEC
//   pipe_stall: blocked at SEC.USEC
//   pipe_stall: resumed at SEC.USEC, still blocked: yes|no
// or "pipe_stall: never ..." where a step did not come about; the copy happens all the same.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const int STALL_SECONDS = 1;
// The listener prints only once frames arrive, and blocks within a second of that.
const int WAIT_SECONDS = 20;
const long POLL_NANOSECONDS = 1000000;

void pause_briefly()
{
    timespec step = {0, POLL_NANOSECONDS};
    // A short sleep is as good as a full one here.
    (void)nanosleep(&step, nullptr);
}

double now()
{
    timespec time;
    (void)clock_gettime(CLOCK_REALTIME, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

void print_time(const char *what, double seconds)
{
    std::fprintf(stderr, "pipe_stall: %s at %.6f", what, seconds);
}

long read_pid(const char *path)
{
    for (double give_up = now() + WAIT_SECONDS; now() < give_up; pause_briefly()) {
        FILE *file = std::fopen(path, "r");
        if (file == nullptr)
            continue;
        long pid = 0;
        int read = std::fscanf(file, "%ld", &pid);
        std::fclose(file);
        if (read == 1 && pid > 0)
            return pid;
    }
    return -1;
}

// Whether the process sits in write (x86-64 system call 1); /proc/PID/syscall starts with the
// number of the call it is blocked in.
bool blocked_in_write(long pid)
{
    char path[64];
    char text[32] = "";

    std::snprintf(path, sizeof path, "/proc/%ld/syscall", pid);
    FILE *file = std::fopen(path, "r");
    if (file == nullptr)
        return false;
    bool got = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    return got && std::strncmp(text, "1 ", 2) == 0;
}

bool wait_until_full(int capacity)
{
    for (double give_up = now() + WAIT_SECONDS; now() < give_up; pause_briefly()) {
        int held = 0;
        if (ioctl(0, FIONREAD, &held) < 0) {
            std::perror("pipe_stall: ioctl FIONREAD");
            return false;
        }
        if (held >= capacity)
            return true;
    }
    return false;
}

bool wait_until_blocked(long pid)
{
    for (double give_up = now() + WAIT_SECONDS; now() < give_up; pause_briefly()) {
        if (blocked_in_write(pid))
            return true;
    }
    return false;
}

bool copy_everything()
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("pipe_stall: read");
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t written = write(1, buffer + done, static_cast<size_t>(n - done));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("pipe_stall: write");
                return false;
            }
            done += written;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pipe_stall <file holding the listener's pid>\n");
        return 2;
    }
    if (fcntl(0, F_SETPIPE_SZ, 4096) < 0)
        std::perror("pipe_stall: fcntl F_SETPIPE_SZ");
    int capacity = fcntl(0, F_GETPIPE_SZ);
    if (capacity < 0) {
        std::perror("pipe_stall: fcntl F_GETPIPE_SZ");
        (void)copy_everything();
        return 1;
    }
    std::fprintf(stderr, "pipe_stall: capacity %d\n", capacity);

    long pid = read_pid(argv[1]);
    if (pid < 0) {
        std::fprintf(stderr, "pipe_stall: never learnt the listener's pid\n");
    } else if (!wait_until_full(capacity)) {
        std::fprintf(stderr, "pipe_stall: never full\n");
    } else {
        print_time("full", now());
        std::fputs("\n", stderr);
        if (!wait_until_blocked(pid)) {
            std::fprintf(stderr, "pipe_stall: never blocked in write\n");
        } else {
            print_time("blocked", now());
            std::fputs("\n", stderr);
            sleep(STALL_SECONDS);
            bool still = blocked_in_write(pid);
            print_time("resumed", now());
            std::fprintf(stderr, ", still blocked: %s\n", still ? "yes" : "no");
        }
    }
    return copy_everything() ? 0 : 1;
}
