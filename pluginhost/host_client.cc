/*
 * Starts a plugin as a child process, reads its handshake line and talks to it over one
 * multiplexed TCP connection. HostClient::Launch chains the steps: PluginProcess::Start forks and
 * execs, ReadHandshake checks a line from the child's stdout, and HostConnection::Connect dials
 * the address found there and opens the session. Separate threads copy the child's stderr and two
 * of the connection's streams into sinks, and another runs the broker that Dispense dials through.
 * HostClient::Stop asks the plugin to quit, kills it if it outlasts exit_timeout and then closes
 * the connection.
 */
#include "pluginhost/host_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "base/net.h"
#include "base/strconv.h"
#include "skein/config.h"
#include "skein/stream.h"

extern char** environ;

namespace pluginhost {

namespace {

// Copies a stream into a sink until the stream ends.
void Forward(std::shared_ptr<base::Conn> from, std::shared_ptr<base::Writer> to) {
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = from->Read(buf, sizeof buf);
    // Bytes may come back together with an error, so they are written before the error ends the
    // loop.
    if (n > 0 && to) to->Write(std::string_view(buf, n));
    if (err) return;
  }
}

// Copies a descriptor into a sink until it ends.
void ForwardFd(int fd, std::shared_ptr<base::Writer> to) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Without a sink the data is still read and dropped, because a child writing to a full pipe
    // would block.
    if (to) to->Write(std::string_view(buf, static_cast<size_t>(n)));
  }
}

std::vector<std::string> ChildEnv(const LaunchOptions& opts) {
  // The map keeps one entry per name and the last one added wins: an inherited "A=1" followed by
  // "A=2" in opts.env gives the child only "A=2".
  std::map<std::string, std::string> vars;
  auto add = [&](std::string_view entry) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  };
  if (opts.inherit_env) {
    for (char** e = environ; e && *e; ++e) add(*e);
  }
  for (const auto& e : opts.env) add(e);
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

int DecodeStatus(int status) {
  // An exit with code 3 gives 3, while death by signal 9 gives -9.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

std::vector<std::string> HandshakeEnv(const HandshakeConfig& handshake, int min_port,
                                      int max_port) {
  return {handshake.MagicCookieKey + "=" + handshake.MagicCookieValue,
          "PLUGIN_MIN_PORT=" + std::to_string(min_port),
          "PLUGIN_MAX_PORT=" + std::to_string(max_port)};
}

// ---- PluginProcess ----

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const LaunchOptions& opts) {
  auto [out, oerr] = base::MakePipe();
  if (oerr) return {nullptr, oerr};
  auto [errp, eerr] = base::MakePipe();
  if (eerr) return {nullptr, eerr};
  // The child reports a failed exec on this pipe; a successful exec closes it unwritten.
  auto [report, rerr] = base::MakePipe();
  if (rerr) return {nullptr, rerr};

  // Everything the child needs is made here: between fork and exec it may only make calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> env = ChildEnv(opts);
  // These pointers lead into the strings of env, so env must stay unchanged until the child has
  // called execve.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = opts.path;
  char* argv[] = {path.data(), nullptr};
  const int out_fd = out.write.get(), err_fd = errp.write.get(), report_fd = report.write.get();
  // Taken before the fork, so that the child can compare it with its own view of its parent.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return {nullptr, base::Errorf("starting {}: fork: {}", path, base::ErrnoText(errno))};
  if (pid == 0) {
    // The plugin ends with the thread that started it. A host that died before the signal
    // was armed would leave the child with another parent already: it ends at once then.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    int e = 0;
    // The copies made by dup2 do not carry a close-on-exec flag, so descriptors 0, 1 and 2 stay
    // open in the plugin.
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      e = errno;
    } else {
      ::execve(path.c_str(), argv, envp.data());
      // execve returns only when it has failed, so errno is meaningful here.
      e = errno;
    }
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  // The parent must drop its own write ends. While it held them, the read of the report pipe below
  // would not see its end after a successful exec, and neither would later reads of stdout and
  // stderr.
  out.write.reset();
  errp.write.reset();
  report.write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // Zero bytes mean that the pipe closed without a report; any bytes are the child's errno.
  if (n > 0) {
    int status;
    // The failed child is reaped here because no PluginProcess will exist to do it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {nullptr, base::Errorf("starting {}: {}", path, base::ErrnoText(child_errno))};
  }
  return {std::unique_ptr<PluginProcess>(new PluginProcess(pid, std::move(out.read),
                                                           std::move(errp.read), opts.stderr_sink)),
          base::Error()};
}

PluginProcess::PluginProcess(pid_t pid, base::UniqueFd out, base::UniqueFd err,
                             std::shared_ptr<base::Writer> sink)
    : pid_(pid), stdout_(std::move(out)) {
  // The thread owns the descriptor and its share of the sink, so it does not touch this object's
  // members while it runs.
  stderr_copy_ = std::thread([fd = std::move(err), sink = std::move(sink)] {
    ForwardFd(fd.get(), sink);
  });
}

PluginProcess::~PluginProcess() {
  // A zero timeout checks the child once without sleeping, so one that has already exited is
  // reaped and not signalled.
  if (!Wait(base::Duration::zero())) {
    Kill();
  }
  if (stderr_copy_.joinable()) stderr_copy_.join();
}

base::Result<std::string> PluginProcess::ReadLine(base::Duration timeout) {
  base::TimePoint deadline = base::DeadlineAfter(timeout);
  for (;;) {
    // The buffer is searched before the deadline is checked, so a line that has already arrived is
    // returned even with no time left. Text after the newline stays for the next call.
    size_t nl = stdout_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = stdout_buf_.substr(0, nl);
      stdout_buf_.erase(0, nl + 1);
      return {line, base::Error()};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      base::Clock::now());
    if (left.count() <= 0) return {"", base::Error::New("timeout waiting for the plugin's handshake")};
    pollfd p{stdout_.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return {"", base::Errorf("poll: {}", base::ErrnoText(errno))};
    // After a timeout or an interrupted poll the loop starts again and works out the remaining
    // time afresh.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(stdout_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", base::Errorf("read: {}", base::ErrnoText(errno))};
    if (n == 0) {
      // At the end of the stream an unfinished line is handed out first: "ab\ncd" gives "ab", then
      // "cd", and only then kEOF.
      if (stdout_buf_.empty()) return {"", base::kEOF};
      std::string line;
      line.swap(stdout_buf_);
      return {line, base::Error()};
    }
    stdout_buf_.append(buf, static_cast<size_t>(n));
  }
}

base::Result<HandshakeInfo> PluginProcess::ReadHandshake(unsigned protocol_version,
                                                        base::Duration timeout) {
  auto [line, err] = ReadLine(timeout);
  // Only an end with nothing buffered lands here; a partial last line goes to the parser and fails
  // or passes there.
  if (err == base::kEOF) {
    return {{}, base::Error::New("plugin exited before we could connect")};
  }
  if (err) return {{}, err};
  return ParseHandshakeLine(line, protocol_version);
}

std::optional<int> PluginProcess::Wait(base::Duration timeout) {
  // A child can be reaped only once, so the first result is kept for later calls.
  if (status_) return status_;
  base::TimePoint deadline = base::DeadlineAfter(timeout);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      // The child's end of its standard error has closed with it: let the copy finish so
      // that the sink holds everything the child wrote.
      if (stderr_copy_.joinable()) stderr_copy_.join();
      return status_;
    }
    // A waitpid error other than an interruption will not improve by retrying, so -1 is recorded
    // as the final status.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (base::Clock::now() >= deadline) return std::nullopt;
    // The child has no descriptor to wait on; poll its state at a short pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PluginProcess::Kill() {
  // Once the child is reaped its pid may belong to another process, so no signal may be sent.
  if (status_) return;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(30));
}

// ---- HostConnection ----

base::Result<std::unique_ptr<HostConnection>> HostConnection::Connect(const std::string& address,
                                                                      const ConnectOptions& opts) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {nullptr, base::Errorf("bad plugin address: {}", address)};
  auto [port, perr] = base::ParseInt(address.substr(colon + 1), 10, 32);
  if (perr) return {nullptr, base::Errorf("bad plugin address: {}: {}", address, perr)};
  auto [tcp, derr] = base::DialTcp(address.substr(0, colon), static_cast<int>(port),
                                   opts.dial_timeout);
  if (derr) return {nullptr, derr};
  return Open(tcp, opts);
}

base::Result<std::unique_ptr<HostConnection>> HostConnection::Open(std::shared_ptr<base::Conn> conn,
                                                                   const ConnectOptions& opts) {
  auto [session, serr] = skein::Client(conn);
  if (serr) {
    conn->Close();
    return {nullptr, serr};
  }
  std::unique_ptr<HostConnection> c(new HostConnection());
  c->session_ = session;
  std::shared_ptr<skein::Stream> streams[3];
  // The order is part of the protocol: the first stream carries control calls, the second the
  // plugin's stdout and the third its stderr. They are opened before the broker starts, so that no
  // brokered stream can come ahead of them.
  for (auto& s : streams) {
    auto [stream, oerr] = session->OpenStream();
    if (oerr) {
      // Close skips the members that have not been set yet, so it also works on this half-built
      // connection.
      c->Close();
      return {nullptr, oerr};
    }
    s = std::move(stream);
  }
  c->broker_ = std::make_shared<MuxBroker>(session);
  c->run_ = std::thread([b = c->broker_] { b->Run(); });
  c->control_ = std::make_shared<rpc::Client>(streams[0]);
  c->copies_[0] = std::thread([s = streams[1], w = opts.stdout_sink] { Forward(s, w); });
  c->copies_[1] = std::thread([s = streams[2], w = opts.stderr_sink] { Forward(s, w); });
  return {std::move(c), base::Error()};
}

HostConnection::~HostConnection() { Close(); }

base::Result<uint32_t> HostConnection::DispenseId(const std::string& kind) {
  uint32_t id = 0;
  if (base::Error err = control_->Call("Dispenser.Dispense", kind, id)) return {0, err};
  return {id, base::Error()};
}

base::Result<std::shared_ptr<rpc::Client>> HostConnection::Dispense(const std::string& kind) {
  auto [id, err] = DispenseId(kind);
  if (err) return {nullptr, err};
  // The control call only yields an id; dialling the broker with it gives the object a stream of
  // its own, apart from the control stream.
  auto [stream, derr] = broker_->Dial(id);
  if (derr) return {nullptr, derr};
  return {std::make_shared<rpc::Client>(stream), base::Error()};
}

void HostConnection::Quit() {
  rpc::EmptyRecord reply;
  control_->Call("Control.Quit", true, reply);
}

void HostConnection::Close() {
  // The lock is held through the joins, so a second caller returns only when the teardown is
  // complete.
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  if (control_) control_->Close();
  // The session is closed before the joins because Forward returns only when its stream ends or
  // fails.
  if (session_) session_->Close();
  if (run_.joinable()) run_.join();
  for (auto& t : copies_) {
    if (t.joinable()) t.join();
  }
  if (broker_) broker_->Shutdown();
}

// ---- HostClient ----

base::Result<std::unique_ptr<HostClient>> HostClient::Launch(const HostOptions& opts) {
  std::unique_ptr<HostClient> h(new HostClient());
  h->opts_ = opts;
  LaunchOptions launch = opts.launch;
  auto env = HandshakeEnv(opts.handshake, opts.min_port, opts.max_port);
  // The handshake variables go in front, so an entry of the same name in opts.launch.env replaces
  // them in ChildEnv.
  launch.env.insert(launch.env.begin(), env.begin(), env.end());
  auto [process, err] = PluginProcess::Start(launch);
  if (err) return {nullptr, err};
  h->process_ = std::move(process);
  // From here on a failed step ends the plugin at once: a plugin whose handshake is wrong or
  // that cannot be reached is not asked to quit.
  auto fail = [&h](base::Error e) -> base::Result<std::unique_ptr<HostClient>> {
    // Killing first gives the process a final status, so the Wait inside Stop returns at once.
    // conn_ is not set at any point where this is called, so no quit call is made.
    h->process_->Kill();
    h->Stop();
    return {nullptr, std::move(e)};
  };
  auto [info, herr] = h->process_->ReadHandshake(opts.handshake.ProtocolVersion,
                                                 opts.handshake_timeout);
  if (herr) return fail(herr);
  // The parser also accepts "unix", but Connect can only dial TCP.
  if (info.network != "tcp") {
    return fail(base::Errorf("unsupported plugin network: {}", info.network));
  }
  h->info_ = info;
  auto [conn, cerr] = HostConnection::Connect(info.address, opts.connect);
  if (cerr) return fail(cerr);
  h->conn_ = std::move(conn);
  return {std::move(h), base::Error()};
}

HostClient::~HostClient() { Stop(); }

int HostClient::Stop() {
  // The destructor calls Stop again after an explicit call, and then just gets the stored status.
  if (status_) return *status_;
  if (!process_) {
    status_ = -1;
    return *status_;
  }
  // The quit call waits for a reply that a plugin ending at once may never send, and a hung
  // plugin would never answer: it runs apart while the exit is awaited, and closing the
  // connection afterwards ends it either way.
  std::thread quit;
  if (conn_) quit = std::thread([c = conn_.get()] { c->Quit(); });
  std::optional<int> st = process_->Wait(opts_.exit_timeout);
  if (!st) {
    process_->Kill();
    // If Kill has reaped the child, this returns the stored status without waiting.
    st = process_->Wait(std::chrono::seconds(30));
  }
  if (conn_) conn_->Close();
  // The quit thread uses conn_ through a raw pointer, so it must have ended before this object can
  // go away.
  if (quit.joinable()) quit.join();
  status_ = st.value_or(-1);
  return *status_;
}

}  // namespace pluginhost
