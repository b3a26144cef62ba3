#pragma once
// A local S3 server (s3rver) for tests: started on a loopback port of its choosing with its data in a
// temporary directory, the AWS environment pointed at it, stopped at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    // Port 0: the server picks its own port and names it in its "listening" line, so no
    // other process can take the port between our choice and its bind.
    std::string log = dir_ + ".log";
    std::vector<std::string> args{program, "-d", dir_, "-a", "127.0.0.1", "-p", "0", "--silent"};
    for (auto& b : buckets) {
      args.push_back("--configure-bucket");
      args.push_back(b);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    if (rc != 0) {
      std::filesystem::remove(log);
      stop();
      throw std::runtime_error("cannot start s3rver");
    }
    // Ready once it says where it listens; however slow a loaded machine makes its start, the
    // wait ends only with that line or with the server's exit.
    while ((port_ = listening_port(log)) == 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::filesystem::remove(log);
        stop();
        throw std::runtime_error("s3rver exited before it listened");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::filesystem::remove(log);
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
  // The port of the server's "S3rver listening on ADDRESS:PORT" line, 0 before it is written.
  static int listening_port(const std::string& log) {
    std::ifstream in(log);
    std::string line;
    const std::string mark = "S3rver listening on ";
    while (std::getline(in, line)) {
      auto at = line.find(mark);
      if (at == std::string::npos) continue;
      auto colon = line.rfind(':');
      if (colon == std::string::npos || colon < at) continue;
      return std::atoi(line.c_str() + colon + 1);
    }
    return 0;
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
