/*
 * Serves scripted HTTP answers on a loopback port, including slow, cut short, mislabelled and
 * endless ones, and records what was asked. One thread accepts connections and starts a worker for
 * each; the worker reads one request, logs it, looks up its route, answers and closes. mutex_
 * guards the routes, the log and the list of client sockets, while stopping_ is polled by every
 * loop that waits. Destruction stops the server and then joins the threads.
 */
#include "tests/support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {
// Steady time, so only differences between two values mean anything.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

loopback_http::loopback_http() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, which lets the kernel pick a free one; getsockname() below reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 64) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    socklen_t length = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Started last, because the loop uses listen_fd_ at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

loopback_http::~loopback_http() {
    stop();
    // The acceptor goes first: it alone adds to workers_, so the list can then be walked without
    // the lock. Holding mutex_ here would deadlock with workers that need it to finish.
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
}

std::string loopback_http::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void loopback_http::route(const std::string& target, const http_route& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier route for the same target. Workers copy their route, so an answer under
    // way keeps the old one.
    routes_[target] = answer;
}

void loopback_http::file(const std::string& target, const std::string& body) {
    http_route r;
    r.body = body;
    route(target, r);
}

void loopback_http::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.exchange(true)) return;
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    // Shut down but not closed: this wakes the worker, which still owns the descriptor and closes
    // it itself. Entries of -1 are already closed.
    for (int fd : client_fds_)
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void loopback_http::stop_after(int requests) { stop_after_ = requests; }

std::vector<http_request> loopback_http::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<std::string> loopback_http::targets() const {
    std::vector<std::string> out;
    for (const http_request& r : requests()) out.push_back(r.target);
    return out;
}

void loopback_http::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping_ when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock that stop() holds: either stop() finds this socket in
        // client_fds_, or the socket is closed here.
        if (stopping_) {
            close(fd);
            break;
        }
        client_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
    close(listen_fd_);
    listen_fd_ = -1;
}

bool loopback_http::send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // One call may send only part of the bytes. MSG_NOSIGNAL turns a vanished client into an
        // error instead of SIGPIPE.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool loopback_http::wait_or_stop(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        // Sleeps in slices of at most 5 ms, so a long wait ends soon after stop().
        std::this_thread::sleep_for(std::chrono::milliseconds(ms < 5 ? ms : 5));
    }
    return !stopping_;
}

void loopback_http::serve(int fd) {
    // The request: up to the blank line (bounded; bodies are not read).
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    http_request request;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // Splits at the first and last space, so a target may hold spaces: "GET /a b HTTP/1.1" gives
    // "/a b". With fewer than two spaces the target stays empty and no answer is sent.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 != std::string::npos && sp2 > sp1) {
        request.method = first.substr(0, sp1);
        request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    // at stands on the line break before the next header line.
    for (size_t at = line_end; at != std::string::npos && at + 2 < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Header names ignore case, so they are stored in lower case; a repeated header keeps
            // its last value.
            for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t v = line.find_first_not_of(' ', colon + 1);
            request.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        at = next;
    }

    http_route answer;
    answer.status = 404;
    answer.body = "<html>not found</html>";
    int count;
    request.start_ms = now_ms();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before answering, so requests() also shows a request still being held. The worker
        // keeps its position, not a pointer, because the log may move as it grows.
        log_.push_back(request);
        count = static_cast<int>(log_.size());
        auto it = routes_.find(request.target);
        if (it != routes_.end()) answer = it->second;
    }
    int now_open = ++open_;
    // Raises the maximum without a lock. A failed exchange reloads seen: with 3 open and a maximum
    // another thread has just set to 4, the loop ends.
    for (int seen = max_open_.load(); now_open > seen && !max_open_.compare_exchange_weak(seen, now_open);) {
    }

    if (!request.target.empty() && (answer.hold_ms == 0 || wait_or_stop(answer.hold_ms))) {
        const char* reason = answer.status == 200 ? "OK" : answer.status == 404 ? "Not Found" : "Status";
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\nConnection: close\r\n";
        // An announce of -2 means chunked, 0 or more is sent as the length whatever the body
        // holds, and other values give the true size.
        const bool chunked = answer.announce == -2;
        if (chunked)
            out += "Transfer-Encoding: chunked\r\n";
        else
            out += "Content-Length: " +
                   std::to_string(answer.announce >= 0 ? answer.announce : static_cast<long long>(answer.body.size())) +
                   "\r\n";
        if (!answer.location.empty()) out += "Location: " + answer.location + "\r\n";
        for (const std::string& h : answer.headers) out += h + "\r\n";
        out += "\r\n";
        bool ok = send_all(fd, out);
        if (ok && answer.stall_ms) ok = wait_or_stop(answer.stall_ms);
        // The length announced above ignores the cut: a 1000-byte body cut after 300 still
        // promises 1000.
        std::string body = answer.body.substr(0, std::min(answer.cut_after, answer.body.size()));
        if (ok && chunked) {
            char size[32];
            snprintf(size, sizeof size, "%zx\r\n", body.size());
            // An empty body is skipped because a chunk of size zero would end the answer. Sizes
            // are hexadecimal: 300 bytes are sent as 12c.
            if (!body.empty()) ok = send_all(fd, size + body + "\r\n");
            while (ok && answer.endless && !stopping_) ok = send_all(fd, "4000\r\n" + std::string(0x4000, 0) + "\r\n");
            if (ok) send_all(fd, "0\r\n\r\n");
        } else if (ok && answer.drip_ms) {
            // One byte per send: 1000 bytes at 5 ms take at least 5 seconds.
            for (size_t i = 0; ok && i < body.size(); i++)
                ok = send_all(fd, body.substr(i, 1)) && wait_or_stop(answer.drip_ms);
        } else if (ok) {
            ok = send_all(fd, body);
            while (ok && answer.endless && !stopping_) ok = send_all(fd, std::string(0x4000, 0));
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_[static_cast<size_t>(count - 1)].end_ms = now_ms();
    }
    // Closing with unread input could reset the connection and lose the end of the answer, so only
    // the sending side ends here.
    shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    for (int i = 0; i < 20 && !stopping_; i++) {
        // A silent client is given about a second (20 waits of 50 ms); whatever it still sends is
        // discarded.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    --open_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared and closed under one lock, or stop() could shut down a newer connection that got
        // the same number.
        for (int& f : client_fds_)
            if (f == fd) f = -1;
        close(fd);
    }
    // stop() takes mutex_ itself, so it must run after the block above releases it. With a limit
    // of 3, the third logged request is answered first, then the server stops.
    if (stop_after_ >= 0 && count >= stop_after_) stop();
}
