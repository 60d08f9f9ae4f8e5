#include <charconv>
#include <limits>
#include <new>

#include "bridge/json.h"
#include "bridge/tab_bridge.h"

namespace tabbridge {

namespace {

using json::Document;
using json::Kind;
using json::Member;

// The integer a per-process map holds, if the value is one. Only JSON integers count:
// 3.0, 1e2, true and false do not, and neither does anything outside 64 bits.
std::optional<std::int64_t> mapInteger(const json::Node& n) {
  if (n.kind == Kind::Integer) return n.integer();
  if (n.kind == Kind::Unsigned && n.integer() >= 0) return n.integer();
  return std::nullopt;
}

// This pid's value from the per-process map at node: 0 when unlisted, absent when the
// node gives no per-process map at all (no object, or any value not an integer).
std::optional<std::int64_t> valueForPid(const Document& doc, std::uint32_t node, std::string_view key) {
  const json::Node& map = doc.nodes[node];
  if (map.kind != Kind::Object) return std::nullopt;
  std::int64_t found = 0;
  for (std::uint32_t i = 0; i < map.count(); ++i) {
    const Member& m = doc.members[map.first() + i];
    std::optional<std::int64_t> v = mapInteger(doc.nodes[m.value]);
    if (!v) return std::nullopt;
    if (doc.view(m.name) == key) found = *v;
  }
  return found;
}

std::optional<std::string> rewrite(std::string_view command, std::int32_t pid) {
  std::optional<Document> parsed = json::parse(command);
  if (!parsed) return std::nullopt;
  Document& doc = *parsed;
  const json::Node root = doc.nodes[doc.root];
  if (root.kind != Kind::Object) return std::nullopt;

  std::optional<std::uint32_t> byPid = json::findMember(doc, doc.root, "maxByPid");
  if (!byPid) return std::nullopt;

  char key[16];
  auto keyEnd = std::to_chars(key, key + sizeof key, pid).ptr;
  std::optional<std::int64_t> max = valueForPid(doc, *byPid, std::string_view(key, keyEnd - key));
  if (!max) return std::nullopt;

  doc.nodes.push_back(json::makeNode(Kind::Integer, *max));
  json::removeMember(doc, doc.root, "maxByPid");
  json::setMember(doc, doc.root, "max", static_cast<std::uint32_t>(doc.nodes.size() - 1));

  std::string out;
  out.reserve(command.size());
  json::write(doc, doc.root, out);
  return out;
}

}  // namespace

Rewrite TabBridge::rewriteForProfile(std::string_view command, std::int32_t pid) {
  try {
    if (std::optional<std::string> text = rewrite(command, pid)) {
      return Rewrite{Rewrite::Outcome::Rewritten, std::move(*text)};
    }
  } catch (const std::bad_alloc&) {
    return Rewrite{Rewrite::Outcome::OutOfMemory, {}};
  } catch (...) {
    // Beyond the tree's limits: the command passes as it came.
  }
  return Rewrite{};
}

std::string TabBridge::forProfile(std::string_view command, std::int32_t pid) {
  Rewrite r = rewriteForProfile(command, pid);
  if (r.outcome == Rewrite::Outcome::Rewritten) return std::move(r.text);
  return std::string(command);
}

}  // namespace tabbridge
