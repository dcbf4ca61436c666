#include "tests/support/local_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvelin::test {
namespace {

constexpr std::size_t kMaxRequestBytes = 16 * 1024;

const char* reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void send_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

LocalHttpServer::LocalHttpServer(std::map<std::string, CannedResponse> routes,
                                 std::chrono::seconds lifetime)
    : routes_(std::move(routes))
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int saved = errno;
        ::close(listen_fd_);
        throw std::runtime_error(std::string("bind/listen on 127.0.0.1: ") + std::strerror(saved));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&LocalHttpServer::serve, this,
                          std::chrono::steady_clock::now() + lifetime);
}

LocalHttpServer::~LocalHttpServer() { stop(); }

std::string LocalHttpServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> LocalHttpServer::requested_paths() const
{
    std::lock_guard lock(mutex_);
    return requested_;
}

void LocalHttpServer::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void LocalHttpServer::serve(std::chrono::steady_clock::time_point deadline)
{
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, 50);
        if (ready <= 0)
            continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        answer(client);
        ::close(client);
    }
}

void LocalHttpServer::answer(int client)
{
    timeval timeout{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
    }

    // Request line: METHOD SP target SP version
    const std::size_t first_space = request.find(' ');
    const std::size_t second_space =
        first_space == std::string::npos ? std::string::npos : request.find(' ', first_space + 1);
    if (second_space == std::string::npos)
        return;
    const std::string method = request.substr(0, first_space);
    const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
    {
        std::lock_guard lock(mutex_);
        requested_.push_back(target);
    }

    CannedResponse response{404, "not found\n", "text/plain"};
    if (auto it = routes_.find(target); it != routes_.end())
        response = it->second;

    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " +
                        reason_phrase(response.status) + "\r\n";
    reply += "Content-Type: " + response.content_type + "\r\n";
    reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    if (method != "HEAD")
        reply += response.body;
    send_all(client, reply);
    ::shutdown(client, SHUT_WR);
}

} // namespace tarvelin::test
