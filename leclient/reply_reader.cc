/*
 * Turns a JSON reply body into a typed record. Each ReadReply overload gives ReadTop a lambda that
 * maps one key to one field; ReadTop resets the record, checks the nesting, parses, and passes
 * every top-level member to that lambda. The lambda tries the record's own keys first and then
 * hands the key on to the member function of the embedded record. Small converters such as Text,
 * Int, List and Nested store the value and settle nulls and wrong types for their own field alone.
 * No state outlives a call.
 */
#include "leclient/reply_reader.h"

#include <cstdint>
#include <limits>
#include <string>

namespace leclient {
namespace {

// Document order matters: when two keys differing only in case both name one field, the
// later one wins.
using Json = nlohmann::ordered_json;

// Folds both sides by hand, so the locale plays no part and bytes outside A-Z must match exactly.
// Names may therefore be written in either case: "Logs" below also matches the key "logs".
bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A JSON null leaves a field as it is; any other value of the wrong type zeroes it.
void Text(const Json& v, std::string& field) {
  if (v.is_null()) return;
  field = v.is_string() ? v.get<std::string>() : std::string();
}

void Int(const Json& v, int64_t& field) {
  if (v.is_null()) return;
  // The unsigned test must come first: the library's is_number_integer is also true for unsigned
  // values, and 9223372036854775808 would wrap in that branch. Here it becomes 0, while
  // 9223372036854775807 is kept.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    field = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  } else if (v.is_number_integer()) {
    field = v.get<int64_t>();
  } else {
    // Floating-point values land here, even whole ones such as 1.0, and so do integers too large
    // for 64 bits, which the parser stores as floating point.
    field = 0;
  }
}

// Clearing first means a second key for the same field replaces the list instead of adding to it.
// An element of the wrong type still takes its place: [{...}, 5, {...}] gives three items, the
// middle one empty.
template <class T, class Read>
void List(const Json& v, std::vector<T>& field, Read read) {
  if (v.is_null()) return;
  field.clear();
  if (!v.is_array()) return;
  for (const Json& element : v) {
    T item{};
    read(element, item);
    field.push_back(std::move(item));
  }
}

// Keeps the elements as parsed, nulls included, since their types are not fixed.
void AnyList(const Json& v, std::vector<Json>& field) {
  if (v.is_null()) return;
  field.clear();
  if (!v.is_array()) return;
  for (const Json& element : v) field.push_back(element);
}

// Reads the members of an object into `out` through `member`, which returns whether it knew
// the key.
template <class T, class Member>
void Object(const Json& v, T& out, Member member) {
  // Leaves `out` as it was, which is how a list element that is not an object ends up as a default
  // record.
  if (!v.is_object()) return;
  // The returned bool is dropped, so an unknown key is simply skipped; the answer matters only to
  // callers that try several member functions in turn.
  for (const auto& item : v.items()) member(item.key(), item.value(), out);
}

template <class T, class Read>
void Nested(const Json& v, std::shared_ptr<T>& field, Read read) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    field = nullptr;
    return;
  }
  // Starts from a fresh record, so {"log":{"name":"a"},"LOG":{"key":"k"}} ends with Key "k" and an
  // empty Name: the two objects are not merged.
  field = std::make_shared<T>();
  read(v, *field);
}

bool ApiObjectMember(std::string_view k, const Json& v, ApiObject& o) {
  // The comma operator runs the converter, which returns nothing, and then yields true for "key
  // known". The other member functions use the same form.
  if (KeyIs(k, "object")) return Text(v, o.Object), true;
  return false;
}

bool ApiResponseMember(std::string_view k, const Json& v, ApiResponse& r) {
  if (KeyIs(k, "response")) return Text(v, r.Response), true;
  if (KeyIs(k, "reason")) return Text(v, r.ResponseReason), true;
  if (KeyIs(k, "worker")) return Text(v, r.Worker), true;
  if (KeyIs(k, "id")) return Text(v, r.Id), true;
  return false;
}

bool LogMember(std::string_view k, const Json& v, Log& l) {
  if (KeyIs(k, "name")) return Text(v, l.Name), true;
  if (KeyIs(k, "created")) return Int(v, l.Created), true;
  if (KeyIs(k, "key")) return Text(v, l.Key), true;
  if (KeyIs(k, "token")) return Text(v, l.Token), true;
  if (KeyIs(k, "follow")) return Text(v, l.Follow), true;
  if (KeyIs(k, "retention")) return Int(v, l.Retention), true;
  if (KeyIs(k, "type")) return Text(v, l.Source), true;
  if (KeyIs(k, "logtype")) return Text(v, l.Type), true;
  if (KeyIs(k, "filename")) return Text(v, l.Filename), true;
  return ApiObjectMember(k, v, l);
}

void ReadLog(const Json& v, Log& l) { Object(v, l, LogMember); }

bool LogSetMember(std::string_view k, const Json& v, LogSet& s) {
  if (KeyIs(k, "distver")) return Text(v, s.Distver), true;
  if (KeyIs(k, "c")) return Int(v, s.C), true;
  if (KeyIs(k, "name")) return Text(v, s.Name), true;
  if (KeyIs(k, "distname")) return Text(v, s.Distname), true;
  if (KeyIs(k, "hostname")) return Text(v, s.Location), true;
  if (KeyIs(k, "key")) return Text(v, s.Key), true;
  // Here "logs" holds full log records, unlike the user's top-level "logs", which UserMember keeps
  // as raw values.
  if (KeyIs(k, "Logs")) return List(v, s.Logs, ReadLog), true;
  return ApiObjectMember(k, v, s);
}

void ReadLogSet(const Json& v, LogSet& s) { Object(v, s, LogSetMember); }

bool LogTypeMember(std::string_view k, const Json& v, LogType& t) {
  if (KeyIs(k, "title")) return Text(v, t.Title), true;
  if (KeyIs(k, "desc")) return Text(v, t.Description), true;
  if (KeyIs(k, "key")) return Text(v, t.Key), true;
  if (KeyIs(k, "shortcut")) return Text(v, t.Shortcut), true;
  return ApiObjectMember(k, v, t);
}

void ReadLogType(const Json& v, LogType& t) { Object(v, t, LogTypeMember); }

// Returns false for a key it does not know, so that the UserReadResponse reader can offer the key
// to ApiResponseMember next.
bool UserMember(std::string_view k, const Json& v, User& u) {
  if (KeyIs(k, "user_key")) return Text(v, u.UserKey), true;
  if (KeyIs(k, "hosts")) return List(v, u.LogSets, ReadLogSet), true;
  if (KeyIs(k, "apps")) return AnyList(v, u.Apps), true;
  if (KeyIs(k, "logs")) return AnyList(v, u.Logs), true;
  return false;
}

// Parses the body and reads its top-level object; anything else leaves `out` empty.
template <class T, class Member>
bool ReadTop(std::string_view body, T& out, Member member) {
  // Comes before every check, so that no early return leaves values from an earlier reply.
  out = T{};
  // The parsed value is copied and destroyed by recursive code: its depth must be bounded
  // before it is built.
  if (NestedTooDeep(body)) return false;
  try {
    // With exceptions off, bad syntax, including text after the closing brace, gives a discarded
    // value instead of a throw.
    Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    Object(doc, out, member);
    return true;
  } catch (...) {
    out = T{};
    return false;
  }
}

}  // namespace

// Counts depth only and does not check that brackets pair up; that is left to the parser, which
// stops at the first stray closer.
bool NestedTooDeep(std::string_view body) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); i++) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxNesting levels pass: the 512th open bracket is accepted and the 513th returns
      // true.
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

// The record has two Worker fields. r.Worker is its own one, and since "worker" is matched before
// the fallback, ApiResponse::Worker stays empty.
bool ReadReply(std::string_view body, LogCreateResponse& out) {
  return ReadTop(body, out, [](std::string_view k, const Json& v, LogCreateResponse& r) {
    if (KeyIs(k, "log_key")) return Text(v, r.Key), true;
    if (KeyIs(k, "worker")) return Text(v, r.Worker), true;
    if (KeyIs(k, "log")) return Nested(v, r.Log, ReadLog), true;
    return ApiResponseMember(k, v, r);
  });
}

// With no Worker of its own, this record gets "worker" through the fallback, in the embedded
// field.
bool ReadReply(std::string_view body, LogReadResponse& out) {
  return ReadTop(body, out, [](std::string_view k, const Json& v, LogReadResponse& r) {
    if (KeyIs(k, "log")) return Nested(v, r.Log, ReadLog), true;
    return ApiResponseMember(k, v, r);
  });
}

bool ReadReply(std::string_view body, LogUpdateResponse& out) {
  return ReadTop(body, out, [](std::string_view k, const Json& v, LogUpdateResponse& r) {
    if (KeyIs(k, "log_key")) return Text(v, r.Key), true;
    if (KeyIs(k, "worker")) return Text(v, r.Worker), true;
    if (KeyIs(k, "log")) return Nested(v, r.Log, ReadLog), true;
    return ApiResponseMember(k, v, r);
  });
}

bool ReadReply(std::string_view body, LogDeleteResponse& out) {
  return ReadTop(body, out, [](std::string_view k, const Json& v, LogDeleteResponse& r) {
    if (KeyIs(k, "host_key")) return Text(v, r.LogSetKey), true;
    if (KeyIs(k, "user_key")) return Text(v, r.UserKey), true;
    if (KeyIs(k, "log_key")) return Text(v, r.Key), true;
    if (KeyIs(k, "worker")) return Text(v, r.Worker), true;
    return ApiResponseMember(k, v, r);
  });
}

bool ReadReply(std::string_view body, LogSetCreateResponse& out) {
  return ReadTop(body, out, [](std::string_view k, const Json& v, LogSetCreateResponse& r) {
    if (KeyIs(k, "agent_key")) return Text(v, r.AgentKey), true;
    if (KeyIs(k, "host_key")) return Text(v, r.HostKey), true;
    if (KeyIs(k, "host")) return Nested(v, r.LogSet, ReadLogSet), true;
    return ApiResponseMember(k, v, r);
  });
}

// "host_key" goes to Key here but to HostKey in the create reply.
bool ReadReply(std::string_view body, LogSetUpdateResponse& out) {
  return ReadTop(body, out, [](std::string_view k, const Json& v, LogSetUpdateResponse& r) {
    if (KeyIs(k, "agent_key")) return Text(v, r.AgentKey), true;
    if (KeyIs(k, "host_key")) return Text(v, r.Key), true;
    if (KeyIs(k, "host")) return Nested(v, r.LogSet, ReadLogSet), true;
    return ApiResponseMember(k, v, r);
  });
}

bool ReadReply(std::string_view body, LogSetDeleteResponse& out) {
  return ReadTop(body, out, [](std::string_view k, const Json& v, LogSetDeleteResponse& r) {
    if (KeyIs(k, "user_key")) return Text(v, r.UserKey), true;
    if (KeyIs(k, "host_key")) return Text(v, r.Key), true;
    if (KeyIs(k, "worker")) return Text(v, r.Worker), true;
    return ApiResponseMember(k, v, r);
  });
}

bool ReadReply(std::string_view body, LogTypeListResponse& out) {
  return ReadTop(body, out, [](std::string_view k, const Json& v, LogTypeListResponse& r) {
    if (KeyIs(k, "List")) return List(v, r.List, ReadLogType), true;
    return ApiResponseMember(k, v, r);
  });
}

bool ReadReply(std::string_view body, UserReadResponse& out, bool* hosts_listed) {
  // Lets a caller tell an empty list from a missing or malformed one, as LogSets is empty in each
  // case.
  bool listed = false;
  bool ok = ReadTop(body, out, [&listed](std::string_view k, const Json& v, UserReadResponse& r) {
    // The last "hosts" decides, as it does for the field.
    if (KeyIs(k, "hosts") && !v.is_null()) listed = v.is_array();
    // The two functions share no key, so their order does not affect the result.
    if (UserMember(k, v, r)) return true;
    return ApiResponseMember(k, v, r);
  });
  // `listed` may already be true when an exception empties the record, hence the check of `ok`.
  if (hosts_listed) *hosts_listed = ok && listed;
  return ok;
}

}  // namespace leclient
