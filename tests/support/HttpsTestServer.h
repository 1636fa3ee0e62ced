// An https server of a test's own on 127.0.0.1, with a certificate authority the test made with
// the openssl tool: the client trusts it only when told to (its `caFile`). Each path answers with
// what the test put there: a body, a redirect, or a body cut off after some bytes (a server gone
// mid-transfer). One connection at a time on a thread of its own, stopped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Process/ProcessRunner.h"

namespace duvela::testing {

// Serves canned HTTPS answers to the client under test. The constructor makes the certificates,
// loads them, binds a listener and only then starts the thread, so a failure at any step leaves
// `ready()` false and no thread running. The test adds answers with `put` and reads back counts
// with `requests`, while the server thread takes each connection through handshake, one request,
// one answer and close. The two threads share the answer and count maps under one mutex, and the
// stop flag as an atomic.
class HttpsTestServer {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string location;                 // for a redirect
        // Content-Length still states the full body size, so the client can tell that the body
        // came short. Zero sends the head alone.
        std::optional<std::size_t> cutAfter;  // the connection closes after these body bytes
    };

    // Each early return leaves `port_` at 0, and the destructor releases whatever had been made by
    // then. `caFile_` is set even if no certificate gets written, so check `ready()` first.
    explicit HttpsTestServer(const std::filesystem::path& folder) : caFile_(folder / "ca.pem") {
        std::filesystem::create_directories(folder);
        if (!makeCertificates(folder)) return;
        context_ = SSL_CTX_new(TLS_server_method());
        if (!context_ ||
            SSL_CTX_use_certificate_chain_file(context_, (folder / "server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, (folder / "server.key").c_str(),
                                        SSL_FILETYPE_PEM) != 1)
            return;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one; `getsockname` then reads it back into
        // the same struct.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~HttpsTestServer() {
        // The order matters: `serve` uses the listener and the context, so both are released only
        // after the thread has been joined.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        if (context_) SSL_CTX_free(context_);
    }

    bool ready() const { return port_ != 0; }
    const std::filesystem::path& caFile() const { return caFile_; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // May be called while the server runs. It replaces an earlier answer for the path, and a
    // request already being answered keeps the copy it took.
    void put(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answer);
    }
    // Counts requests whose path was parsed, including those answered 404 and those whose client
    // left before the answer was through. A path never asked for gives 0.
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        return requests_[path];
    }

  private:
    static bool run(const std::vector<std::string>& arguments) {
        platform::LinuxProcessRunner runner;
        platform::ProcessOptions options;
        options.timeoutNs = 30'000'000'000;
        return runner.run(arguments, options).exitedCleanly();
    }

    static bool makeCertificates(const std::filesystem::path& folder) {
        const auto f = [&](const char* name) { return (folder / name).string(); };
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it. The IP entry has to match the host in `url()`, or a client that checks
        // the name refuses the certificate.
        std::ofstream(folder / "server.ext")
            << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        // Each step needs the files of the one before, and `&&` stops at the first failure: a
        // self-signed authority, then the server's key and signing request, then the certificate
        // signed by that authority. `-nodes` leaves the keys unencrypted, so nothing asks for a
        // passphrase.
        return run({"/usr/bin/openssl",
                    "req",
                    "-x509",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:P-256",
                    "-nodes",
                    "-keyout",
                    f("ca.key"),
                    "-out",
                    f("ca.pem"),
                    "-days",
                    "2",
                    "-subj",
                    "/CN=Duvela test CA",
                    "-addext",
                    "basicConstraints=critical,CA:TRUE",
                    "-addext",
                    "keyUsage=critical,keyCertSign"}) &&
               run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", f("server.key"), "-out",
                    f("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
               run({"/usr/bin/openssl", "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"),
                    "-CAkey", f("ca.key"), "-CAcreateserial", "-out", f("server.pem"), "-days", "2",
                    "-extfile", f("server.ext")});
    }

    void serve() {
        // A client that hangs up early (a refused download) makes the next write fail with EPIPE
        // instead of stopping the whole test program; blocked here, for this thread alone.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop_) {
            pollfd watch{listener_, POLLIN, 0};
            // Wakes at least every 50 ms to look at `stop_` again; a timeout and a poll error both
            // go round the loop.
            if (::poll(&watch, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A client that stops talking must not hold the server past the test.
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            // A failed handshake, such as a client refusing the certificate, skips the answer but
            // still goes through the cleanup, and is not counted as a request.
            if (SSL_accept(ssl) == 1) answer(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
    }

    void answer(SSL* ssl) {
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the headers; a request body is not waited for. A
        // close, error or receive timeout before that returns without an answer or a count.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // For "GET /a HTTP/1.1" the first space is at 3, so `start` is 4; the next is at 6, which
        // gives the two characters "/a". A query string stays part of the path.
        const auto start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        Answer found{404, "not found", {}, std::nullopt};
        {
            // The answer is copied under the lock, so a slow client cannot block `put` or
            // `requests` during the writes.
            std::lock_guard lock(mutex_);
            ++requests_[path];
            if (const auto it = answers_.find(path); it != answers_.end()) found = it->second;
        }
        std::string head = "HTTP/1.1 " + std::to_string(found.status) +
                           " X\r\nContent-Length: " + std::to_string(found.body.size()) +
                           "\r\nConnection: close\r\n";
        if (!found.location.empty()) head += "Location: " + found.location + "\r\n";
        head += "\r\n";
        std::string body = found.body;
        // With a body of 1000 bytes and `cutAfter` 300, the head announces 1000 and 300 are sent.
        // The `min` keeps a larger cut from padding the body with zero bytes.
        if (found.cutAfter) body.resize(std::min(*found.cutAfter, body.size()));
        const std::string all = head + body;
        for (std::size_t done = 0; done < all.size();) {
            const int n =
                SSL_write(ssl, all.data() + done,
                          static_cast<int>(std::min<std::size_t>(all.size() - done, 16384)));
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    std::filesystem::path caFile_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> requests_;
};

}  // namespace duvela::testing
