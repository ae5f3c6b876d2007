/*
 * Stores members in an ordered map keyed by the decimal code that hash derives from a value.
 * Adding, removing and looking up compute the code first, so two values with the same code count
 * as one member. Difference, Intersection and Union compare stored keys without hashing again, and
 * their results carry the receiver's function.
 */
#include "helper/schema/set.h"

#include <cstdint>
#include <limits>

#include "core/format.h"
#include "helper/hashcode/hashcode.h"

namespace schema {

std::shared_ptr<Set> Set::New(SchemaSetFunc f, const core::List& items) {
  auto s = std::make_shared<Set>(std::move(f));
  for (const auto& v : items) s->Add(v);
  return s;
}

std::string Set::hash(const core::Value& v) const {
  // A set without a hash function comes only from a declaration fault; it still keys its
  // members reproducibly, by their literal form, rather than failing.
  int32_t code = F ? static_cast<int32_t>(F(v)) : hashcode::String(core::GoString(v));
  // A result of -42 becomes "42", so it shares a key with 42. The minimum has no positive int32_t
  // counterpart, so it keeps its sign.
  if (code < 0 && code != std::numeric_limits<int32_t>::min()) code = -code;
  return std::to_string(code);
}

std::string Set::add(const core::Value& v, bool computed) {
  std::string code = hash(v);
  // The prefix keeps a computed member apart from a plain one with the same code. Contains and
  // Remove look up plain codes, so they miss it.
  if (computed) code = "~" + code;
  // Members mostly arrive in code order (read from stored state): the end is the hint.
  m_.try_emplace(m_.end(), code, v);
  return code;
}

void Set::Add(const core::Value& v) { add(v, false); }

void Set::Remove(const core::Value& v) { m_.erase(hash(v)); }

bool Set::Contains(const core::Value& v) const { return m_.count(hash(v)) > 0; }

core::List Set::List() const {
  core::List out;
  out.reserve(m_.size());
  for (const auto& [k, v] : m_) out.push_back(v);
  return out;
}

std::vector<std::string> Set::listCode() const {
  std::vector<std::string> out;
  out.reserve(m_.size());
  for (const auto& [k, v] : m_) out.push_back(k);
  return out;
}

std::shared_ptr<Set> Set::Difference(const Set& other) const {
  auto out = std::make_shared<Set>(F);
  for (const auto& [k, v] : m_)
    if (other.m_.count(k) == 0) out->m_.emplace(k, v);
  return out;
}

std::shared_ptr<Set> Set::Intersection(const Set& other) const {
  auto out = std::make_shared<Set>(F);
  for (const auto& [k, v] : m_)
    if (other.m_.count(k) > 0) out->m_.emplace(k, v);
  return out;
}

std::shared_ptr<Set> Set::Union(const Set& other) const {
  auto out = std::make_shared<Set>(F);
  out->m_ = m_;
  // Overwriting lets other's value win for a shared code; a plain insert would keep the
  // receiver's.
  for (const auto& [k, v] : other.m_) out->m_.insert_or_assign(k, v);
  return out;
}

// Compares codes and values only: F plays no part.
bool Set::EqualSet(const Set& other) const { return m_ == other.m_; }

bool Set::Equal(const core::Value& v) const {
  auto* other = v.GetObject<Set>();
  return other != nullptr && EqualSet(*other);
}

bool Set::Equals(const core::Object& other) const {
  auto* s = dynamic_cast<const Set*>(&other);
  return s != nullptr && EqualSet(*s);
}

std::string Set::GoString() const { return "*Set(" + core::GoString(core::Value(m_)) + ")"; }

std::shared_ptr<core::Object> Set::Clone() const {
  auto out = std::make_shared<Set>(F);
  for (const auto& [k, v] : m_) out->m_.emplace(k, v.DeepCopy());
  return out;
}

SetPtr AsSet(const core::Value& v) {
  if (!v.IsObject()) return nullptr;
  return std::dynamic_pointer_cast<Set>(v.AsObject());
}

}  // namespace schema
