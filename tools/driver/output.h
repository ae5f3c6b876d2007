#pragma once
// Output: where a command's messages go (its result text and its error text), with the
// account's secrets blanked out of everything that passes, so an error text that quotes a
// setting never shows the account key.
//
// Thread-safe: each Print is one Write on the underlying writer.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace driver {

inline constexpr char kRedacted[] = "(sensitive)";

// "WHERE: TEXT". A provider's message about a whole block starts with the block's own empty
// name (": invalid or unknown key: x"); that empty name is dropped.
std::string Located(std::string_view where, std::string_view text);

class Output {
 public:
  Output(std::shared_ptr<base::Writer> out, std::shared_ptr<base::Writer> err)
      : out_(std::move(out)), err_(std::move(err)) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Texts to blank out from now on; very short texts are ignored, as blanking them would
  // garble every message.
  void AddSecret(std::string secret);

  void Print(std::string_view text);       // the result text
  void PrintError(std::string_view text);  // "Error: " + text, on the error writer
  void PrintWarning(std::string_view text);

  std::string Redact(std::string_view text) const;

 private:
  std::shared_ptr<base::Writer> out_, err_;
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;
};

}  // namespace driver
