// The rules that derive knowledge from a torrent title: tags from bracketed words and the file
// extension, and content items (Linux distribution releases) from well-known name patterns.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace corvane::knowledge {

// Titles are cut to this many bytes before any expression runs on them.
inline constexpr std::size_t MAX_TITLE_BYTES = 1024;

// Tags of a title: the words inside square brackets and inside parentheses, and a file
// extension of 3 or 4 word characters at the end. Only valid resources, lowercased.
std::set<std::string> extract_tags(std::string_view title);
// Content items of a title ("ubuntu 22.04"), lowercased.
std::set<std::string> extract_content_items(std::string_view title);

}  // namespace corvane::knowledge
