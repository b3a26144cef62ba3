// Whether a large output file is written faster by several threads than by one: BYTES bytes
// go to a file in DIR by one thread with write() (as the rows files are written), by THREADS
// threads with pwrite() at known offsets, and by THREADS threads copying into a shared
// mapping of the file sized first. The ways take turns round by round; per way it prints
// the median wall and processor (user+sys) time and the ratio to one thread. Run it on each
// file system outputs go to (ext4, tmpfs): buffered writes to one file take the file's lock,
// so threads gain only where the copy into the page cache is not what limits.
//   write_split_bench BYTES DIR [THREADS=4] [ROUNDS=5]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t PIECE = 256 << 10;  // the rows writers' piece

double cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool write_all(int fd, const char* p, size_t n, off_t at, bool positioned) {
  while (n > 0) {
    ssize_t w = positioned ? ::pwrite(fd, p, n, at) : ::write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

// Piece i of the file goes to thread i % threads: neighbouring pieces are written together.
template <typename Piece>
void split(size_t bytes, int threads, Piece piece) {
  const size_t pieces = (bytes + PIECE - 1) / PIECE;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([=] {
      for (size_t i = size_t(t); i < pieces; i += size_t(threads)) piece(i * PIECE, std::min(PIECE, bytes - i * PIECE));
    });
  for (auto& t : ts) t.join();
}

bool one_way(const std::string& way, const std::string& path, size_t bytes, int threads,
             const std::vector<char>& text) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  if (way == "write") {
    for (size_t at = 0; at < bytes && ok; at += PIECE)
      ok = write_all(fd, text.data(), std::min(PIECE, bytes - at), 0, false);
  } else if (way == "pwrite") {
    split(bytes, threads, [&](size_t at, size_t n) {
      if (!write_all(fd, text.data(), n, off_t(at), true)) ok = false;
    });
  } else {
    ok = ::ftruncate(fd, off_t(bytes)) == 0;
    void* m = ok ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ok = m != MAP_FAILED;
    if (ok) {
      char* base = static_cast<char*>(m);
      split(bytes, threads, [&](size_t at, size_t n) { std::memcpy(base + at, text.data(), n); });
      ::munmap(m, bytes);
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: write_split_bench BYTES DIR [THREADS] [ROUNDS]\n");
    return 2;
  }
  const size_t bytes = std::strtoull(argv[1], nullptr, 10);
  const std::string path = std::string(argv[2]) + "/write_split_bench.scratch";
  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const std::vector<char> text(PIECE, 'x');
  const std::vector<std::string> ways = {"write", "pwrite", "mmap"};
  std::vector<std::vector<double>> wall(ways.size()), proc(ways.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < ways.size(); ++k) {
      const size_t w = (k + size_t(r)) % ways.size();  // the order rotates
      const double w0 = now(), c0 = cpu();
      if (!one_way(ways[w], path, bytes, threads, text)) {
        std::fprintf(stderr, "write_split_bench: %s to %s failed: %s\n", ways[w].c_str(), path.c_str(),
                     std::strerror(errno));
        return 1;
      }
      wall[w].push_back(now() - w0);
      proc[w].push_back(cpu() - c0);
    }
  const double base = median(wall[0]);
  for (size_t w = 0; w < ways.size(); ++w)
    std::printf("%-7s %d thread(s): wall %.3f s, cpu %.3f s, wall/one thread %.2f (medians of %d, %zu bytes)\n",
                ways[w].c_str(), w == 0 ? 1 : threads, median(wall[w]), median(proc[w]), median(wall[w]) / base, rounds,
                bytes);
  return 0;
}
