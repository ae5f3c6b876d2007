// Arbitrary bytes through the text conversions: none may crash, and every text they produce
// must read back to the value it came from.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"
#include "base/format.h"
#include "base/strconv.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string quoted = base::Quote(text);
  // The size test comes first: front and back need a non-empty string, and a lone quote would pass
  // as both ends.
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');

  for (int bits : {8, 32, 64}) {
    auto [v, err] = base::ParseInt(text, 0, bits);
    // The text is parsed with base 0 but the formatted value is read back in base 10, at the same
    // width.
    if (!err) Check(base::ParseInt(base::FormatInt(v), 10, bits).value == v);
    auto [u, uerr] = base::ParseUint(text, 0, bits);
    if (!uerr) Check(base::ParseUint(base::FormatUint(u), 10, bits).value == u);
  }

  auto [f, ferr] = base::ParseFloat(text);
  // NaN never equals itself, so the comparison below would fail for it; infinities are skipped as
  // well.
  if (!ferr && std::isfinite(f)) {
    for (char fmt : {'G', 'g', 'e', 'f'}) {
      auto back = base::ParseFloat(base::FormatFloat(f, fmt));
      Check(!back.err && back.value == f);
    }
  }

  auto [d, derr] = base::ParseDuration(text);
  if (!derr) {
    auto back = base::ParseDuration(base::FormatDuration(d));
    Check(!back.err && back.value == d);
  }
  // The result is ignored: this call only has to return.
  base::ParseBool(text);
  return 0;
}
