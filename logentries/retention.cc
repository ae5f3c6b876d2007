/*
 * Answers name and millisecond lookups by scanning one constant table, from which the list of
 * names is also built, so a row added, moved or changed there alters all three functions together.
 */
#include "logentries/retention.h"

#include <array>

namespace logentries {
namespace {

struct Period {
  const char* name;
  int64_t ms;
};

constexpr int64_t kDay = 24 * 60 * 60 * 1000LL;

// A month counts as 31 days, so "6M" is 186 * 86400000 = 16070400000 ms. Each ms value must stay
// unique, since the reverse lookup stops at the first match.
constexpr std::array<Period, 9> kPeriods = {{
    {"1W", 7 * kDay},
    {"2W", 14 * kDay},
    {"1M", 31 * kDay},
    {"2M", 62 * kDay},
    {"6M", 186 * kDay},
    {"1Y", 365 * kDay},
    {"2Y", 730 * kDay},
    {"UNLIMITED", 0},
    {"ACCOUNT_DEFAULT", -1},
}};

}  // namespace

const std::vector<std::string>& retentionPeriodNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const Period& p : kPeriods) names.emplace_back(p.name);
    return names;
  }();
  return kNames;
}

base::Result<int64_t> retentionPeriodForEnum(const std::string& name) {
  for (const Period& p : kPeriods) {
    if (name == p.name) return {p.ms, {}};
  }
  return {0, base::Errorf("Unknown retention period: {}", name)};
}

base::Result<std::string> enumForRetentionPeriod(int64_t milliseconds) {
  for (const Period& p : kPeriods) {
    if (milliseconds == p.ms) return {p.name, {}};
  }
  return {"", base::Errorf("Unknown retention period: {}", milliseconds)};
}

}  // namespace logentries
