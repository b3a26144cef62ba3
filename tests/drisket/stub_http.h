/*
 * Serves canned replies to a client under test: the constructor binds a loopback port chosen by
 * the kernel and starts a thread, which accepts one connection at a time, parses the request and
 * sends back what the handler makes of it. Each parsed request is stored under the mutex before
 * the handler runs, so a client that has its reply will find its request in the recorded list. The
 * destructor raises the stop flag and joins the thread before it closes the listening socket.
 */
#pragma once
// A one-thread HTTP server on the loopback interface that answers every request with what a
// handler returns, and records the requests: for S3 answers that a real server will not
// give on demand (refusals, region redirects). One request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellam::testing {

struct StubRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct StubResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class StubHttpServer {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  explicit StubHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on the loopback interface");
    // The port was left at zero for bind, so the one the kernel picked has to be read back before
    // endpoint() can name it.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StubHttpServer() {
    stop_ = true;
    // The thread still polls fd_, so the descriptor may be closed only after the join.
    thread_.join();
    close(fd_);
  }
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop look at stop_ again; a plain accept would block, and the
      // join in the destructor with it.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      close(c);
    }
  }

  void answer(int c) {
    std::string in;
    char buf[4096];
    size_t head_end;
    // A read may run past the blank line; the surplus stays in the buffer and counts as body
    // below.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    StubRequest r;
    size_t line_end = in.find("\r\n");
    std::string line = in.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so six characters from index 4 are
    // taken.
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    while (pos < head_end) {
      size_t e = in.find("\r\n", pos);
      std::string h = in.substr(pos, e - pos);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A repeated header keeps its last value.
      r.headers[name] = value;
      pos = e + 2;
    }
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // The body is read and dropped: closing a socket with unread input can reset the connection
    // and lose the reply.
    while (in.size() - head_end - 4 < want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    {
      // The lock ends with this block, so a handler may itself call requests().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
    }
    StubResponse resp = handler_(r);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " Stub\r\nConnection: close\r\n";
    for (auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
    // A HEAD reply announces the body's length but carries no body.
    if (r.method != "HEAD") out += resp.body;
    for (size_t done = 0; done < out.size();) {
      // The client may have given up: no SIGPIPE for the test process.
      ssize_t n = send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
};

}  // namespace pellam::testing
