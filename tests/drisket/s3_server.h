#pragma once
// A local S3 server (s3rver) for tests: started on a free loopback port with its data in a
// temporary directory, the AWS environment pointed at it, stopped at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pellam::testing {

class S3Server {
 public:
  // Buckets created at start.
  explicit S3Server(std::vector<std::string> buckets) {
    std::string source = std::getenv("PELLAM_SOURCE_DIR") ? std::getenv("PELLAM_SOURCE_DIR") : PELLAM_SOURCE_DIR;
    std::string program = source + "/.tools/node_modules/.bin/s3rver";
    if (access(program.c_str(), X_OK) != 0) throw std::runtime_error("s3rver not found at " + program);
    std::string tmpl = (std::filesystem::temp_directory_path() / "drisket-s3-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary directory");
    dir_ = tmpl;
    port_ = free_port();
    std::vector<std::string> args{program, "-d", dir_, "-a", "127.0.0.1", "-p", std::to_string(port_), "--silent"};
    for (auto& b : buckets) {
      args.push_back("--configure-bucket");
      args.push_back(b);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The server's continuation tokens use a cipher that Node only offers from OpenSSL's
    // legacy provider.
    std::vector<std::string> env_strings{"NODE_OPTIONS=--openssl-legacy-provider"};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "NODE_OPTIONS=", 13) != 0) env_strings.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start s3rver");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepting()) {
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("s3rver did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    apply_env();
  }
  ~S3Server() { stop(); }
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // Points the AWS environment at this server (credentials, region, endpoint).
  void apply_env() const {
    setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
    setenv("AWS_REGION", "us-east-1", 1);
    setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
    setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
    setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
    unsetenv("AWS_PROFILE");
    unsetenv("AWS_SESSION_TOKEN");
    unsetenv("AWS_ENDPOINT_URL_S3");
    setenv("AWS_ENDPOINT_URL", endpoint().c_str(), 1);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& data_dir() const { return dir_; }

 private:
  static int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
  }
  bool accepting() const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace pellam::testing
