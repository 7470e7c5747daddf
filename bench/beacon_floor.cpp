// The least a LAN beacon can cost on this machine, the engine idle benchmark's reference: a
// blocking receive on UDP 11234 and one write() of a log-like line per datagram into a file kept
// open. No event loop, no threads, no checks.
//   zerny-bench-beacon-floor LOG_FILE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zerny-bench-beacon-floor LOG_FILE\n");
        return 2;
    }
    const int log = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(11234);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (log < 0 || sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        std::fprintf(stderr, "zerny-bench-beacon-floor: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    char buf[256];
    for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
        char line[128];
        const int len = std::snprintf(line, sizeof line, "[unix.%lld.%03lld] beacon from %s bytes=%zd\n",
                                      static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000),
                                      ::inet_ntoa(from.sin_addr), n);
        if (::write(log, line, static_cast<std::size_t>(len)) < 0) return 1;
    }
}
