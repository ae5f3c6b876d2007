/*
 * Writes a command's messages after blanking out the registered secrets. The three print methods
 * pass their complete text through Redact, which reads the secret list under the same lock as
 * AddSecret; a null writer drops the message.
 */
#include "tools/driver/output.h"

namespace driver {
namespace {

constexpr size_t kShortestSecret = 4;

}  // namespace

std::string Located(std::string_view where, std::string_view text) {
  if (text.substr(0, 2) == ": ") text.remove_prefix(2);
  return std::string(where) + ": " + std::string(text);
}

void Output::AddSecret(std::string secret) {
  if (secret.size() < kShortestSecret) return;
  std::lock_guard lock(mu_);
  secrets_.push_back(std::move(secret));
}

std::string Output::Redact(std::string_view text) const {
  std::string out(text);
  std::lock_guard lock(mu_);
  for (const std::string& s : secrets_) {
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at)) {
      out.replace(at, s.size(), kRedacted);
      // Steps past the replacement: a secret such as "sens" occurs inside "(sensitive)" and would
      // otherwise match forever.
      at += sizeof(kRedacted) - 1;
    }
  }
  return out;
}

void Output::Print(std::string_view text) {
  if (out_) out_->Write(Redact(text));
}

void Output::PrintError(std::string_view text) {
  if (err_) err_->Write(Redact("Error: " + std::string(text) + "\n"));
}

void Output::PrintWarning(std::string_view text) {
  if (err_) err_->Write(Redact("Warning: " + std::string(text) + "\n"));
}

}  // namespace driver
