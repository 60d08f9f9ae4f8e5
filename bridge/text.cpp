/*
 * Repairs UTF-8 and compares text by user-perceived characters. Raw bytes go through
 * decodeUtf8Lossy first, graphemeClusters cuts the result into views, and sameCharactersAt
 * compares two such lists cluster by cluster under canonical equivalence. The views borrow the
 * text they were cut from, so it must outlive them.
 */
#include "bridge/text.h"

#include <utf8proc.h>

#include <cstdlib>

namespace tabbridge {

// Length of the well-formed UTF-8 sequence at p, or 0 and in *prefix the length of its
// maximal ill-formed subpart (at least 1), which becomes one U+FFFD.
static std::size_t sequenceLength(const unsigned char* p, std::size_t left, std::size_t* prefix) {
  unsigned char lead = p[0];
  std::size_t need = 0;
  // Bounds for the next byte. Some leads narrow them for the second byte only: E0 and F0 to refuse
  // overlong forms, ED to refuse surrogates, F4 to refuse values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    *prefix = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need && i < left; ++i) {
    // E2 82 41 stops here with i at 2, so two bytes become one U+FFFD and 41 is read afresh as
    // "A".
    if (p[i] < lo || p[i] > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  if (i == need + 1) return i;
  *prefix = i;
  return 0;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t prefix = 0;
    std::size_t n = sequenceLength(p, left, &prefix);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
    } else {
      out += "\xEF\xBF\xBD";
      n = prefix;
    }
    p += n;
    left -= n;
  }
  return out;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  const auto* base = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  utf8proc_ssize_t start = 0;
  // -1 means no code point yet, so no break is tested before the first.
  utf8proc_int32_t previous = -1;
  // Carried from call to call, since some breaks, as between flag letters, depend on more than two
  // code points.
  utf8proc_int32_t state = 0;
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(base + pos, size - pos, &cp);
    if (n <= 0) {  // not expected for decoded text; keep the byte as a cluster of its own
      cp = 0xFFFD;
      n = 1;
    }
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      clusters.push_back(text.substr(static_cast<std::size_t>(start),
                                     static_cast<std::size_t>(pos - start)));
      start = pos;
    }
    previous = cp;
    pos += n;
  }
  // The loop closes a cluster only when the next begins, so the last is added here; empty text
  // yields none.
  if (pos > start) {
    clusters.push_back(text.substr(static_cast<std::size_t>(start),
                                   static_cast<std::size_t>(pos - start)));
  }
  return clusters;
}

static bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

static std::string canonicalDecomposition(std::string_view s) {
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE |
                                                                   UTF8PROC_STABLE));
  if (n < 0 || mapped == nullptr) return std::string(s);
  std::string out(reinterpret_cast<char*>(mapped), static_cast<std::size_t>(n));
  // utf8proc allocates the result with malloc and leaves freeing it to the caller.
  std::free(mapped);
  return out;
}

bool sameCharacter(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII has no canonical decomposition, so differing bytes settle it without allocating.
  if (isAscii(a) && isAscii(b)) return false;
  // U+00E9 and "e" followed by U+0301 both decompose to the latter, so they match.
  return canonicalDecomposition(a) == canonicalDecomposition(b);
}

bool sameCharactersAt(const std::vector<std::string_view>& a, std::size_t from,
                      const std::vector<std::string_view>& b) {
  // The first test keeps the unsigned subtraction from wrapping. Clusters of a beyond the match
  // are ignored, so a suffix test must pass the difference in length as from.
  if (from > a.size() || a.size() - from < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!sameCharacter(a[from + i], b[i])) return false;
  }
  return true;
}

}  // namespace tabbridge
