/*
 * Runs a small HTTP server on one background thread: the constructor opens the listener and starts
 * the thread, which takes connections one after another, records each request and sends the fixed
 * status or holds the connection open. The recorded requests are shared with the test under a
 * mutex, the connection count as an atomic. The destructor wakes the thread through a pipe and
 * joins it before closing any descriptor.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vantrel::testing {

LoopbackServer::LoopbackServer(int status, Answer answer) : status_(status), answer_(answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address names port 0, so the kernel picks a free one and getsockname reads it back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot start the loopback server");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    // Until the join above, held_ belongs to the thread.
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string LoopbackServer::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::serve() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake pipe is checked first, so a stop wins over a connection waiting at the same
        // time.
        if (fds[1].revents) return;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        answer(client);
    }
}

void LoopbackServer::answer(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t count = ::read(client, buffer, sizeof buffer);
        if (count <= 0) break;
        head.append(buffer, static_cast<std::size_t>(count));
    }
    // In "GET /v1/operations HTTP/1.1" the spaces are at 3 and 18, so the target is the 14
    // characters from 4.
    auto first_space = head.find(' ');
    auto second_space = head.find(' ', first_space + 1);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({head, first_space == std::string::npos
                                       ? std::string()
                                       : head.substr(first_space + 1, second_space - first_space - 1)});
        if (answer_ == Answer::never) {
            held_.push_back(client);
            return;
        }
    }
    std::string response = "HTTP/1.1 " + std::to_string(status_) + " Test\r\nConnection: close\r\n";
    // HTTP allows no body with 204 or 304; the other statuses from 200 up carry the two bytes of
    // "{}".
    if (status_ >= 200 && status_ != 204 && status_ != 304) response += "Content-Length: 2\r\n\r\n{}";
    else response += "\r\n";
    (void)!::write(client, response.data(), response.size());
    ::shutdown(client, SHUT_WR);
    ::close(client);
}

}  // namespace vantrel::testing
