// The program that the run_program tests start: it shows what it was given. Its first
// argument says what to show:
//   args ...     each further argument on a line of its own, in brackets
//   env NAME     the variable's value, or "(none)"
//   stdin        how many bytes its standard input holds
//   exit N       nothing; it exits with N
//   flood N      N bytes of 'x' to standard output and standard error each
//   fds          (Linux) how many descriptors above 2 it holds open
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#endif

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string what = argv[1];
    if (what == "args") {
        for (int i = 2; i < argc; ++i)
            std::printf("[%s]\n", argv[i]);
    } else if (what == "env" && argc == 3) {
        const char* value = std::getenv(argv[2]);
        std::printf("%s\n", value ? value : "(none)");
    } else if (what == "stdin") {
        long count = 0;
        while (std::getchar() != EOF)
            ++count;
        std::printf("%ld\n", count);
    } else if (what == "exit" && argc == 3) {
        return std::atoi(argv[2]);
    } else if (what == "flood" && argc == 3) {
        long n = std::atol(argv[2]);
        for (long i = 0; i < n; ++i) {
            std::fputc('x', stdout);
            std::fputc('x', stderr);
        }
#ifndef _WIN32
    } else if (what == "fds") {
        int open = 0;
        for (int fd = 3; fd < 1024; ++fd)
            open += fcntl(fd, F_GETFD) != -1;
        std::printf("%d\n", open);
#endif
    } else {
        return 2;
    }
    return 0;
}
