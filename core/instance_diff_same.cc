// InstanceDiff::Same: whether a diff computed later for the same instance may stand in for
// an earlier one.

#include <re2/re2.h>

#include <fmt/format.h>

#include <set>

#include "base/format.h"
#include "core/instance.h"
#include "core/key_parts.h"

namespace core {
namespace {

bool IsCountKey(std::string_view key) { return key.ends_with(".#") || key.ends_with(".%"); }

// A part of the form "~" followed by one or more digits: an approximated set element.
bool IsApproximatePart(std::string_view part) {
  if (part.size() < 2 || part[0] != '~') return false;
  for (char c : part.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The pattern for the keys of the later diff that stand for `key`: the parts of `key` up to
// its first approximated element (which becomes a digit run), anchored at the start. Every
// other part is quoted, since keys hold user data (map keys) that must match only
// themselves.
std::string ApproximatePattern(std::string_view key, bool* approximate) {
  std::string pattern = "^";
  *approximate = false;
  bool first = true;
  for (std::string_view part : SplitKey(key)) {
    if (!first) pattern += "\\.";
    first = false;
    if (IsApproximatePart(part)) {
      pattern += "\\d+";
      *approximate = true;
      break;
    }
    pattern += RE2::QuoteMeta(re2::StringPiece(part.data(), part.size()));
  }
  return pattern;
}

// Whether `key` lies under a set (some prefix of it ending in ".") of which `attrs` holds an
// approximated element: a member still to compute, which may turn out to be one the set
// already holds.
bool UnderApproximatedSet(const AttrDiffs& attrs, std::string_view key) {
  for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
    const std::string prefix = std::string(key.substr(0, dot + 1)) + "~";
    for (auto it = attrs.lower_bound(prefix); it != attrs.end() && it->first.starts_with(prefix); ++it) {
      const size_t end = it->first.find('.', dot + 1);
      const std::string_view part = std::string_view(it->first).substr(
          dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
      if (IsApproximatePart(part)) return true;
    }
  }
  return false;
}

// Removes from `keys` every key that begins with `prefix`.
void ErasePrefixed(std::set<std::string>& keys, const std::string& prefix) {
  auto it = keys.lower_bound(prefix);
  while (it != keys.end() && it->starts_with(prefix)) it = keys.erase(it);
}

}  // namespace

SameResult InstanceDiff::Same(const InstanceDiffPtr& other) const {
  if (other.get() == this) return {true, ""};
  if (!other) return {false, "one nil"};

  // Both records are held for the whole comparison; std::scoped_lock orders the two locks,
  // so a.Same(b) and b.Same(a) may run at the same time.
  std::scoped_lock lock(mu_, other->mu_);
  const InstanceDiff& later = *other;

  bool oldNew = requiresNew();
  const bool newNew = later.requiresNew();

  if (oldNew && !newNew) {
    // Entries under a map or list that shrinks to nothing may require a new instance in the
    // earlier diff while the later one, which no longer lists them, does not.
    std::set<std::string> ignore;
    for (const auto& [key, attr] : Attributes) {
      if (!IsCountKey(key) || !attr || attr->NewComputed || attr->New != "0") continue;
      const std::string prefix = key.substr(0, key.size() - 1);
      for (auto it = Attributes.lower_bound(prefix);
           it != Attributes.end() && it->first.starts_with(prefix); ++it) {
        ignore.insert(it->first);
      }
    }
    oldNew = false;
    for (const auto& [key, attr] : Attributes) {
      if (ignore.count(key)) continue;
      if (attr && attr->RequiresNew && !attr->NewComputed) {
        oldNew = true;
        break;
      }
    }
  }

  if (oldNew != newNew) {
    return {false, fmt::format("diff RequiresNew; old: {}, new: {}", base::BoolText(oldNew),
                               base::BoolText(newNew))};
  }

  if (Destroy != later.Destroy && requiresNew() == oldNew) {
    return {false, fmt::format("diff: Destroy; old: {}, new: {}", base::BoolText(Destroy),
                               base::BoolText(later.Destroy))};
  }

  std::set<std::string> checkOld;
  std::set<std::string> checkNew;
  for (const auto& entry : Attributes) checkOld.insert(checkOld.end(), entry.first);
  for (const auto& entry : later.Attributes) checkNew.insert(checkNew.end(), entry.first);

  // Byte order puts approximated set elements ("~") after the plain keys.
  for (const auto& [key, old] : Attributes) {
    if (checkOld.erase(key) == 0) continue;
    checkNew.erase(key);

    const bool computed = old && old->NewComputed;
    if (!later.Attributes.contains(key)) {
      if (old && old->NewRemoved) continue;

      bool ok = computed;
      if (key.find('~') != std::string::npos) {
        bool approximate = false;
        const std::string pattern = ApproximatePattern(key, &approximate);
        if (approximate) ok = true;
        RE2 re(pattern, RE2::Quiet);
        if (!re.ok()) {
          return {false,
                  fmt::format("regexp failed to compile; err: {}", base::Quote(re.error()))};
        }
        for (auto it = checkNew.begin(); it != checkNew.end();) {
          it = RE2::PartialMatch(*it, re) ? checkNew.erase(it) : std::next(it);
        }
      }
      if (computed && IsCountKey(key)) ok = true;
      if (requiresNew() && IsCountKey(key)) ok = true;
      // Once the approximated element is known, the set may equal the stored one, and the
      // later diff then lists none of its members.
      if (!ok && UnderApproximatedSet(Attributes, key)) ok = true;
      if (!ok) return {false, "attribute mismatch: " + key};
    }

    // A computed count stands for the whole collection: its members may differ freely.
    if (computed && IsCountKey(key)) {
      const std::string prefix = key.substr(0, key.size() - 1);
      ErasePrefixed(checkOld, prefix);
      ErasePrefixed(checkNew, prefix);
    }
  }

  if (!checkNew.empty()) {
    return {false, fmt::format("extra attributes: {}", fmt::join(checkNew, ", "))};
  }
  return {true, ""};
}

SameResult Same(const InstanceDiffPtr& a, const InstanceDiffPtr& b) {
  if (a == b) return {true, ""};
  if (!a || !b) return {false, "one nil"};
  return a->Same(b);
}

}  // namespace core
