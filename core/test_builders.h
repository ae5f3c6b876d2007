/*
 * Attr makes one attribute change and Diff gathers such changes by attribute name; both return a
 * fresh shared object and take their booleans as OR-ed bits.
 */
#pragma once
// Compact builders of diffs for the tests of this folder.

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "core/instance.h"

namespace core::testing {

enum AttrFlag : unsigned {
  kComputed = 1u << 0,
  kRemoved = 1u << 1,
  kRequiresNew = 1u << 2,
};

inline ResourceAttrDiffPtr Attr(std::string old_value, std::string new_value,
                                unsigned flags = 0) {
  auto attr = std::make_shared<ResourceAttrDiff>();
  attr->Old = std::move(old_value);
  attr->New = std::move(new_value);
  // Each flag is a single bit test: kRemoved | kRequiresNew is 6, so 6 & kComputed is 0 while 6 &
  // kRemoved is 2.
  attr->NewComputed = flags & kComputed;
  attr->NewRemoved = flags & kRemoved;
  attr->RequiresNew = flags & kRequiresNew;
  return attr;
}

inline ResourceAttrDiffPtr Attr(unsigned flags) { return Attr("", "", flags); }

// These bits reuse the values of AttrFlag and both enums convert to unsigned, so passing kRemoved
// to Diff compiles and sets DestroyDeposed.
enum DiffFlag : unsigned {
  kDestroy = 1u << 0,
  kDestroyDeposed = 1u << 1,
  kDestroyTainted = 1u << 2,
};

inline InstanceDiffPtr Diff(std::initializer_list<std::pair<const std::string, ResourceAttrDiffPtr>> attrs,
                            unsigned flags = 0) {
  auto diff = std::make_shared<InstanceDiff>();
  diff->Attributes = AttrDiffs(attrs);
  diff->Destroy = flags & kDestroy;
  diff->DestroyDeposed = flags & kDestroyDeposed;
  diff->DestroyTainted = flags & kDestroyTainted;
  return diff;
}

}  // namespace core::testing
