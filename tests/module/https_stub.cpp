#include "tests/module/https_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

constexpr char kOpensslConfig[] = R"([req]
distinguished_name = dn
[dn]
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[v3_server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
)";

bool run(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
std::string read_request(SSL* ssl) {
    std::string request;
    char buf[4096];
    size_t body_at = std::string::npos;
    size_t body_length = 0;
    for (;;) {
        // Tested before each read, since another SSL_read after a complete request would block.
        // With a head of 120 bytes and Content-Length 30, body_at is 120 and the loop ends at 150
        // bytes; without a length it ends with the head.
        if (body_at != std::string::npos && request.size() - body_at >= body_length) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        if (body_at == std::string::npos) {
            size_t end = request.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            body_at = end + 4;
            // A match beyond the head is body text and does not count. The 15 below is the length
            // of the searched name with its colon.
            size_t at = request.find("Content-Length:");
            if (at != std::string::npos && at < end)
                body_length = strtoul(request.c_str() + at + 15, nullptr, 10);
        }
    }
    return request;
}

void write_all(SSL* ssl, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        int n = SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done));
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The forked child must not return into the constructor, or it would run on as a second copy of
// the test.
[[noreturn]] void serve(int listener, const std::string& dir, StubBehaviour behaviour,
                        const std::string& reply, const std::string& request_log) {
    signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the stub
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, (dir + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
        _exit(2);
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request = read_request(ssl);
            // The temporary stream closes at the end of this statement, so a client that has its
            // answer can already find the request in the log.
            std::ofstream(request_log, std::ios::app | std::ios::binary) << request;
            if (behaviour == StubBehaviour::kSilent) {
                // The connection stays open and no later one is accepted; the destructor's SIGKILL
                // ends this.
                for (;;) pause();
            }
            if (behaviour == StubBehaviour::kTrickle) {
                // At one blank per 100 ms the promised 100000 bytes would take almost 10000
                // seconds, so the client's own limit on the whole transfer has to end it.
                write_all(
                    ssl,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
                for (;;) {
                    usleep(100 * 1000);
                    write_all(ssl, " ");
                }
            }
            if (behaviour == StubBehaviour::kBlackFor)
                write_all(ssl, http_answer(200, request.find(reply) != std::string::npos
                                                    ? "{\"black\": [\"" + reply + "\"]}"
                                                    : "{}"));
            else
                write_all(ssl, reply);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
    }
}

}  // namespace

std::string make_test_certificates(const std::string& dir) {
    std::string config = dir + "/openssl.cnf";
    std::ofstream(config) << kOpensslConfig;
    // With -nodes the keys are written unencrypted, so no step stops to ask for a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    if (!run("openssl req -x509 -config " + config + ec + " -keyout " + dir + "/ca.key -out " + dir +
             "/ca.pem -days 2 -subj /CN=vexa-test-ca -extensions v3_ca"))
        return "making the test authority failed (is openssl installed?)";
    if (!run("openssl req -new -config " + config + ec + " -keyout " + dir + "/server.key -out " + dir +
             "/server.csr -subj /CN=127.0.0.1"))
        return "making the server key failed";
    if (!run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
             "/ca.key -CAcreateserial -days 2 -extfile " + config + " -extensions v3_server -out " + dir +
             "/server.pem"))
        return "signing the server certificate failed";
    return "";
}

std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Stub\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

HttpsStub::HttpsStub(const std::string& dir, StubBehaviour behaviour, std::string reply,
                     std::string request_log) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the kernel picks a free port; it is read back below
    socklen_t len = sizeof addr;
    // Listening before the fork lets the kernel queue a client that connects before the child
    // reaches accept.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listener);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) serve(listener, dir, behaviour, reply, request_log);
    // Only the child keeps the listening socket, so the port closes when the child dies.
    close(listener);
    if (pid_ > 0) port_ = ntohs(addr.sin_port);
}

HttpsStub::~HttpsStub() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}
