// The installer data folder (<ProgramData>\Varnex\Desktop) as the elevated installer keeps it: only the
// administrators may change it or any folder from it up to ProgramData. Ordinary users may create folders in
// ProgramData, so a folder of ours that one of them made first (with links in it to files they cannot write
// themselves) is taken over before the elevated run writes anything there; everything the installer stages,
// runs or locks there is checked against the same chain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs/admin_only.h"
#include "common/result.h"

namespace varnex::installer {

// The machine's shared data root on the host (ProgramData, where the admin-only chain ends); empty when the data
// folder lies on no mapped drive.
std::filesystem::path machine_data_root();

// The host path in Windows form for messages (the host path itself when it lies on no drive).
std::string windows_form(const std::filesystem::path& host);

// Creates the data folder, or verifies it, taking over every folder below ProgramData that another user could
// change (set aside whole as "<name>.untrusted-<seconds>" and made anew; each is logged). ProgramData is made
// when missing but never taken over. Error: "installer data folder C:\ProgramData\Varnex\Desktop can be changed
// by other users: " + the reason. False when this process cannot open ProgramData at all (then it cannot keep
// anything there either).
Result<bool> secure_data_dir();

// Nothing when `folder` (the data folder or a folder in it) and each folder above it up to ProgramData are
// admin-only; checks only.
std::optional<fs::AdminOnlyProblem> data_folder_problem(const std::filesystem::path& folder);

// Creates the missing folders down to `folder` (in an admin-only chain) and checks the whole chain from
// ProgramData; it never takes anything over. Error: the Windows path of the folder that fails + " can be changed by other
// users", or the system's text.
Result<fs::UniqueFd> admin_only_data_subfolder(const std::filesystem::path& folder);

}  // namespace varnex::installer
