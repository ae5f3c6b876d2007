#pragma once
// Test support: an in-process emulator on an ephemeral loopback port and a client for it.
// Header-only, used by the *_test.cc files of this folder and the benchmark.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "leclient/client.h"
#include "tools/emulator/emulator.h"

namespace leclient::testing {

inline constexpr char kAccountKey[] = "0f3c9a1e-acct-key";

inline std::unique_ptr<emulator::Emulator> StartEmulator(emulator::Options o = {}) {
  auto [emu, err] = emulator::Emulator::Start(std::move(o));
  EXPECT_FALSE(err) << err.Text();
  return std::move(emu);
}

// A file removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    char name[] = "/tmp/leclient_test_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An HTTP emulator that checks the account key, and a client for it.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.account_key = kAccountKey;
    emu_ = StartEmulator(o);
    ASSERT_NE(emu_, nullptr);
    client_ = NewClient(kAccountKey, Options());
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.api_url = emu_->url();
    return o;
  }

  void Fault(const std::string& kind, int status, std::string body) {
    emulator::Fault f;
    f.status = status;
    f.body = std::move(body);
    emu_->SetFault(kind, f);
  }

  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<Client> client_;
};

inline ErrorKind KindOf(const base::Error& err) {
  const auto* e = err.As<ClientError>();
  EXPECT_NE(e, nullptr) << "not a client error: " << err.Text();
  return e ? e->kind() : ErrorKind::kTransport;
}

}  // namespace leclient::testing
