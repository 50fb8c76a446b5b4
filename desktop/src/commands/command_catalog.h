// The fixed list of the program's 82 commands as data: name, form, entry work, named arguments and the items
// of the entry record. Every row of the command table must agree with its entry here.
#pragma once

#include "desktop/src/commands/command_row.h"

#include <string_view>
#include <vector>

namespace varnex::desktop::commands {

struct CatalogArg {
  std::string_view key;
  ArgKind kind;
  bool secret = false;  // a token, passphrase or file contents: never logged in the clear
  bool path = false;    // names a file or folder (or a name within one): a NUL byte in it is refused
};

struct CatalogEntry {
  std::string_view name;
  Form form;
  Entry entry;
  std::vector<CatalogArg> args;        // named arguments in decoding order
  std::vector<std::string_view> logged;  // items of the "called with params" record; empty: "called"
};

const std::vector<CatalogEntry>& command_catalog();
const CatalogEntry* find_catalog_entry(std::string_view name);

}  // namespace varnex::desktop::commands
