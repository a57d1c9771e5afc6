/*
 * Implements the shared parser helpers: the source path check, compact JSON text, and reading a
 * string member of an arbitrary value.
 */
#include "core/session/common.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace tarnwick::session::detail {

Status check_file_source(const SessionSource& source, std::string_view parser) {
  if (!source.is_file) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("{} expects a .jsonl file, got {}", parser, source.path.string()));
  }
  struct stat st {};
  // Only whether stat succeeds matters; the attributes themselves are not examined.
  if (::stat(source.path.c_str(), &st) != 0) {
    return Error(ErrorCode::kNotFound,
                 fmt::format("Session file not found: {}", source.path.string()));
  }
  return ok_status();
}

std::string json_text(const nlohmann::json& value) {
  // Indent -1 gives one line, and invalid UTF-8 is replaced rather than throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view string_member(const nlohmann::json& block, std::string_view key) {
  if (!block.is_object()) return {};
  const auto& obj = block.get_ref<const nlohmann::json::object_t&>();
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->second.is_string()) return {};
  // The view points into block, so it stays valid only while block lives unchanged.
  return it->second.get_ref<const std::string&>();
}

}  // namespace tarnwick::session::detail
