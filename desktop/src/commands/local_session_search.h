// What one session folder holds, as the pages show it: a search by file name that returns one page of results,
// and all files grouped as notebook, plots, documents, tables, code and unsorted. Both walk the session folder
// without following links and describe each file with one record.
#pragma once

#include "common/result.h"
#include "desktop/src/commands/file/project_context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::commands {

struct SessionFileRecord {
  std::string file_id;
  std::string original_filename;
  std::string file_path;  // virtual path
  std::string relative_path;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> file_type;
  std::optional<std::string> mime_type;
  std::optional<std::string> folder_id;  // always set here; "" directly in the session folder
};
void to_json(nlohmann::ordered_json& j, const SessionFileRecord& r);  // `status` is always "available"

struct SessionFilePage {
  std::vector<SessionFileRecord> items;
  std::uint64_t total = 0;
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
  std::uint32_t total_pages = 1;
  bool has_next = false;
  bool has_previous = false;
};
void to_json(nlohmann::ordered_json& j, const SessionFilePage& p);

struct SessionFilesByType {
  std::optional<SessionFileRecord> notebook;
  std::vector<SessionFileRecord> plots, documents, tables, code, unsorted;
  std::uint64_t total = 0;
};
void to_json(nlohmann::ordered_json& j, const SessionFilesByType& g);

enum class FileCategory { Plots, Documents, Tables, Code, Unsorted };
// The category of a lower-cased extension (nothing: no extension); the session notebook is decided apart.
FileCategory category_of_extension(const std::optional<std::string>& extension);

// The page of the whole result list that a page number and size select: page 0 is 1, size 0 is 1, a size above
// 500 is 500, no size is 20; a page past the end holds no items.
struct PageWindow {
  std::uint32_t page, page_size, total_pages;
  std::size_t begin, end;  // the slice of the matches
};
PageWindow page_window(std::uint64_t total, std::optional<std::uint32_t> page, std::optional<std::uint32_t> page_size);

Result<SessionFilePage> search_local_session_files(const file::CurrentProjectInfo& project,
                                                   const std::string& source_title, const std::string& query,
                                                   std::optional<std::uint32_t> page,
                                                   std::optional<std::uint32_t> page_size);

Result<SessionFilesByType> list_local_session_files_by_type(const file::CurrentProjectInfo& project,
                                                            const std::string& source_title);

}  // namespace varnex::desktop::commands
