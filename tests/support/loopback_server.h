#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 for tests: answers every request
// with a fixed status (or never answers) and records what it received.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

struct ReceivedRequest {
    std::string head;    // request line and headers, as received
    std::string target;  // e.g. "/v1/operations"
};

class LoopbackServer {
public:
    enum class Answer { status, never };
    explicit LoopbackServer(int status, Answer answer = Answer::status);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string address() const;  // "http://127.0.0.1:<port>"
    int connections() const { return connections_; }
    std::vector<ReceivedRequest> requests() const;

private:
    void serve();
    void answer(int client);

    int status_;
    Answer answer_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_ = 0;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::vector<int> held_;  // connections that are never answered
    std::thread thread_;
};

}  // namespace vantrel::testing
