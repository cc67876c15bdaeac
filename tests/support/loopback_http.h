// A small HTTP/1.1 server on 127.0.0.1 for the client's HTTP download tests:
// a port the system picks, one thread per connection, one response per
// connection ("Connection: close"). The test gives each path its answer
// (status, body, headers, a lying length, a redirect, a stall, a drip, a
// body that never ends, a connection cut mid-body) and reads back every
// request it saw, with its headers, and how many were open at once.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct http_route {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra header lines ("Name: value")
    long long announce = -1;           // Content-Length sent; -1: the body's size; -2: none (chunked body)
    std::string location;              // a Location header (with a 3xx status)
    size_t cut_after = std::string::npos;  // close the connection after this many body bytes
    int stall_ms = 0;                  // after the headers, wait this long before the body
    int drip_ms = 0;                   // send the body a byte at a time, this far apart
    bool endless = false;              // after the body, keep sending zero bytes until stopped
    int hold_ms = 0;                   // wait this long before answering at all
};

struct http_request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names lowered
    double start_ms = 0, end_ms = 0;  // steady-clock times: request read, response sent
};

struct loopback_http {
    loopback_http();   // listening at once
    ~loopback_http();  // stops
    loopback_http(const loopback_http&) = delete;
    loopback_http& operator=(const loopback_http&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/"
    std::string base_url() const;
    // The answer for a request target ("/basekv/maps/x.bsp"); any other
    // target gets a 404 with a short body.
    void route(const std::string& target, const http_route& answer);
    void file(const std::string& target, const std::string& body);  // a plain 200
    // Stops listening and ends every open connection; later connections
    // are refused. Safe to call twice.
    void stop();
    // After this many requests, the server stops (the rest are refused).
    void stop_after(int requests);

    std::vector<http_request> requests() const;  // in arrival order
    std::vector<std::string> targets() const;
    int max_open() const { return max_open_.load(); }  // most requests open at once

   private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0}, max_open_{0};
    std::atomic<int> stop_after_{-1};
    mutable std::mutex mutex_;
    std::map<std::string, http_route> routes_;
    std::vector<http_request> log_;
    std::vector<int> client_fds_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;

    void accept_loop();
    void serve(int fd);
    bool send_all(int fd, const std::string& bytes);
    bool wait_or_stop(int ms);
};
