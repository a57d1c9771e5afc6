#include "cli/server/sync/ref_condition.hpp"

#include <vector>

namespace tarnwick::cli::server::sync {
namespace {

namespace bhttp = boost::beast::http;

struct EntityTag {
  bool weak = false;
  std::string opaque;  // with its quotes
};

// One If-Match / If-None-Match value: "*" or a comma-separated list of entity tags.
struct TagList {
  bool any = false;
  std::vector<EntityTag> tags;
};

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Adds the members of one header line to `out` (an empty line adds none); false when the line
// does not parse.
bool parse_line(std::string_view v, TagList& out) {
  size_t i = 0;
  while (i < v.size()) {
    if (is_ows(v[i]) || v[i] == ',') {
      ++i;
      continue;
    }
    if (v[i] == '*') {
      out.any = true;
      ++i;
    } else {
      EntityTag tag;
      if (v.substr(i, 2) == "W/") {
        tag.weak = true;
        i += 2;
      }
      if (i >= v.size() || v[i] != '"') return false;
      const size_t close = v.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      tag.opaque = std::string(v.substr(i, close + 1 - i));
      i = close + 1;
      out.tags.push_back(std::move(tag));
    }
    while (i < v.size() && is_ows(v[i])) ++i;
    if (i < v.size() && v[i] != ',') return false;
  }
  return true;
}

// Every line of the field `name`, or nothing when one does not parse or "*" shares the list.
std::optional<TagList> tag_list(const bhttp::request_header<>& header, bhttp::field name) {
  TagList out;
  auto [it, end] = header.equal_range(name);
  for (; it != end; ++it) {
    if (!parse_line(std::string_view(it->value().data(), it->value().size()), out)) {
      return std::nullopt;
    }
  }
  if (out.any && !out.tags.empty()) return std::nullopt;
  return out;
}

bool names(const TagList& list, const std::string& etag, bool strong) {
  for (const EntityTag& tag : list.tags) {
    if (tag.opaque == etag && !(strong && tag.weak)) return true;
  }
  return false;
}

}  // namespace

std::string ref_etag(std::string_view hash) {
  std::string out;
  out.reserve(hash.size() + 2);
  out += '"';
  out += hash;
  out += '"';
  return out;
}

bool has_preconditions(const bhttp::request_header<>& header) {
  return header.count(bhttp::field::if_match) > 0 || header.count(bhttp::field::if_none_match) > 0;
}

bool preconditions_hold(const bhttp::request_header<>& header,
                        const std::optional<std::string>& current) {
  const std::optional<std::string> etag =
      current ? std::optional<std::string>(ref_etag(*current)) : std::nullopt;
  if (header.count(bhttp::field::if_match) > 0) {
    const auto list = tag_list(header, bhttp::field::if_match);
    if (!list || !etag) return false;
    if (!list->any && !names(*list, *etag, /*strong=*/true)) return false;
  }
  if (header.count(bhttp::field::if_none_match) > 0) {
    const auto list = tag_list(header, bhttp::field::if_none_match);
    if (!list) return false;
    if (etag && (list->any || names(*list, *etag, /*strong=*/false))) return false;
  }
  return true;
}

}  // namespace tarnwick::cli::server::sync
