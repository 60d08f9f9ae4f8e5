#include "bridge/json.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

namespace tabbridge::json {

void writeString(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

Slice Document::store(std::string_view bytes) {
  if (pool.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("json pool");
  }
  Slice s{static_cast<std::uint32_t>(pool.size()), static_cast<std::uint32_t>(bytes.size())};
  pool.append(bytes);
  return s;
}

namespace {

// Builds a Document from nlohmann's SAX events without recursion: the values of the
// containers still open wait on two stacks until their container closes.
class Builder {
 public:
  using json = nlohmann::json;

  explicit Builder(Document& doc) : doc_(doc) {}

  bool null() { return value(makeNode(Kind::Null)); }
  bool boolean(bool v) { return value(makeNode(v ? Kind::True : Kind::False)); }
  bool number_integer(json::number_integer_t v) { return value(makeNode(Kind::Integer, v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    return value(makeNode(Kind::Unsigned, static_cast<std::int64_t>(v)));
  }
  bool number_float(json::number_float_t, const std::string& text) {
    return value(makeTextNode(Kind::Number, doc_.store(text)));
  }
  bool string(std::string& v) {
    return value(makeTextNode(Kind::String, doc_.store(v)));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(std::string& name) {
    open_.back().name = doc_.store(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Open {
    std::uint32_t node;
    std::size_t start;  // where its values begin on the stack of its kind
    Slice name;         // the name awaiting its value, for objects
  };

  Document& doc_;
  std::vector<Open> open_;
  std::vector<std::uint32_t> itemStack_;
  std::vector<Member> memberStack_;

  std::uint32_t add(const Node& n) {
    if (doc_.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("json nodes");
    }
    doc_.nodes.push_back(n);
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }

  void attach(std::uint32_t index) {
    if (open_.empty()) {
      doc_.root = index;
    } else if (doc_.nodes[open_.back().node].kind == Kind::Object) {
      memberStack_.push_back(Member{open_.back().name, index});
    } else {
      itemStack_.push_back(index);
    }
  }

  bool value(const Node& n) {
    attach(add(n));
    return true;
  }

  bool open(Kind kind) {
    if (open_.size() >= kMaxDepth) return false;
    std::uint32_t index = add(makeNode(kind));
    attach(index);
    open_.push_back(Open{index, kind == Kind::Object ? memberStack_.size() : itemStack_.size(), {}});
    return true;
  }

  bool close() {
    Open done = open_.back();
    open_.pop_back();
    Node& node = doc_.nodes[done.node];
    if (node.kind == Kind::Array) {
      node.value = doc_.items.size();
      node.size = static_cast<std::uint32_t>(itemStack_.size() - done.start);
      doc_.items.insert(doc_.items.end(), itemStack_.begin() + static_cast<std::ptrdiff_t>(done.start),
                        itemStack_.end());
      itemStack_.resize(done.start);
      return true;
    }
    auto begin = memberStack_.begin() + static_cast<std::ptrdiff_t>(done.start);
    auto end = memberStack_.end();
    const std::string& pool = doc_.pool;
    auto name = [&pool](const Member& m) { return std::string_view(pool).substr(m.name.offset, m.name.size); };
    // Ties go by read order (value indices grow with it), so no stable sort and no
    // buffer of its own is needed; of equal names, the last one read ends its run and wins.
    std::sort(begin, end, [&](const Member& a, const Member& b) {
      int order = name(a).compare(name(b));
      return order != 0 ? order < 0 : a.value < b.value;
    });
    const std::size_t first = doc_.members.size();
    for (auto it = begin; it != end; ++it) {
      if (std::next(it) != end && name(*std::next(it)) == name(*it)) continue;
      doc_.members.push_back(*it);
    }
    node.value = first;
    node.size = static_cast<std::uint32_t>(doc_.members.size() - first);
    memberStack_.resize(done.start);
    return true;
  }
};

void writeScalar(const Document& doc, const Node& n, std::string& out) {
  char digits[24];
  switch (n.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::False: out += "false"; break;
    case Kind::True: out += "true"; break;
    case Kind::Integer: {
      auto r = std::to_chars(digits, digits + sizeof digits, n.integer());
      out.append(digits, r.ptr);
      break;
    }
    case Kind::Unsigned: {
      auto r = std::to_chars(digits, digits + sizeof digits, n.value);
      out.append(digits, r.ptr);
      break;
    }
    case Kind::Number: out += doc.view(n.text()); break;
    case Kind::String: writeString(doc.view(n.text()), out); break;
    case Kind::Array:
    case Kind::Object: break;
  }
}

}  // namespace

std::optional<Document> parse(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input and would accept what
  // stands before it. No JSON text holds a raw NUL (inside a string it must be escaped),
  // so such bytes are refused whole.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Document doc;
  // Growing by doubling copies a large tree several times over, on fresh pages each
  // time. The pool never outgrows the text (plus the few bytes a rewrite adds), and
  // real commands hold about one value per 16 bytes; denser ones still grow.
  doc.pool.reserve(text.size() + 16);
  doc.nodes.reserve(text.size() / 16 + 1);
  doc.members.reserve(text.size() / 16 + 1);
  Builder builder(doc);
  if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                 nlohmann::json::input_format_t::json, /*strict=*/true,
                                 /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return doc;
}

namespace {

// A reader's events, each taken and let go; a syntax error stops it.
struct QuietSax : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Keeps nothing: only where the reader stops matters.
struct SyntaxProbe : QuietSax {
  std::optional<std::size_t> at;
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // position counts the bytes read, the one that failed included.
    at = position == 0 ? 0 : position - 1;
    return false;
  }
};

}  // namespace

std::optional<std::size_t> syntaxErrorAt(std::string_view text) {
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) return nul;
  SyntaxProbe probe;
  if (nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &probe,
                                nlohmann::json::input_format_t::json, /*strict=*/true,
                                /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return probe.at.value_or(text.size());
}

namespace {

// Counts the levels open and stops the reader one level past kMaxDepth.
struct DepthProbe : QuietSax {
  std::size_t depth = 0;
  bool tooDeep = false;
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }

  bool open() {
    tooDeep = ++depth > kMaxDepth;
    return !tooDeep;
  }
  bool close() {
    --depth;
    return true;
  }
};

}  // namespace

bool nestsTooDeep(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  DepthProbe probe;
  nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &probe, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  return probe.tooDeep;
}

// The object's members, rebuilt at the end of doc.members without name, and with
// extra in its sorted place when given.
static void rebuildMembers(Document& doc, std::uint32_t object, std::string_view name,
                           const Member* extra) {
  const Node node = doc.nodes[object];
  std::vector<Member> kept;
  kept.reserve(node.count() + 1);
  for (std::uint32_t i = 0; i < node.count(); ++i) {
    const Member& m = doc.members[node.first() + i];
    if (doc.view(m.name) != name) kept.push_back(m);
  }
  if (extra != nullptr) {
    auto at = std::lower_bound(kept.begin(), kept.end(), name,
                               [&](const Member& m, std::string_view n) { return doc.view(m.name) < n; });
    kept.insert(at, *extra);
  }
  doc.nodes[object].value = doc.members.size();
  doc.nodes[object].size = static_cast<std::uint32_t>(kept.size());
  doc.members.insert(doc.members.end(), kept.begin(), kept.end());
}

std::optional<std::uint32_t> findMember(const Document& doc, std::uint32_t object, std::string_view name) {
  const Node& node = doc.nodes[object];
  for (std::uint32_t i = 0; i < node.count(); ++i) {
    const Member& m = doc.members[node.first() + i];
    if (doc.view(m.name) == name) return m.value;
  }
  return std::nullopt;
}

void setMember(Document& doc, std::uint32_t object, std::string_view name, std::uint32_t value) {
  const Member extra{doc.store(name), value};
  rebuildMembers(doc, object, name, &extra);
}

void removeMember(Document& doc, std::uint32_t object, std::string_view name) {
  rebuildMembers(doc, object, name, nullptr);
}

void write(const Document& doc, std::uint32_t node, std::string& out) {
  struct Frame {
    std::uint32_t node;
    std::uint32_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::uint32_t index) {
    const Node& n = doc.nodes[index];
    if (n.kind == Kind::Object) {
      out += '{';
      stack.push_back(Frame{index, 0});
    } else if (n.kind == Kind::Array) {
      out += '[';
      stack.push_back(Frame{index, 0});
    } else {
      writeScalar(doc, n, out);
    }
  };
  enter(node);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Node& n = doc.nodes[top.node];
    if (top.next == n.count()) {
      out += n.kind == Kind::Object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    std::uint32_t child;
    if (n.kind == Kind::Object) {
      const Member& m = doc.members[n.first() + top.next];
      writeString(doc.view(m.name), out);
      out += ':';
      child = m.value;
    } else {
      child = doc.items[n.first() + top.next];
    }
    ++top.next;
    enter(child);  // may grow the stack; top is not used after this
  }
}

}  // namespace tabbridge::json
