// Stands in for a supervised program (media engine, system manager): records
// "pid ppid argc monotonic-ms" in var/stub/<name>.log under QZ_SYSROOT and
// then, as var/stub/<name>.mode says, exits at once ("exit"), ignores SIGINT
// ("ignore_int"), or waits for a signal. It ends by itself after two minutes
// so a failed test leaves nothing running.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const char* root = getenv("QZ_SYSROOT");
    if (root == nullptr || *root == '\0') return 1;
    const char* slash = argc > 0 && argv[0] ? strrchr(argv[0], '/') : nullptr;
    std::string name = slash ? slash + 1 : (argc > 0 && argv[0] ? argv[0] : "stub");
    std::string dir = std::string(root) + "/var/stub";
    mkdir(dir.c_str(), 0755);

    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[96];
    int n = snprintf(line, sizeof(line), "%d %d %d %lld\n", static_cast<int>(getpid()), static_cast<int>(getppid()),
                     argc, static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    int fd = open((dir + "/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, n) != n) return 1;
        close(fd);
    }

    char mode[32] = {};
    if (FILE* f = fopen((dir + "/" + name + ".mode").c_str(), "r")) {
        if (fgets(mode, sizeof(mode), f) == nullptr) mode[0] = '\0';
        fclose(f);
    }
    if (strncmp(mode, "exit", 4) == 0) return 0;
    if (strncmp(mode, "ignore_int", 10) == 0) signal(SIGINT, SIG_IGN);
    alarm(120);
    for (;;) pause();
}
