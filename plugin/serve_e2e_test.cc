// The plugin process from start to end, run for real through the host side.

#include <signal.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "base/net.h"
#include "base/strconv.h"
#include "plugin/e2e_util.h"
#include "skein/session.h"

namespace plugin {
namespace {

using namespace plugin::testing;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr char kNotAPlugin[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

TEST(ServeE2ETest, RefusesToRunWithoutTheCookie) {
  std::string upper = std::string(kMagicCookieKey) + "=" + kMagicCookieValue;
  for (size_t i = std::string(kMagicCookieKey).size() + 1; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(toupper(upper[i]));
  }
  ASSERT_NE(upper, CookieEnv());
  const std::vector<std::vector<std::string>> kEnvs = {
      {"PLUGIN_MIN_PORT=0", "PLUGIN_MAX_PORT=0"},
      {upper, "PLUGIN_MIN_PORT=0", "PLUGIN_MAX_PORT=0"},
      {std::string(kMagicCookieKey) + "=", "PLUGIN_MIN_PORT=0", "PLUGIN_MAX_PORT=0"},
  };
  for (const auto& env : kEnvs) {
    SCOPED_TRACE(env[0]);
    ExitRun run = RunToExit(RealBinary(), env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.stderr_text, kNotAPlugin);
    EXPECT_EQ(run.stdout_text, "");
  }
}

// Start-up failures after the cookie check: one dated log line, no handshake, status 0.
TEST(ServeE2ETest, InitFailuresAreLoggedAndEndWithStatusZero) {
  PortRange taken = FreeRange(1);
  std::string port = std::to_string(taken.first);
  // The number parser's own text for a bad value (it names the value).
  auto parse_error = [](const char* text) { return base::ParseInt(text, 10, 32).err.Text(); };
  ASSERT_THAT(parse_error("abc"), HasSubstr("\"abc\""));
  struct Case {
    std::vector<std::string> env;
    std::string error;
  };
  const Case kCases[] = {
      {{"PLUGIN_MAX_PORT=10"}, parse_error("")},
      {{"PLUGIN_MIN_PORT=1", "PLUGIN_MAX_PORT=abc"}, parse_error("abc")},
      {{"PLUGIN_MIN_PORT=2147483648", "PLUGIN_MAX_PORT=1"}, parse_error("2147483648")},
      {{"PLUGIN_MIN_PORT=0x10", "PLUGIN_MAX_PORT=1"}, parse_error("0x10")},
      {{"PLUGIN_MIN_PORT=-5", "PLUGIN_MAX_PORT=-1"}, "Couldn't bind plugin TCP listener"},
      {{"PLUGIN_MIN_PORT=70000", "PLUGIN_MAX_PORT=2147483647"}, "Couldn't bind plugin TCP listener"},
      {{"PLUGIN_MIN_PORT=" + port, "PLUGIN_MAX_PORT=" + port}, "Couldn't bind plugin TCP listener"},
      {{"PLUGIN_MIN_PORT=20001", "PLUGIN_MAX_PORT=20000"}, "Couldn't bind plugin TCP listener"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> env = c.env;
    env.push_back(CookieEnv());
    ExitRun run = RunToExit(RealBinary(), env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_THAT(run.stderr_text,
                ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                              "\\[ERR\\] plugin: plugin init: "));
    EXPECT_THAT(run.stderr_text, HasSubstr("[ERR] plugin: plugin init: " + c.error + "\n"));
  }
}

TEST(ServeE2ETest, HandshakeNamesTheFirstFreePortOfTheRange) {
  PortRange range = FreeRange(6);
  int first = range.first;
  range.held.clear();
  Launched p(RealBinary(), first, first + 5);
  ASSERT_TRUE(p.host);
  EXPECT_EQ(pluginhost::HandshakeLine(4, p.host->handshake().network, p.host->handshake().address),
            "1|4|tcp|127.0.0.1:" + std::to_string(first) + "\n");
  // The line is written before the handshake, but the host copies the plugin's standard
  // error on its own task: wait for it rather than read what has arrived so far.
  const std::string address_line =
      "[DEBUG] plugin: plugin address: tcp 127.0.0.1:" + std::to_string(first) + "\n";
  EXPECT_TRUE(p.log->WaitFor(address_line, 60s)) << p.log->Text();
  EXPECT_EQ(p.host->Stop(), 0);
}

TEST(ServeE2ETest, SkipsTakenPorts) {
  PortRange range = FreeRange(3);
  range.held.pop_back();  // the third is free, the first two stay taken
  Launched p(RealBinary(), range.first, range.first + 2);
  ASSERT_TRUE(p.host);
  EXPECT_EQ(p.host->handshake().address, "127.0.0.1:" + std::to_string(range.first + 2));
  EXPECT_EQ(p.host->Stop(), 0);
}

TEST(ServeE2ETest, ZeroRangeTakesAPortChosenBySystem) {
  Launched p(RealBinary(), 0, 0);
  ASSERT_TRUE(p.host);
  EXPECT_THAT(p.host->handshake().address, ::testing::MatchesRegex("127\\.0\\.0\\.1:[1-9][0-9]*"));
  EXPECT_EQ(p.host->Stop(), 0);
}

// The raw handshake line: the only bytes ever on the plugin's standard output.
TEST(ServeE2ETest, StandardOutputHoldsOnlyTheHandshakeLine) {
  pluginhost::LaunchOptions opts;
  opts.path = TestBinary();
  opts.env = {CookieEnv(), "PLUGIN_MIN_PORT=0", "PLUGIN_MAX_PORT=0"};
  auto [proc, err] = pluginhost::PluginProcess::Start(opts);
  ASSERT_FALSE(err);
  auto [line, lerr] = proc->ReadLine(60s);
  ASSERT_FALSE(lerr);
  EXPECT_THAT(line, ::testing::MatchesRegex("1\\|4\\|tcp\\|127\\.0\\.0\\.1:[0-9]+"));
  auto [info, perr] = pluginhost::ParseHandshakeLine(line, 4);
  ASSERT_FALSE(perr);
  // What the program prints afterwards travels on the connection's output streams.
  pluginhost::ConnectOptions copts;
  auto out = std::make_shared<pluginhost::CaptureWriter>();
  auto errw = std::make_shared<pluginhost::CaptureWriter>();
  copts.stdout_sink = out;
  copts.stderr_sink = errw;
  auto [conn, cerr] = pluginhost::HostConnection::Connect(info.address, copts);
  ASSERT_FALSE(cerr) << cerr.Text();
  auto [provider, derr] = DispenseProvider(*conn);
  ASSERT_FALSE(derr) << derr.Text();
  auto config = std::make_shared<core::ResourceConfig>();
  config->Config["print"] = "hello";
  EXPECT_FALSE(provider->Configure(config));
  EXPECT_TRUE(out->WaitFor("out:hello\n", 60s)) << out->Text();
  EXPECT_TRUE(errw->WaitFor("err:hello\n", 60s)) << errw->Text();
  EXPECT_EQ(out->Text().find("err:"), std::string::npos);
  // The program's logger writes to the real standard error, never to the forwarded streams.
  EXPECT_EQ(errw->Text().find("plugin address"), std::string::npos) << errw->Text();
  conn->Quit();
  conn->Close();
  EXPECT_EQ(proc->Wait(60s).value_or(-100), 0);
  auto [rest, rerr] = proc->ReadLine(1s);
  EXPECT_EQ(rerr, base::kEOF) << "more on stdout: " << rest;
}

TEST(ServeE2ETest, InterruptsAreCountedAndIgnored) {
  Launched p(RealBinary());
  ASSERT_TRUE(p.host);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(kill(p.pid(), SIGINT), 0);
    std::string line =
        "[DEBUG] plugin: received interrupt signal (count: " + std::to_string(i) + "). Ignoring.\n";
    EXPECT_TRUE(p.log->WaitFor(line, 60s)) << p.log->Text();
  }
  // Still serving.
  auto [provider, err] = DispenseProvider(p.conn());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(provider->Stop());
  EXPECT_EQ(p.host->Stop(), 0);
}

TEST(ServeE2ETest, QuitEndsTheProcessWithAnotherConnectionOpen) {
  Launched p(RealBinary());
  ASSERT_TRUE(p.host);
  auto [second, err] = pluginhost::HostConnection::Connect(p.host->handshake().address, {});
  ASSERT_FALSE(err) << err.Text();
  auto [provider, derr] = DispenseProvider(*second);
  ASSERT_FALSE(derr) << derr.Text();
  p.conn().Quit();
  EXPECT_EQ(p.host->process().Wait(60s).value_or(-100), 0);
  // The listener went with the process.
  auto [third, terr] = pluginhost::HostConnection::Connect(p.host->handshake().address, {});
  EXPECT_TRUE(terr);
}

// A plugin that does not end after the quit call (here: stopped) is killed by the host.
TEST(ServeE2ETest, HostKillsAPluginThatDoesNotQuit) {
  auto opts = HostOptionsFor(RealBinary(), 0, 0);
  opts.exit_timeout = 1s;
  auto [host, err] = pluginhost::HostClient::Launch(opts);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(kill(host->process().pid(), SIGSTOP), 0);
  EXPECT_EQ(host->Stop(), -SIGKILL);
}

TEST(ServeE2ETest, ConnectAndCloseAtOnceLogsNothing) {
  Launched p(RealBinary());
  ASSERT_TRUE(p.host);
  std::string addr = p.host->handshake().address;
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  for (int i = 0; i < 3; ++i) {
    auto [raw, err] = base::DialTcp("127.0.0.1", port, 10s);
    ASSERT_FALSE(err);
    raw->Close();
  }
  // Still listening: a new connection is served.
  auto [again, aerr] = pluginhost::HostConnection::Connect(addr, {});
  ASSERT_FALSE(aerr) << aerr.Text();
  auto [provider, derr] = DispenseProvider(*again);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_FALSE(provider->Stop());
  // Looked at while the served connection is still open: once it closes, a log line that
  // reaches the shared stderr pipe at that moment makes its copy task report the failed
  // write, and closing the listener at quit is logged by the accept loop.
  EXPECT_EQ(p.log->Text().find("[ERR]"), std::string::npos) << p.log->Text();
  provider->Close();
  again->Close();
  EXPECT_EQ(p.host->Stop(), 0);
}

TEST(ServeE2ETest, OnlyTheControlStreamIsLogged) {
  Launched p(RealBinary());
  ASSERT_TRUE(p.host);
  std::string addr = p.host->handshake().address;
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // Whether the plugin acknowledged the control stream before the connection went is a race
  // (a failed control accept is logged then); wait a little longer on each attempt.
  bool seen = false;
  for (int attempt = 1; attempt <= 10 && !seen; ++attempt) {
    auto [raw, err] = base::DialTcp("127.0.0.1", port, 10s);
    ASSERT_FALSE(err);
    auto [session, serr] = skein::Client(raw);
    ASSERT_FALSE(serr);
    auto [control, cerr] = session->OpenStream();
    ASSERT_FALSE(cerr);
    ASSERT_FALSE(control->Write("x", 1).err);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    session->Close();
    seen = p.log->WaitFor("[ERR] plugin: accepting stream 0: ", 2s);
  }
  EXPECT_TRUE(seen) << p.log->Text();
  EXPECT_EQ(p.host->Stop(), 0);
}

TEST(ServeE2ETest, DispenseKinds) {
  Launched p(RealBinary());
  ASSERT_TRUE(p.host);
  auto [bad, berr] = p.conn().DispenseId("resource");
  EXPECT_EQ(berr.Text(), "unknown plugin type: resource");
  auto [prov, perr] = p.conn().DispenseId("provisioner");
  EXPECT_EQ(perr.Text(), kNoProvisionerText);
  // Neither failure used an id; the provider is dispensed as 1 and then 2.
  for (uint32_t want : {1u, 2u}) {
    auto [id, err] = p.conn().DispenseId("provider");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(id, want);
    auto [stream, derr] = p.conn().broker()->Dial(id);
    ASSERT_FALSE(derr) << derr.Text();
    auto provider =
        ResourceProviderPlugin::Client(p.conn().broker(), std::make_shared<rpc::Client>(stream));
    EXPECT_FALSE(provider->Stop());
  }
  EXPECT_EQ(p.host->Stop(), 0);
}

}  // namespace
}  // namespace plugin
