// le-emulator: serves the local Logentries account API emulator until SIGINT or SIGTERM.
//
//   le-emulator [--port N] [--tls [--cert FILE --key FILE] [--ca-out FILE]] [--state FILE]
//               [--account-key KEY] [--delay-ms N]
//
// --delay-ms N makes every API request wait N ms before it is answered (the admin endpoint's
// /_emulator/delay changes it later).
//
// Prints one line, "listening on URL", once it accepts requests. It listens on loopback
// only: the admin endpoint has no access control.

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <fstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tools/emulator/emulator.h"

namespace {

bool IsLoopback(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  if (host == "localhost") return true;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Local emulator of the Logentries account API"};
  emulator::Options opts;
  std::string ca_out;
  app.add_option("--host", opts.host, "Loopback address to listen on")->capture_default_str();
  app.add_option("--port", opts.port, "Port to listen on (0: any free port)")->capture_default_str();
  app.add_flag("--tls", opts.tls, "Serve HTTPS (a throwaway certificate unless --cert/--key)");
  app.add_option("--cert", opts.cert_file, "Server certificate chain (PEM)")->check(CLI::ExistingFile);
  app.add_option("--key", opts.key_file, "Server private key (PEM)")->check(CLI::ExistingFile);
  app.add_option("--ca-out", ca_out, "Write the throwaway authority's certificate here");
  app.add_option("--state", opts.state_file, "Keep the account in this JSON file");
  app.add_option("--account-key", opts.account_key, "Accept only this account key (default: any)")
      ->envname("LE_EMULATOR_ACCOUNT_KEY");
  int64_t delay_ms = 0;
  app.add_option("--delay-ms", delay_ms, "Answer every API request after this many milliseconds")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  if (!IsLoopback(opts.host)) {
    fmt::print(stderr, "le-emulator: --host must be a loopback address, not {}\n", opts.host);
    return 2;
  }
  if (opts.cert_file.empty() != opts.key_file.empty()) {
    fmt::print(stderr, "le-emulator: --cert and --key go together\n");
    return 2;
  }
  if (!opts.cert_file.empty()) opts.tls = true;

  // Blocked before any thread starts, so every thread inherits the mask and sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto [emu, err] = emulator::Emulator::Start(opts);
  if (err) {
    fmt::print(stderr, "le-emulator: {}\n", err.Text());
    return 1;
  }
  emu->SetDelay(std::chrono::milliseconds(delay_ms));
  if (!ca_out.empty()) {
    if (emu->ca_pem().empty()) {
      fmt::print(stderr, "le-emulator: --ca-out needs --tls without --cert/--key\n");
      return 2;
    }
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << emu->ca_pem();
    if (!out.flush()) {
      fmt::print(stderr, "le-emulator: cannot write {}\n", ca_out);
      return 1;
    }
  }
  fmt::print("listening on {}\n", emu->url());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  emu->Stop();
  fmt::print(stderr, "le-emulator: stopped on signal {}\n", sig);
  return 0;
}
