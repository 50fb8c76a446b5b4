#include "standins/wsl/lxss.h"

#include <string>

#include "common/text/strings.h"
#include "common/text/uuid.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"

namespace varnex::wsl_standin {
namespace reg = winapi::registry;

void mirror_registration(std::string_view name, const std::filesystem::path& install_dir, int version) {
  auto base = winapi::to_windows_path(install_dir);
  const std::string key_path = std::string(kLxssKey) + "\\{" + text::new_uuid_v4() + "}";
  auto key = reg::default_registry().create_key(reg::Hive::CurrentUser, key_path);
  if (!key) return;
  (void)key->set_value("DistributionName", reg::Value::string(name));
  (void)key->set_value("BasePath", reg::Value::string(base ? *base : install_dir.string()));
  (void)key->set_value("State", reg::Value::from_dword(1));
  (void)key->set_value("Version", reg::Value::from_dword(static_cast<std::uint32_t>(version)));
}

void forget_registration(std::string_view name) {
  const reg::Registry store = reg::default_registry();
  auto lxss = store.open_key(reg::Hive::CurrentUser, kLxssKey);
  if (!lxss) return;
  auto ids = lxss->subkey_names();
  if (!ids) return;
  for (const auto& id : *ids) {
    const std::string key_path = std::string(kLxssKey) + "\\" + id;
    auto key = store.open_key(reg::Hive::CurrentUser, key_path);
    if (!key) continue;
    auto value = key->query_value("DistributionName");
    if (!value || !value->is_string()) continue;
    if (text::to_lower_ascii(value->text()) != text::to_lower_ascii(name)) continue;
    (void)store.delete_key_tree(reg::Hive::CurrentUser, key_path);
  }
}

}  // namespace varnex::wsl_standin
