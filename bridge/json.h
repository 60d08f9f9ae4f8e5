#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small JSON tree that carries every value exactly as it was read: integers as
// exact 64-bit values, every other number as the very text it was written with,
// strings as their decoded bytes. Nodes live in flat arrays and refer to each other
// by index, so neither building, writing nor freeing a tree recurses.
namespace tabbridge::json {

// Objects and arrays may nest this deep; one level more makes the reader fail.
inline constexpr std::size_t kMaxDepth = 512;

enum class Kind : std::uint8_t { Null, False, True, Integer, Unsigned, Number, String, Array, Object };

struct Slice {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct Member {
  Slice name;
  std::uint32_t value = 0;
};

struct Node {
  Kind kind = Kind::Null;
  std::int64_t integer = 0;  // Integer; Unsigned keeps its bits here
  Slice text;                // Number: its original text; String: its value
  std::uint32_t first = 0;   // Array: into Document::items; Object: into Document::members
  std::uint32_t count = 0;
};

inline Node makeNode(Kind kind, std::int64_t integer = 0) {
  Node n;
  n.kind = kind;
  n.integer = integer;
  return n;
}

struct Document {
  std::string pool;  // the bytes of every name, string and number text
  std::vector<Node> nodes;
  std::vector<std::uint32_t> items;
  std::vector<Member> members;  // per object: sorted by name bytes, one per name
  std::uint32_t root = 0;

  std::string_view view(Slice s) const { return std::string_view(pool).substr(s.offset, s.size); }
  Slice store(std::string_view bytes);
};

// Reads one strict JSON text: no comments, no trailing commas, UTF-8 only, nothing
// but white space after the value, at most kMaxDepth levels, no number that cannot be
// carried exactly (such as 1e400). A name that occurs twice in an object keeps its last
// value. Absent on any failure.
std::optional<Document> parse(std::string_view text);

// Writes the value at node compactly: no white space, member names in the order of
// their UTF-8 bytes, "/" and non-ASCII as they are, control characters escaped.
void write(const Document& doc, std::uint32_t node, std::string& out);

}  // namespace tabbridge::json
