// Round trips, bulk rates and memory of the plugin connection, as one run of fixed counts.
// Prints "figure<TAB>value<TAB>unit" lines on standard output (details on standard error), the
// form bench/compare joins with the loopback TCP and gRPC reference figures of the same run.
//
//   roundtrip_bench [--load N] [--only NAME] [--count N] [--plugin PATH] [--window BYTES]
//
// --load N (or LE_BENCH_LOAD=N; "auto" means 2 x nproc) starts N spinning processes first, which
// end with this program. --only runs one figure (resources, skein_threads, skein_fork, bulk_1,
// bulk_64, idle_memory, plugin_rss); --count sets its timed round trips. --window sets the
// sessions' MaxStreamWindowSize for the bulk figures (default 262144, the default
// configuration); other windows add "_window" and the size to the bulk figures' names.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "bench/support/busy_processes.h"
#include "bench/support/fail.h"
#include "bench/support/heap_count.h"
#include "bench/support/loopback.h"
#include "bench/support/proc_status.h"
#include "skein/session.h"
#include "skein/stream.h"
#include "tools/driver/plugin_session.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = size_t{64} << 10;  // bulk writes and reads, as the reference does
constexpr int kParallelStreams = 64;
constexpr int kIdleStreams = 1000;  // a session takes at most 1,024 open streams
constexpr int kBulkRuns = 5;
constexpr uint32_t kDefaultWindow = 262144;  // the default configuration's MaxStreamWindowSize

struct Options {
  int load = 0;
  std::string only;
  int count = -1;  // timed round trips; -1: each figure's own default
  std::string plugin;
  uint32_t window = kDefaultWindow;
};

void Figure(const std::string& name, double value, const char* unit) {
  std::printf(std::string_view(unit) == "ratio" ? "%-44s %12.3f  %s\n" : "%-44s %12.1f  %s\n",
              name.c_str(), value, unit);
  std::fflush(stdout);
}

// Nearest-rank percentile of sorted samples.
double Percentile(const std::vector<double>& sorted, double p) {
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

// The context switches of the threads of these processes.
long SwitchesOf(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t pid : pids) {
    long n = ContextSwitches(pid);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

// Times `count` calls of `once` after `warmup` untimed ones; prints p50, p99 and mean in µs, and
// the context switches per call of every thread of this process and of `others`, counted over
// the timed calls alone (so start-up and warm-up do not blur it).
void TimeRoundTrips(const std::string& name, int warmup, int count,
                    const std::function<void()>& once, std::vector<pid_t> others = {}) {
  for (int i = 0; i < warmup; i++) once();
  if (count <= 0) return;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  others.push_back(::getpid());
  long switches = SwitchesOf(others);
  double total = 0;
  for (int i = 0; i < count; i++) {
    auto t0 = Clock::now();
    once();
    double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    us.push_back(d);
    total += d;
  }
  long after = SwitchesOf(others);
  std::sort(us.begin(), us.end());
  Figure(name + "_p50", Percentile(us, 50), "us");
  Figure(name + "_p99", Percentile(us, 99), "us");
  Figure(name + "_mean", total / count, "us");
  if (switches >= 0 && after >= 0) {
    Figure(name + "_switches", static_cast<double>(after - switches) / count, "per_call");
  }
  std::fprintf(stderr, "%s: %d round trips, min %.1f us, max %.1f us\n", name.c_str(), count,
               us.front(), us.back());
}

// --- skein over a loopback TCP pair -------------------------------------------------------

void SkeinThreads(int count) {
  auto p = MakeSkeinPair();
  auto s = OpenPair(p);
  std::thread echo([&] { Echo(*s.in); });
  TimeRoundTrips("skein.threads.pingpong_64B", 1000, count, [&s] { Ping(*s.out); });
  s.out->Close();
  echo.join();
  p.client->Close();
  p.server->Close();
}

// The far end is a forked child, as a plugin is to its host. Run before this process starts
// any thread of its own.
void SkeinFork(int count) {
  auto tcp = MakeTcpPair();
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(300);
    tcp.dialed.reset();  // closes this copy only; Close would shut the socket down for both
    auto s = skein::Server(tcp.accepted, SessionConfig());
    if (s.err) ::_exit(2);
    auto in = s.value->AcceptStream();
    if (in.err) ::_exit(3);
    Echo(*in.value);
    s.value->Close();
    ::_exit(0);
  }
  tcp.accepted.reset();
  auto c = skein::Client(tcp.dialed, SessionConfig());
  Check(c.err, "client session");
  auto out = c.value->OpenStream();
  Check(out.err, "open stream");
  TimeRoundTrips("skein.fork.pingpong_64B", 1000, count, [&out] { Ping(*out.value); }, {pid});
  out.value->Close();
  c.value->Close();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the echo child failed");
}

// --- bulk ---------------------------------------------------------------------------------

// Moves `each` bytes on every pair at once, the writers released together, and returns MB/s
// (10^6 bytes a second) from the release until every reader has read all and acknowledged
// with one byte.
double Transfer(std::vector<StreamPair>& pairs, size_t each) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& s : pairs) {
    threads.emplace_back([&s, each] {
      ReadAll(*s.in, each, kChunk);
      char ack = 'a';
      Check(s.in->Write(&ack, 1).err, "ack write");
    });
    threads.emplace_back([&s, &go, each] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      WriteAll(*s.out, each, kChunk);
      char ack;
      Check(base::ReadFull(*s.out, &ack, 1), "ack read");
    });
  }
  auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(each * pairs.size()) / s / 1e6;
}

// One loopback TCP connection of plain blocking sockets, moved through as the raw TCP
// reference does it: send and recv calls of kChunk bytes, TCP_NODELAY on.
class RawConn {
 public:
  RawConn() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Fail("raw listen");
    }
    out_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (out_ < 0 || ::connect(out_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Fail("raw connect");
    }
    in_ = ::accept(l, nullptr, nullptr);
    ::close(l);
    if (in_ < 0) Fail("raw accept");
    int one = 1;
    for (int fd : {in_, out_}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() {
    ::close(in_);
    ::close(out_);
  }

  // Moves total bytes and returns MB/s, timed as Transfer times a run: from the first write
  // until the reader has read all and acknowledged with one byte.
  double Transfer(size_t total) {
    std::vector<char> buf(kChunk, 'r');
    std::thread reader([this, total] {
      std::vector<char> in(kChunk);
      for (size_t got = 0; got < total;) {
        ssize_t k = ::recv(in_, in.data(), std::min(kChunk, total - got), 0);
        if (k <= 0) Fail("raw recv");
        got += static_cast<size_t>(k);
      }
      if (::send(in_, "a", 1, 0) != 1) Fail("raw ack send");
    });
    auto t0 = Clock::now();
    for (size_t sent = 0; sent < total;) {
      ssize_t k = ::send(out_, buf.data(), std::min(kChunk, total - sent), 0);
      if (k <= 0) Fail("raw send");
      sent += static_cast<size_t>(k);
    }
    char ack;
    if (::recv(out_, &ack, 1, MSG_WAITALL) != 1) Fail("raw ack recv");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    reader.join();
    return static_cast<double>(total) / s / 1e6;
  }

 private:
  int in_ = -1;
  int out_ = -1;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median MB/s of kBulkRuns transfers on `streams` streams of one session pair with that window.
// Then as many runs of the same bytes over one raw loopback TCP connection, so that the ratio
// of the two is taken within seconds on a machine whose speed wanders from minute to minute;
// the median of the runs' ratios, first with first, is printed too. The raw runs come after
// all of the session's: run between them, each left the next session run some 10% slower.
void Bulk(std::string name, int streams, size_t each, uint32_t window) {
  if (window != kDefaultWindow) name += "_window" + std::to_string(window);
  auto p = MakeSkeinPair(window);
  std::vector<StreamPair> pairs;
  for (int i = 0; i < streams; i++) pairs.push_back(OpenPair(p));
  Transfer(pairs, std::min(each, size_t{16} << 20));  // warm-up
  std::vector<double> rates, rawRates, ratios;
  for (int i = 0; i < kBulkRuns; i++) rates.push_back(Transfer(pairs, each));
  {
    RawConn raw;
    raw.Transfer(size_t{16} << 20);  // warm-up
    for (int i = 0; i < kBulkRuns; i++) {
      rawRates.push_back(raw.Transfer(each * pairs.size()));
      ratios.push_back(rates[static_cast<size_t>(i)] / rawRates.back());
    }
  }
  std::fprintf(stderr, "%s: MB/s of %d runs, then raw TCP's:", name.c_str(), kBulkRuns);
  for (int i = 0; i < kBulkRuns; i++) {
    std::fprintf(stderr, " %.0f (raw %.0f)", rates[static_cast<size_t>(i)],
                 rawRates[static_cast<size_t>(i)]);
  }
  std::fprintf(stderr, "\n");
  Figure(name, Median(rates), "MB/s");
  Figure(name + "_raw_after", Median(rawRates), "MB/s");
  Figure(name + "_of_raw_after", Median(ratios), "ratio");
  for (auto& s : pairs) {
    s.out->Close();
    s.in->Close();
  }
  p.client->Close();
  p.server->Close();
}

// --- memory -------------------------------------------------------------------------------

// Heap held per open, idle stream (both sessions together), and the resident-set growth.
void IdleMemory() {
  auto p = MakeSkeinPair();
  std::vector<StreamPair> streams;
  streams.reserve(kIdleStreams);
  const int64_t heap0 = HeapInUse();
  const long rss0 = VmRssKiB(::getpid());
  for (int i = 0; i < kIdleStreams; i++) streams.push_back(OpenIdlePair(p));
  const int64_t heap1 = HeapInUse();
  const long rss1 = VmRssKiB(::getpid());
  Figure("skein.idle_stream_heap", static_cast<double>(heap1 - heap0) / kIdleStreams, "bytes");
  Figure("skein.idle_stream_rss", static_cast<double>(rss1 - rss0) * 1024.0 / kIdleStreams,
         "bytes");
  for (auto& s : streams) s.out->Close();
  p.client->Close();
  p.server->Close();
}

// --- the plugin ---------------------------------------------------------------------------

std::unique_ptr<driver::PluginSession> StartPlugin(const Options& o) {
  driver::PluginOptions popts;
  popts.path = o.plugin.empty() ? driver::DefaultPluginPath() : o.plugin;
  auto [session, err] = driver::PluginSession::Start(popts);
  Check(err, "starting the plugin");
  return std::move(session);
}

void PluginRss(const Options& o) {
  auto session = StartPlugin(o);
  Figure("plugin.rss_after_handshake", static_cast<double>(VmRssKiB(session->pid())), "KiB");
  session->Stop();
}

void Resources(const Options& o, int count) {
  auto session = StartPlugin(o);
  auto& provider = session->provider();
  TimeRoundTrips(
      "plugin.resources", 200, count,
      [&provider] {
        if (provider.Resources().empty()) Fail("\"Plugin.Resources\" gave no resource types");
      },
      {session->pid()});
  session->Stop();
}

int ParseCount(const char* v) {
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 0 || n > 10000000) Fail(std::string("bad count: ") + v);
  return static_cast<int>(n);
}

int ParseLoad(const char* v) {
  if (std::string_view(v) == "auto") return 2 * static_cast<int>(std::thread::hardware_concurrency());
  const int n = ParseCount(v);
  if (n > 4096) Fail(std::string("bad load count: ") + v);
  return n;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  if (const char* v = std::getenv("LE_BENCH_LOAD"); v && *v) o.load = ParseLoad(v);
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--load") {
      o.load = ParseLoad(value());
    } else if (a == "--only") {
      o.only = value();
    } else if (a == "--count") {
      o.count = ParseCount(value());
    } else if (a == "--plugin") {
      o.plugin = value();
    } else if (a == "--window") {
      const char* v = value();
      const int n = ParseCount(v);
      if (n < static_cast<int>(kDefaultWindow)) Fail(std::string("bad window: ") + v);
      o.window = static_cast<uint32_t>(n);
    } else if (a.rfind("--benchmark_", 0) == 0) {
      // Google Benchmark flags given to every benchmark by ./dev bench: not used here.
    } else {
      Fail("unknown argument " + std::string(a));
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // The multiplexer's and the host side's log lines would mix into the figures.
  driver::RouteHostLog(nullptr);
  bench::BusyProcesses load(o.load);
  std::fprintf(stderr, "roundtrip_bench: %u cores, %d busy processes\n",
               std::thread::hardware_concurrency(), o.load);
  auto want = [&](const char* name) { return o.only.empty() || o.only == name; };
  auto count = [&](int dflt) { return o.count >= 0 ? o.count : dflt; };
  // Forks first, while this process has no threads of its own.
  if (want("skein_fork")) SkeinFork(count(20000));
  if (want("skein_threads")) SkeinThreads(count(20000));
  if (want("plugin_rss")) PluginRss(o);
  if (want("resources")) Resources(o, count(3000));
  if (want("bulk_1")) Bulk("skein.threads.bulk_1stream", 1, size_t{256} << 20, o.window);
  if (want("bulk_64")) {
    Bulk("skein.threads.bulk_64streams", kParallelStreams, size_t{32} << 20, o.window);
  }
  if (want("idle_memory")) IdleMemory();
  return 0;
}
