/*
 * Finds references inside configuration values, replaces them with looked-up values, and orders
 * blocks by the references between them. A single template parser cuts each text into literal and
 * reference pieces; both the collecting and the resolving walk use it, so they agree on what
 * counts as a reference. Collected references become the edges of a graph from each block to the
 * blocks it needs. Ordering and reachability then work on that graph alone, without looking at the
 * blocks again.
 */
#include "tools/driver/references.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/instance.h"

namespace driver {
namespace {

// One piece of a text: literal text, or a reference.
struct Piece {
  // Tells which of the two fields below is filled; the other one stays empty.
  bool is_reference = false;
  std::string literal;
  Reference reference;
};

// Empty parts are kept, so "t..id" gives "t", "" and "id" and the caller can reject it. An empty
// text gives one empty part.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    parts.emplace_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::string Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// `inner` is the text between the braces and is what gets parsed; `written` includes "${" and "}"
// and is kept for messages.
base::Result<Reference> ParseReference(std::string_view inner, std::string_view written) {
  const std::vector<std::string> parts = SplitDots(Trim(inner));
  const bool data = !parts.empty() && parts[0] == "data";
  const size_t head = data ? 3 : 2;  // parts naming the block
  const bool empty_part =
      std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); });
  // At least one part must follow the block's name. "t.x" has two parts with head 2, and
  // "data.t.x" has three with head 3, so both are refused. A leading "data" always selects the
  // data source form.
  if (parts.size() <= head || empty_part) {
    return {{}, base::Errorf("invalid reference \"{}\" (expected ${{TYPE.NAME.ATTR}} or "
                             "${{data.TYPE.NAME.ATTR}})",
                             written)};
  }
  Reference r;
  r.text = std::string(written);
  r.address = data ? AddressOf(Mode::kData, parts[1], parts[2])
                   : AddressOf(Mode::kManaged, parts[0], parts[1]);
  // The remaining parts form the flat key: "t.y.tags.0" gives the address t.y and the attribute
  // "tags.0".
  for (size_t i = head; i < parts.size(); ++i) {
    if (i > head) r.attribute += '.';
    r.attribute += parts[i];
  }
  return {std::move(r), {}};
}

base::Result<std::vector<Piece>> ParseTemplate(std::string_view text) {
  std::vector<Piece> pieces;
  std::string literal;
  size_t i = 0;
  while (i < text.size()) {
    // The escape has to be tested at its first dollar sign. Copied as a plain character, that sign
    // would leave "${" next in line, which would then be parsed as a reference.
    if (text.compare(i, 3, "$${") == 0) {
      literal += "${";
      i += 3;
      continue;
    }
    // A dollar sign that does not start "${" is ordinary text.
    if (text.compare(i, 2, "${") != 0) {
      literal += text[i++];
      continue;
    }
    // The first closing brace ends the reference; braces do not nest.
    const size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) {
      return {{}, base::Errorf("unterminated reference in \"{}\"", text)};
    }
    auto [ref, err] = ParseReference(text.substr(i + 2, close - i - 2), text.substr(i, close + 1 - i));
    if (err) return {{}, err};
    if (!literal.empty()) pieces.push_back({false, std::move(literal), {}});
    // A moved-from string has unspecified contents, so it is cleared before it collects the next
    // literal.
    literal.clear();
    pieces.push_back({true, {}, std::move(ref)});
    i = close + 1;
  }
  // An empty text still gives one empty literal, so the result has at least one piece.
  if (!literal.empty() || pieces.empty()) pieces.push_back({false, std::move(literal), {}});
  return {std::move(pieces), {}};
}

// Walks lists and maps recursively and appends in the order visited, repeats included. Values that
// are not strings, lists or maps add nothing. On an error `out` keeps what was found before it.
base::Error CollectRefs(const core::Value& v, std::vector<Reference>& out) {
  if (const std::string* s = v.GetString()) {
    auto [pieces, err] = ParseTemplate(*s);
    if (err) return err;
    for (Piece& p : pieces) {
      if (p.is_reference) out.push_back(std::move(p.reference));
    }
  } else if (const core::List* l = v.GetList()) {
    for (const core::Value& item : *l) {
      if (auto err = CollectRefs(item, out)) return err;
    }
  } else if (const core::Map* m = v.GetMap()) {
    for (const auto& [k, item] : *m) {
      if (auto err = CollectRefs(item, out)) return err;
    }
  }
  return {};
}

std::string Join(const std::string& path, const std::string& part) {
  return path.empty() ? part : path + "." + part;
}

// Rebuilds the value recursively. `path` is the dotted position of `v`, extended by list index or
// map key on the way down, and `computed` gathers the paths of unknown texts across the whole
// walk.
base::Result<core::Value> ResolveValue(const core::Value& v, const std::string& path,
                                       const RefLookup& lookup, std::vector<std::string>& computed) {
  if (const std::string* s = v.GetString()) {
    auto [pieces, err] = ParseTemplate(*s);
    if (err) return {{}, err};
    std::string text;
    bool unknown = false;
    for (const Piece& p : pieces) {
      if (!p.is_reference) {
        text += p.literal;
        continue;
      }
      auto [value, lerr] = lookup(p.reference);
      if (lerr) return {{}, lerr};
      // The loop goes on after an unknown value, so an error from a later lookup is still
      // returned. The text gathered so far is dropped in that case.
      unknown = unknown || value.unknown;
      text += value.text;
    }
    if (unknown) {
      computed.push_back(path);
      return {core::Value(core::UnknownValue), {}};
    }
    // The result is a string even when the whole text is a single reference.
    return {core::Value(std::move(text)), {}};
  }
  if (const core::List* l = v.GetList()) {
    core::List out;
    for (size_t i = 0; i < l->size(); ++i) {
      // An unknown element replaces only itself: in a list "tags" whose second element is unknown,
      // the path "tags.1" is recorded and the first element keeps its value.
      auto [item, err] = ResolveValue((*l)[i], Join(path, std::to_string(i)), lookup, computed);
      if (err) return {{}, err};
      out.push_back(std::move(item));
    }
    return {core::Value(std::move(out)), {}};
  }
  if (const core::Map* m = v.GetMap()) {
    core::Map out;
    for (const auto& [k, item] : *m) {
      auto [r, err] = ResolveValue(item, Join(path, k), lookup, computed);
      if (err) return {{}, err};
      out.emplace(k, std::move(r));
    }
    return {core::Value(std::move(out)), {}};
  }
  return {v, {}};
}

}  // namespace

base::Result<std::vector<Reference>> ReferencesIn(std::string_view text) {
  std::vector<Reference> out;
  auto err = CollectRefs(core::Value(std::string(text)), out);
  return {std::move(out), err};
}

base::Result<std::vector<Reference>> ReferencesOf(const core::Map& attributes) {
  std::vector<Reference> out;
  for (const auto& [k, v] : attributes) {
    if (auto err = CollectRefs(v, out)) return {{}, err};
  }
  return {std::move(out), {}};
}

base::Result<Resolved> Resolve(const core::Map& attributes, const RefLookup& lookup) {
  Resolved r;
  // Each attribute's name starts its path. The first error gives up the whole result, including
  // attributes already resolved.
  for (const auto& [k, v] : attributes) {
    auto [value, err] = ResolveValue(v, k, lookup, r.computed_keys);
    if (err) return {{}, err};
    r.config.emplace(k, std::move(value));
  }
  return {std::move(r), {}};
}

base::Result<Graph> BlockDependencies(const std::vector<Block>& blocks) {
  Graph graph;
  // All addresses become nodes before any reference is checked, so a block may refer to one that
  // comes later in the list, and a block without references still gets its place in the order.
  for (const Block& b : blocks) graph[b.Address()];
  for (const Block& b : blocks) {
    auto [refs, err] = ReferencesOf(b.attributes);
    if (err) return {{}, base::Errorf("{}: {}", b.Address(), err.Text())};
    for (const Reference& r : refs) {
      if (!graph.count(r.address)) {
        return {{}, base::Errorf("{}: the reference \"{}\" names {}, which is not in the "
                                 "configuration",
                                 b.Address(), r.text, r.address)};
      }
      // The set folds repeated references into one edge. A block that refers to itself gets an
      // edge to itself, which TopologicalOrder reports as a cycle.
      graph[b.Address()].insert(r.address);
    }
  }
  return {std::move(graph), {}};
}

// Counts the unplaced dependencies of each node and places a node once its count reaches zero.
// With d needing b and c, and both needing a, the counts start at a 0, b 1, c 1, d 2; placing a
// frees b and c, and d follows after both.
base::Result<std::vector<std::string>> TopologicalOrder(const Graph& graph) {
  std::map<std::string, size_t> waiting;  // node -> dependencies not yet placed
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& [node, deps] : graph) {
    size_t n = 0;
    for (const std::string& d : deps) {
      if (!graph.count(d)) continue;
      ++n;
      dependents[d].push_back(node);
    }
    waiting[node] = n;
  }
  // A sorted set, so taking its first element settles ties by name and the order is the same on
  // each run.
  std::set<std::string> ready;
  for (const auto& [node, n] : waiting) {
    if (n == 0) ready.insert(node);
  }
  std::vector<std::string> order;
  while (!ready.empty()) {
    std::string node = *ready.begin();
    ready.erase(ready.begin());
    for (const std::string& d : dependents[node]) {
      if (--waiting[d] == 0) ready.insert(d);
    }
    order.push_back(std::move(node));
  }
  if (order.size() == graph.size()) return {std::move(order), {}};

  // Every node left waits on another node left, so walking first dependencies among them
  // must come back to a node already seen: that loop is a cycle.
  std::vector<std::string> path;
  std::map<std::string, size_t> seen;
  std::string at;
  // The smallest node still waiting starts the walk; it may merely lead to a cycle without being
  // on one.
  for (const auto& [node, n] : waiting) {
    if (n > 0) {
      at = node;
      break;
    }
  }
  while (!seen.count(at)) {
    seen[at] = path.size();
    path.push_back(at);
    for (const std::string& d : graph.at(at)) {
      if (graph.count(d) && waiting.at(d) > 0) {
        at = d;
        break;
      }
    }
  }
  std::string text;
  // seen[at] is where the loop begins in the path. For a -> b -> c -> b the path is a, b, c and b
  // sits at index 1, so the text is "b -> c -> b" and the lead-in a is left out.
  for (size_t i = seen[at]; i < path.size(); ++i) text += path[i] + " -> ";
  text += at;
  return {{}, base::Errorf("dependency cycle: {}", text)};
}

std::set<std::string> Reach(const Graph& graph, const std::vector<std::string>& from) {
  std::set<std::string> reached;
  std::vector<std::string> todo = from;
  while (!todo.empty()) {
    std::string a = std::move(todo.back());
    todo.pop_back();
    // Skipping nodes already reached is what ends the walk on a graph with cycles.
    if (!reached.insert(a).second) continue;
    // A name that is not a node of the graph still counts as reached; it just leads nowhere.
    if (auto it = graph.find(a); it != graph.end()) {
      todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
  }
  return reached;
}

}  // namespace driver
