// Load for the stand-in build service, for the benchmark: CLIENTS threads
// each make REQUESTS requests for PATH, every one on a new TCP connection
// with a full TLS handshake (no session is reused, as the tool does), and
// read the reply until the service closes the connection.
//
//   service_load PORT CA_PEM CLIENT_PEM CLIENTS REQUESTS PATH [MIN_BYTES]
//
// Prints one line: "requests=<n> failed=<n> seconds=<s> per_second=<r>
// bytes=<n> client_cpu=<s>"; a reply shorter than MIN_BYTES counts as
// failed. Exit status 0 when no request failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Settings {
    int port = 0;
    std::string path;
    long long minBytes = 1;
    int requests = 1;
};

std::atomic<long long> totalBytes{0};
std::atomic<int> failures{0};
std::atomic<int> ready{0};
std::atomic<bool> go{false};

// One request on a fresh connection; the reply's length, or -1.
long long oneRequest(SSL_CTX* ctx, const Settings& settings) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    long long got = -1;
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
        std::string request = "GET " + settings.path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n\r\n";
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            static thread_local char buffer[65536];
            long long bytes = 0;
            for (;;) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n > 0) {
                    bytes += n;
                    continue;
                }
                if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
                    got = bytes;
                    SSL_shutdown(ssl);
                }
                break;
            }
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s PORT CA_PEM CLIENT_PEM CLIENTS REQUESTS PATH [MIN_BYTES]\n",
                     argv[0]);
        return 2;
    }
    Settings settings;
    settings.port = std::atoi(argv[1]);
    const char* ca = argv[2];
    const char* client = argv[3];
    int clients = std::atoi(argv[4]);
    settings.requests = std::atoi(argv[5]);
    settings.path = argv[6];
    if (argc > 7) {
        settings.minBytes = std::atoll(argv[7]);
    }
    if (settings.port <= 0 || clients <= 0 || settings.requests <= 0) {
        std::fprintf(stderr, "bad numbers\n");
        return 2;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Every connection makes a full handshake.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, client) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, client, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 2;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int r = 0; r < settings.requests; ++r) {
                long long bytes = oneRequest(ctx, settings);
                if (bytes < settings.minBytes) {
                    failures.fetch_add(1);
                } else {
                    totalBytes.fetch_add(bytes);
                }
            }
        });
    }
    while (ready.load() < clients) {
        std::this_thread::yield();
    }
    auto start = std::chrono::steady_clock::now();
    go.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    int total = clients * settings.requests;
    std::printf("requests=%d failed=%d seconds=%.3f per_second=%.1f bytes=%lld client_cpu=%.2f\n",
                total, failures.load(), seconds, total / seconds, totalBytes.load(), cpu);
    SSL_CTX_free(ctx);
    return failures.load() == 0 ? 0 : 1;
}
