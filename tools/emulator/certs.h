#pragma once
// Throwaway TLS material for the emulator: a private certificate authority and a server
// certificate it signs for the loopback names (127.0.0.1, ::1, localhost), valid for a day.
// Clients trust the server by putting the authority's certificate in their CA bundle.

#include <string>

#include "base/error.h"

namespace emulator {

struct TlsMaterial {
  std::string ca_cert_pem;  // the authority's certificate
  std::string cert_pem;     // the server's certificate
  std::string key_pem;      // the server's private key
};

base::Result<TlsMaterial> MakeThrowawayTls();

}  // namespace emulator
