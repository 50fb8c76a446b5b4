/*
 * Searches a session's files by name, with paged results, and groups a session's files by kind.
 * Both commands check the title, open the project and the session folder, and walk it, turning
 * each file they keep into a record through make_record. Sorting waits until the walk has ended,
 * so the output does not rest on the order in which files were met. A session folder that cannot
 * be opened gives an empty result and not an error.
 */
#include "desktop/src/commands/local_session_search.h"

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/text/unicode.h"
#include "desktop/src/commands/local_session_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace varnex::desktop::commands {
namespace {

// Compares exactly, so callers must pass an extension already in lower case, without its dot.
bool is_one_of(std::string_view ext, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

// Needs `f.parent_fd` open and `f.names` not empty, which is why both commands call it from inside
// the walk's callback.
SessionFileRecord make_record(const SessionWalkFile& f, const std::string& rel, std::string_view project_name,
                              std::string_view title) {
  const std::string& name = f.names.back();
  SessionFileRecord r;
  r.file_id = rel;
  // The JSON library by default throws when it writes out a string that is not valid UTF-8, so
  // such a name is given as empty.
  r.original_filename = text::is_valid_utf8(name) ? name : std::string();
  r.file_path = session_virtual_path(project_name, title, rel);
  r.relative_path = rel;
  struct stat st {};
  // For a link this is the size of the link itself. If the lookup fails, the size stays unset and
  // becomes null in the JSON.
  if (::fstatat(f.parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    r.file_size = static_cast<std::uint64_t>(st.st_size);
  r.file_type = lowercase_extension(name);
  if (r.file_type) r.mime_type = mime_type_for_extension(*r.file_type);
  // `a/b/c.txt` gives the folder `a/b`; a file at the top of the session gives an empty string,
  // not null.
  auto slash = rel.rfind('/');
  r.folder_id = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  return r;
}

// Folds only A to Z and compares other bytes as they are. The sizes must be compared first,
// because std::equal is given no end for `b`.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Unset values are written as null, so every key is present in each record.
void to_json(nlohmann::ordered_json& j, const SessionFileRecord& r) {
  j = nlohmann::ordered_json::object();
  j["file_id"] = r.file_id;
  j["original_filename"] = r.original_filename;
  j["file_path"] = r.file_path;
  j["relative_path"] = r.relative_path;
  j["file_size"] = or_null(r.file_size);
  j["file_type"] = or_null(r.file_type);
  j["mime_type"] = or_null(r.mime_type);
  j["status"] = "available";
  j["folder_id"] = or_null(r.folder_id);
}

void to_json(nlohmann::ordered_json& j, const SessionFilePage& p) {
  j = nlohmann::ordered_json::object();
  j["items"] = p.items;
  j["total"] = p.total;
  j["page"] = p.page;
  j["page_size"] = p.page_size;
  j["total_pages"] = p.total_pages;
  j["has_next"] = p.has_next;
  j["has_previous"] = p.has_previous;
}

// The notebook is null when none was found, while an empty group is an empty array.
void to_json(nlohmann::ordered_json& j, const SessionFilesByType& g) {
  j = nlohmann::ordered_json::object();
  j["notebook"] = g.notebook ? nlohmann::ordered_json(*g.notebook) : nlohmann::ordered_json(nullptr);
  j["plots"] = g.plots;
  j["documents"] = g.documents;
  j["tables"] = g.tables;
  j["code"] = g.code;
  j["unsorted"] = g.unsorted;
  j["total"] = g.total;
}

// Expects the lower-case form that make_record stores. A missing, empty or unknown extension ends
// in Unsorted, so every file gets a category.
FileCategory category_of_extension(const std::optional<std::string>& extension) {
  if (!extension || extension->empty()) return FileCategory::Unsorted;
  const std::string_view e = *extension;
  if (is_one_of(e, {"png", "jpg", "jpeg", "gif", "svg", "bmp", "webp", "pdb", "pdbqt", "cif", "mmcif", "sdf", "mol",
                    "mol2", "xyz", "gro", "fa", "fna", "fasta", "gb", "gbk", "genbank", "ape", "dna", "seq", "sbol",
                    "bam", "sam", "vcf", "gff", "gff3", "gtf", "bed", "wig", "bw", "bigwig", "bedgraph", "nwk",
                    "newick", "nex", "nexus", "nhx", "tree", "treefile"}))
    return FileCategory::Plots;
  if (is_one_of(e, {"md", "pdf", "doc", "docx", "ppt", "pptx", "rmd", "bib", "nbib", "ris", "enw", "csl", "ciw"}))
    return FileCategory::Documents;
  if (is_one_of(e, {"csv", "tsv", "xls", "xlsx"})) return FileCategory::Tables;
  // `ipynb` is listed here for notebooks other than the session's own, such as `sub/note.ipynb`;
  // the session's own is taken out before this function is asked.
  if (is_one_of(e, {"c", "h", "r", "py", "js", "ts", "jsx", "tsx", "go", "rb", "sh", "bash", "css", "cpp", "php", "sql",
                    "html", "json", "java", "rust", "ipynb"}))
    return FileCategory::Code;
  return FileCategory::Unsorted;
}

// Turns a request into a half-open range of indexes. For 45 matches, page 3 and size 20, there are
// (45 + 19) / 20 = 3 pages, the offset is 40 and the range is 40 to 45, so five items.
PageWindow page_window(std::uint64_t total, std::optional<std::uint32_t> page, std::optional<std::uint32_t> page_size) {
  PageWindow w{};
  // Pages count from 1. Reading 0 as 1 also keeps the unsigned `page - 1` below from wrapping
  // around.
  w.page = (!page || *page == 0) ? 1 : *page;
  // The lower bound of 1 keeps the division below from dividing by zero; a request for 1000 is cut
  // to 500.
  w.page_size = !page_size ? 20 : std::clamp<std::uint32_t>(*page_size, 1, 500);
  w.total_pages = total == 0 ? 1 : static_cast<std::uint32_t>((total + w.page_size - 1) / w.page_size);
  const std::uint64_t offset = static_cast<std::uint64_t>(w.page - 1) * w.page_size;  // fits: both below 2^32
  // A page past the end gives an empty range but keeps its number: page 9 of 45 matches at size 20
  // is still reported as page 9 of 3.
  if (total == 0 || offset >= total) {
    w.begin = w.end = 0;
  } else {
    w.begin = static_cast<std::size_t>(offset);
    w.end = static_cast<std::size_t>(std::min<std::uint64_t>(total, offset + w.page_size));
  }
  return w;
}

// Matches against the file name alone, so `data` does not find `data/a.csv`. All matches are
// collected before one page is cut out, because the total and the order depend on the whole set.
Result<SessionFilePage> search_local_session_files(const file::CurrentProjectInfo& info, const std::string& source_title,
                                                   const std::string& query, std::optional<std::uint32_t> page,
                                                   std::optional<std::uint32_t> page_size) {
  const std::string trimmed(text::trim_unicode_space(query));
  if (auto ok = validate_session_title(source_title); !ok) return err(ok.error());
  auto project = open_current_project(info);
  if (!project) return err(project.error());
  const std::string host = session_context_dir(project->ref.path, source_title);
  // Used for both the empty and the full answer, so the paging fields follow the same rules. With
  // no matches the answer has a total of 0 and one page.
  auto finish = [&](std::vector<SessionFileRecord> matches) {
    const auto w = page_window(matches.size(), page, page_size);
    SessionFilePage p;
    p.total = matches.size();
    p.page = w.page;
    p.page_size = w.page_size;
    p.total_pages = w.total_pages;
    p.has_next = p.page < p.total_pages;
    p.has_previous = p.page > 1;
    // Only the records of the requested window are moved out; the others go away with `matches`.
    p.items.assign(std::make_move_iterator(matches.begin() + static_cast<std::ptrdiff_t>(w.begin)),
                   std::make_move_iterator(matches.begin() + static_cast<std::ptrdiff_t>(w.end)));
    return p;
  };
  // Any failure to open is answered as an absent folder, including one that leads outside the
  // project.
  auto session = project->folder.open(session_parts(source_title), O_RDONLY | O_DIRECTORY);
  if (!session) {
    VLOG_INFO(kLocalSessionFilesLogTarget,
              "[search_local_session_files] session folder absent: {} — returning empty page", host);
    return finish({});
  }
  // Lowered once here and compared with lowered names, which makes the search ignore case.
  const std::string needle = text::unicode_lower(trimmed);
  std::vector<SessionFileRecord> matches;
  walk_session_files(session->get(), host, "search_local_session_files", [&](const SessionWalkFile& f) {
    const std::string rel = relative_slash_path(f.names);
    if (is_excluded_from_selection(rel)) return;
    const std::string& name = f.names.back();
    if (is_hidden_artifact(name)) return;
    // An empty query keeps every file that passed the filters above. Lossy decoding lets a name
    // with invalid bytes still be searched by its readable part.
    if (!needle.empty() && text::unicode_lower(text::decode_utf8_lossy(name)).find(needle) == std::string::npos) return;
    matches.push_back(make_record(f, rel, project->ref.name, source_title));
  });
  // Must come before paging, or successive pages could overlap or miss files. The comparison is by
  // bytes, so `B.txt` comes before `a.txt`.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const SessionFileRecord& a, const SessionFileRecord& b) { return a.relative_path < b.relative_path; });
  auto result = finish(std::move(matches));
  VLOG_INFO(kLocalSessionFilesLogTarget, "[search_local_session_files] q={} total={} page={} size={} returned={}",
            trimmed, result.total, result.page, result.page_size, result.items.size());
  return result;
}

// Puts each kept file in exactly one place, the notebook slot or one of the five groups, then
// sorts each group by name without regard to case.
Result<SessionFilesByType> list_local_session_files_by_type(const file::CurrentProjectInfo& info,
                                                            const std::string& source_title) {
  if (auto ok = validate_session_title(source_title); !ok) return err(ok.error());
  auto project = open_current_project(info);
  if (!project) return err(project.error());
  const std::string host = session_context_dir(project->ref.path, source_title);
  SessionFilesByType g;
  auto session = project->folder.open(session_parts(source_title), O_RDONLY | O_DIRECTORY);
  if (!session) {
    VLOG_INFO(kLocalSessionFilesLogTarget,
              "[list_local_session_files_by_type] session folder absent: {} — returning empty payload", host);
    return g;
  }
  walk_session_files(session->get(), host, "list_local_session_files_by_type", [&](const SessionWalkFile& f) {
    const std::string rel = relative_slash_path(f.names);
    // The slash matters: `contexts/a.json` is left out, but `contexts2/a.json` is kept.
    if (rel == "contexts" || rel.starts_with("contexts/")) return;
    if (is_hidden_artifact(f.names.back())) return;
    auto record = make_record(f, rel, project->ref.name, source_title);
    // The whole relative path is compared, so only a notebook at the top of the session qualifies.
    // Where both `note.ipynb` and `Note.ipynb` exist, the first one met takes the slot and the
    // other goes to the code group.
    if (record.file_type == "ipynb" && !g.notebook && ascii_iequal(rel, "note.ipynb")) {
      g.notebook = std::move(record);
      return;
    }
    switch (category_of_extension(record.file_type)) {
      case FileCategory::Plots: g.plots.push_back(std::move(record)); break;
      case FileCategory::Documents: g.documents.push_back(std::move(record)); break;
      case FileCategory::Tables: g.tables.push_back(std::move(record)); break;
      case FileCategory::Code: g.code.push_back(std::move(record)); break;
      case FileCategory::Unsorted: g.unsorted.push_back(std::move(record)); break;
    }
  });
  // Names are lowered once per file and sorted with their old index. `B.csv`, `a.csv` give the
  // keys (b.csv, 0) and (a.csv, 1), which sort to indexes 1, 0 and so to `a.csv`, `B.csv`. Equal
  // names keep the order of the walk, and names emptied as invalid UTF-8 come first.
  for (auto* list : {&g.plots, &g.documents, &g.tables, &g.code, &g.unsorted}) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (std::size_t i = 0; i < list->size(); ++i) keys.emplace_back(text::unicode_lower((*list)[i].original_filename), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SessionFileRecord> sorted;
    // Each index occurs once in `keys`, so no record is moved from twice.
    for (const auto& k : keys) sorted.push_back(std::move((*list)[k.second]));
    *list = std::move(sorted);
  }
  // The notebook is held outside the groups and has to be added separately.
  g.total = g.plots.size() + g.documents.size() + g.tables.size() + g.code.size() + g.unsorted.size() +
            (g.notebook ? 1 : 0);
  VLOG_INFO(kLocalSessionFilesLogTarget,
            "[list_local_session_files_by_type] total={} plots={} documents={} tables={} code={} unsorted={} "
            "notebook={}",
            g.total, g.plots.size(), g.documents.size(), g.tables.size(), g.code.size(), g.unsorted.size(),
            g.notebook.has_value());
  return g;
}

}  // namespace varnex::desktop::commands
