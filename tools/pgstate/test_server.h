#pragma once
// TestServer: a throw-away PostgreSQL server for tests, from the machine's PostgreSQL
// binaries: a cluster made with initdb in a temporary folder, listening only on a Unix socket
// in that folder (no TCP port), stopped and removed by Stop or the destructor.
//
// The server refuses to run as root, so a root caller runs initdb and the server as the
// PostgreSQL package's "postgres" user (or "nobody" when there is none), with the folder
// handed to that user.

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace pgstate {

class TestServer {
 public:
  // `durable`: the server syncs its writes to disk as a production server does; tests leave
  // it off for speed, benchmarks turn it on.
  static base::Result<std::unique_ptr<TestServer>> Start(bool durable = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // A libpq connection text for the server's one database.
  std::string conninfo() const;
  const std::string& dir() const { return dir_; }

  // Stops the server (at once, as a crash would) but keeps its files; Resume starts it again.
  base::Error Pause();
  base::Error Resume();

 private:
  TestServer() = default;
  base::Error Ctl(const std::string& action);

  std::string bin_, dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool running_ = false;
  bool durable_ = false;
};

}  // namespace pgstate
