#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text as user-perceived characters: extended grapheme clusters, compared under
// canonical equivalence, case-sensitively. For ASCII this is byte-wise comparison.
namespace tabbridge {

// The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// The byte ranges of the grapheme clusters of well-formed UTF-8 text, in order.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// Whether two clusters are the same character under canonical equivalence.
bool sameCharacter(std::string_view a, std::string_view b);

// Whether the clusters a[from..from+b.size()) match b one for one.
bool sameCharactersAt(const std::vector<std::string_view>& a, std::size_t from,
                      const std::vector<std::string_view>& b);

}  // namespace tabbridge
