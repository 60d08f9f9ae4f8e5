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
  std::uint32_t value = 0;  // node index; larger for members read later
};

// Sixteen bytes: a 20 MB command holds about a million values, and the first touch of
// the tree's memory costs as much as building it.
struct Node {
  Kind kind = Kind::Null;
  std::uint32_t size = 0;   // Array, Object: how many children; Number, String: text bytes
  std::uint64_t value = 0;  // Integer, Unsigned: the bits; Number, String: text offset;
                            // Array: first index into items; Object: into members

  std::int64_t integer() const { return static_cast<std::int64_t>(value); }
  Slice text() const { return Slice{static_cast<std::uint32_t>(value), size}; }
  std::uint32_t first() const { return static_cast<std::uint32_t>(value); }
  std::uint32_t count() const { return size; }
};
static_assert(sizeof(Node) == 16);

inline Node makeNode(Kind kind, std::int64_t integer = 0) {
  Node n;
  n.kind = kind;
  n.value = static_cast<std::uint64_t>(integer);
  return n;
}

inline Node makeTextNode(Kind kind, Slice text) {
  Node n;
  n.kind = kind;
  n.value = text.offset;
  n.size = text.size;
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

// Where the reader gave up on a text that is no JSON: the offset of the byte at which
// it stopped (for a text cut short, its length). Absent when the text is valid JSON
// syntax; a text that parse refuses for its depth or a number it cannot carry is valid
// syntax.
std::optional<std::size_t> syntaxErrorAt(std::string_view text);

// Whether the reader opens more than kMaxDepth objects and arrays before it meets a
// syntax error or a NUL byte: parse refuses such a text for its depth first.
bool nestsTooDeep(std::string_view text);

// The node index of the value of member name of the object at node; absent when the
// object has no such member. A parsed object holds each name once (its last value).
std::optional<std::uint32_t> findMember(const Document& doc, std::uint32_t object, std::string_view name);

// Sets member name of the object at node to the value at node index value, replacing
// the member of that name if there is one; the members stay sorted.
void setMember(Document& doc, std::uint32_t object, std::string_view name, std::uint32_t value);

// Removes member name from the object at node, if it has one.
void removeMember(Document& doc, std::uint32_t object, std::string_view name);

// Writes s, which must be well-formed UTF-8, as a JSON string: quoted, with '"', '\\'
// and control characters escaped.
void writeString(std::string_view s, std::string& out);

// Writes the value at node compactly: no white space, member names in the order of
// their UTF-8 bytes, "/" and non-ASCII as they are, control characters escaped.
void write(const Document& doc, std::uint32_t node, std::string& out);

}  // namespace tabbridge::json
