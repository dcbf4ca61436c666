#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests that drive a real HTTP client
// (curl). It answers GET requests from a fixed table of canned responses
// (404 for any other path), serves one connection at a time, and stops by
// itself when destroyed, when stop() is called or when its lifetime ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin::test {

struct CannedResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
};

class LocalHttpServer {
public:
    // Binds an ephemeral port on 127.0.0.1 and starts serving; throws
    // std::runtime_error when the socket cannot be set up.
    explicit LocalHttpServer(std::map<std::string, CannedResponse> routes,
                             std::chrono::seconds lifetime = std::chrono::seconds(120));
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // The request targets received so far, in order.
    std::vector<std::string> requested_paths() const;
    // Closes the listening socket and joins the serving thread; afterwards
    // connections to the port are refused.
    void stop();

private:
    void serve(std::chrono::steady_clock::time_point deadline);
    void answer(int client);

    std::map<std::string, CannedResponse> routes_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

} // namespace tarvelin::test
