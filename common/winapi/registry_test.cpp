/*
 * Drives the registry store through its public calls, through forked writer processes and through
 * the built `reg` tool, and checks both the data that comes back and the Win32 codes of refused
 * calls. Most tests share a fixture that makes an empty folder, exports it as VARNEX_REGISTRY_ROOT
 * and puts the environment back afterwards. Keys are usually made with `create` and read back
 * through a new Registry object, so what is compared has passed through the hive files. Hive files
 * that the store would not write itself are built as text and put in place of HKLM.json before the
 * next call.
 */
#include "common/winapi/registry.h"

#include "common/testing/build_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs/atomic_file.h"

// Handed to posix_spawn in run_reg. This is how the tool learns VARNEX_REGISTRY_ROOT and works on
// the test's folder, since no argument names it.
extern char** environ;

namespace varnex::winapi::registry {
namespace {

using namespace std::string_literals;

constexpr const char* kDesktopKey = "SOFTWARE\\Varnex\\Desktop";

// A fresh store in its own folder, named by VARNEX_REGISTRY_ROOT for the life of the test.
class RegistryTest : public ::testing::Test {
 protected:
  // VARNEX_REGISTRY_ROOT is set for code that finds the store by itself, such as the spawned `reg`
  // tool; store() passes the folder explicitly.
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/varnex-registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    const char* old = std::getenv("VARNEX_REGISTRY_ROOT");
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (old) old_root_ = old;
    ::setenv("VARNEX_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // An unset variable and an empty one are different states, so a variable that was absent is
    // removed again instead of being set to "".
    if (old_root_) {
      ::setenv("VARNEX_REGISTRY_ROOT", old_root_->c_str(), 1);
    } else {
      ::unsetenv("VARNEX_REGISTRY_ROOT");
    }
    // The error_code overload does not throw on a file system error; a folder that cannot be
    // removed does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A new object on every call. A Registry holds only its folder, so two calls share nothing
  // except the files.
  Registry store() const { return Registry(root_); }

  // Creates the key or opens the existing one, and returns the handle by value, so it does not
  // depend on the temporary Registry. gtest's ASSERT macros need a void function, hence EXPECT
  // here.
  Key create(Hive hive, const char* path, View view = View::Bits64) {
    auto key = store().create_key(hive, path, view);
    EXPECT_TRUE(key.ok()) << path << ": " << (key.ok() ? "" : key.error().detail);
    return *key;
  }

  std::filesystem::path root_;
  // Empty when the variable was not set before the test.
  std::optional<std::string> old_root_;
};

TEST_F(RegistryTest, ValuesRoundTripAsRawBytesWithTheirTypes) {
  // The `s` suffix keeps embedded NULs, which a plain literal converted to std::string would lose
  // from the first NUL on. "OddSize" is five bytes, `C 0 : 0 x`, and its text is "C:" because the
  // last byte has no partner. "LoneSurrogate" starts with the bytes 00 D8, the unit U+D800, which
  // decodes to U+FFFD (EF BF BD) before the "A". Its literal is split in two because `\xD8A` would
  // be read as a single escape.
  struct Case {
    const char* name;
    Value value;
    std::optional<std::string> text;          // Value::text() for strings
    // Compared for every case, unlike `text`: a case that leaves it out asserts that dword() gives
    // nothing, be it for a string type or for a REG_DWORD of three bytes ("ShortNumber").
    std::optional<std::uint32_t> dword = {};  // Value::dword()
  } cases[] = {
      {"Plain", Value::string("C:\\x"), "C:\\x"},
      {"TrailingNuls", Value::raw(ValueType::Sz, "C\0:\0\0\0\0\0\0\0"s), "C:"},
      {"Empty", Value::raw(ValueType::Sz, ""), ""},
      {"NulOnly", Value::raw(ValueType::Sz, "\0\0\0\0"s), ""},
      {"OddSize", Value::raw(ValueType::Sz, "C\0:\0x"s), "C:"},
      {"LoneSurrogate",
       Value::raw(ValueType::Sz,
                  "\x00\xD8"
                  "A\0"s),
       "\xEF\xBF\xBD"
       "A"},
      {"NonAscii", Value::string("Z\xC3\xBCrich \xE6\x97\xA5 \xF0\x9F\x98\x80"),
       "Z\xC3\xBCrich \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"Expand", Value::string("%SystemDrive%\\Users", ValueType::ExpandSz), "%SystemDrive%\\Users"},
      {"Number", Value::from_dword(0x1f), std::nullopt, 31u},
      {"ShortNumber", Value::raw(ValueType::Dword, "\x01\x02\x03"s), std::nullopt, std::nullopt},
      {"Bytes", Value::raw(ValueType::Binary, "\x00\xff\x10\x00"s), std::nullopt},
      {"", Value::string("default value"), "default value"},
  };
  Key key = create(Hive::LocalMachine, kDesktopKey);
  // All cases go into one key, so each must keep its own name, and the one named "" becomes the
  // default value beside the others.
  for (const auto& c : cases) ASSERT_TRUE(key.set_value(c.name, c.value).ok()) << c.name;

  // Read back through a store object of its own, as another process would.
  auto reopened = Registry(root_).open_key(Hive::LocalMachine, kDesktopKey);
  ASSERT_TRUE(reopened.ok());
  for (const auto& c : cases) {
    auto v = reopened->query_value(c.name);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().code;
    EXPECT_EQ(v->type, c.value.type) << c.name;
    // The raw bytes are what tells similar strings apart: "TrailingNuls" holds ten bytes and
    // Value::string("C:") six, yet text() gives "C:" for both.
    EXPECT_EQ(v->data, c.value.data) << c.name;
    if (c.text) {
      EXPECT_EQ(v->text(), *c.text) << c.name;
    }
    EXPECT_EQ(v->dword(), c.dword) << c.name;
  }
  EXPECT_EQ(Value::string("C:").data, "C\0:\0\0\0"s);  // one terminating NUL, as Windows programs write it
  EXPECT_EQ(Value::from_qword(0x0102030405060708ull).qword(), 0x0102030405060708ull);

  ::setenv("SystemDrive", "D:", 1);
  // The value was stored as `%SystemDrive%\Users` and expected in just that form above. The
  // reference is replaced when expanded_text() is called, with the variable as it is then.
  EXPECT_EQ(reopened->query_value("Expand")->expanded_text(), "D:\\Users");
  EXPECT_EQ(reopened->query_value("Plain")->expanded_text(), "C:\\x");
  ::unsetenv("SystemDrive");
}

TEST_F(RegistryTest, OverwriteReplacesTypeAndKeepsNameAndPlace) {
  Key key = create(Hive::LocalMachine, kDesktopKey);
  ASSERT_TRUE(key.set_value("Alpha", Value::string("one")).ok());
  ASSERT_TRUE(key.set_value("Beta", Value::from_dword(2)).ok());
  // Matches "Alpha" despite the case, so the string "one" becomes the number 7 in the same slot.
  // The key ends with two values, and the first is still spelled "Alpha".
  ASSERT_TRUE(key.set_value("ALPHA", Value::from_dword(7)).ok());
  auto values = key.values();
  ASSERT_TRUE(values.ok());
  // An ASSERT, because the lines below index both elements.
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].name, "Alpha");
  EXPECT_EQ((*values)[0].value, Value::from_dword(7));
  EXPECT_EQ((*values)[1].name, "Beta");
}

TEST_F(RegistryTest, KeysAndValuesIgnoreCaseAndKeepTheirOwn) {
  Key key = create(Hive::LocalMachine, "SOFTWARE\\Varnex\\Desktop");
  ASSERT_TRUE(key.set_value("WslImagePath", Value::string("C:\\img")).ok());
  create(Hive::LocalMachine, "software\\VARNEX\\desktop\\Sub");  // no second Varnex key
  create(Hive::LocalMachine, "\\SOFTWARE\\\xC3\x84rger\\");      // leading and trailing `\` are ignored
  // "\xC3\xA4" is the lower-case form of the "\xC3\x84" above, so this opens the key just made
  // instead of adding a second one.
  create(Hive::LocalMachine, "SOFTWARE\\\xC3\xA4RGER");          // non-ASCII names fold too

  auto lower = store().open_key(Hive::LocalMachine, "software\\varnex\\DESKTOP");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->query_value("wslimagepath")->text(), "C:\\img");

  auto software = store().open_key(Hive::LocalMachine, "SOFTWARE");
  ASSERT_TRUE(software.ok());
  // Four creations leave two subkeys, each in the spelling of its first creation. The name
  // starting with a non-ASCII letter sorts after "Varnex".
  EXPECT_EQ(software->subkey_names().value(), (std::vector<std::string>{"Varnex", "\xC3\x84rger"}));
  EXPECT_EQ(lower->subkey_names().value(), std::vector<std::string>{"Sub"});

  // Subkeys are listed by name without regard to case, whatever the order of creation.
  for (const char* name : {"b", "C", "a", "B2"}) create(Hive::LocalMachine, ("SOFTWARE\\Order\\"s + name).c_str());
  // A plain byte comparison would put upper case first and give B2, C, a, b.
  EXPECT_EQ(store().open_key(Hive::LocalMachine, "SOFTWARE\\Order")->subkey_names().value(),
            (std::vector<std::string>{"a", "b", "B2", "C"}));
}

TEST_F(RegistryTest, ThirtyTwoBitViewOfMachineSoftwareIsWow6432Node) {
  // The same path in two views names two separate keys: this one is stored as given, the next one
  // below WOW6432Node.
  Key k64 = create(Hive::LocalMachine, kDesktopKey, View::Bits64);
  Key k32 = create(Hive::LocalMachine, kDesktopKey, View::Bits32);
  EXPECT_EQ(k32.path(), "SOFTWARE\\WOW6432Node\\Varnex\\Desktop");
  ASSERT_TRUE(k64.set_value("WslImagePath", Value::string("C:\\64")).ok());
  ASSERT_TRUE(k32.set_value("WslImagePath", Value::string("C:\\32")).ok());

  EXPECT_EQ(store().open_key(Hive::LocalMachine, kDesktopKey, View::Bits64)->query_value("WslImagePath")->text(),
            "C:\\64");
  EXPECT_EQ(store().open_key(Hive::LocalMachine, kDesktopKey, View::Bits32)->query_value("WslImagePath")->text(),
            "C:\\32");
  // The 64-bit view sees the 32-bit side under its real name; naming it in the 32-bit view does not nest it.
  EXPECT_EQ(store()
                .open_key(Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Varnex\\Desktop", View::Bits64)
                ->query_value("WslImagePath")
                ->text(),
            "C:\\32");
  // path() repeats the spelling passed to open_key, here in lower case, and holds the WOW6432Node
  // component once.
  EXPECT_EQ(store().open_key(Hive::LocalMachine, "software\\wow6432node\\Varnex\\Desktop", View::Bits32)->path(),
            "software\\wow6432node\\Varnex\\Desktop");

  // Only HKLM\SOFTWARE is split: other machine keys and the user's keys are the same in both views.
  create(Hive::LocalMachine, "SYSTEM\\Shared", View::Bits32).set_value("v", Value::from_dword(1)).ok();
  EXPECT_EQ(store().open_key(Hive::LocalMachine, "SYSTEM\\Shared", View::Bits64)->query_value("v")->dword(), 1u);
  // The closing .ok() uses up the [[nodiscard]] result. It checks nothing; a failed write would
  // show in the read that follows.
  create(Hive::CurrentUser, "SOFTWARE\\korvantis", View::Bits32).set_value("v", Value::from_dword(2)).ok();
  EXPECT_EQ(store().open_key(Hive::CurrentUser, "SOFTWARE\\korvantis", View::Bits64)->query_value("v")->dword(), 2u);

  // Deleting in one view leaves the other.
  ASSERT_TRUE(store().delete_key_tree(Hive::LocalMachine, "SOFTWARE\\Varnex", View::Bits32).ok());
  // The tree removed was SOFTWARE\WOW6432Node\Varnex, so the same path is gone in one view and
  // still opens in the other.
  EXPECT_EQ(store().open_key(Hive::LocalMachine, kDesktopKey, View::Bits32).code(), win32::kFileNotFound);
  EXPECT_TRUE(store().open_key(Hive::LocalMachine, kDesktopKey, View::Bits64).ok());
}

TEST_F(RegistryTest, MissingKeysAndValuesGiveWindowsCodes) {
  // Nothing has been written yet, so there is not even a hive file. That counts as a hive without
  // keys, not as a damaged store.
  EXPECT_EQ(store().open_key(Hive::LocalMachine, kDesktopKey).code(), win32::kFileNotFound);
  EXPECT_EQ(store().delete_key_tree(Hive::LocalMachine, kDesktopKey).code(), win32::kFileNotFound);
  // A missing parent gives the same code as a missing last component.
  EXPECT_EQ(store().delete_key(Hive::LocalMachine, "NoParent\\Child").code(), win32::kFileNotFound);

  Key key = create(Hive::LocalMachine, kDesktopKey);
  EXPECT_EQ(key.query_value("Stage1Done").code(), win32::kFileNotFound);
  EXPECT_EQ(key.delete_value("Stage1Done").code(), win32::kFileNotFound);
  ASSERT_TRUE(key.set_value("Stage1Done", Value::string("1")).ok());
  // Deletes the value by a differently cased name; the next line proves that it was this value
  // which went.
  ASSERT_TRUE(key.delete_value("stage1done").ok());
  EXPECT_EQ(key.delete_value("Stage1Done").code(), win32::kFileNotFound);

  // A handle outlives its key: every call on it then says the key was deleted.
  ASSERT_TRUE(store().delete_key_tree(Hive::LocalMachine, "SOFTWARE\\Varnex").ok());
  // The handle was opened on SOFTWARE\Varnex\Desktop and only its parent tree was deleted, which
  // counts as deleting the key too. The code is 1018 for an old handle, while opening the path
  // anew further down gives 2.
  EXPECT_EQ(key.query_value("x").code(), win32::kKeyDeleted);
  EXPECT_EQ(key.set_value("x", Value::string("y")).code(), win32::kKeyDeleted);
  EXPECT_EQ(key.subkey_names().code(), win32::kKeyDeleted);
  EXPECT_EQ(store().open_key(Hive::LocalMachine, "SOFTWARE\\Varnex").code(), win32::kFileNotFound);

  // Malformed paths and names.
  EXPECT_EQ(store().create_key(Hive::LocalMachine, "SOFTWARE\\\\Varnex").code(), win32::kInvalidParameter);
  EXPECT_EQ(store().create_key(Hive::LocalMachine, "SOFTWARE\\" + std::string(256, 'k')).code(),
            win32::kInvalidParameter);
  // The last accepted length: 255 units pass, and the 256 above do not.
  EXPECT_TRUE(store().create_key(Hive::LocalMachine, "SOFTWARE\\" + std::string(255, 'k')).ok());
  EXPECT_EQ(create(Hive::LocalMachine, "SOFTWARE").set_value(std::string(16384, 'v'), Value::from_dword(0)).code(),
            win32::kInvalidParameter);
  EXPECT_EQ((RegError{5, ""}.code_text()), "WIN32_ERROR(5)");
}

// `levels` key names under one another: "L\L\...\L".
std::string nested_path(std::size_t levels) {
  std::string path;
  // The first name gets no separator: nested_path(3) is `L\L\L`, and nested_path(0) is the empty
  // path, which means the hive itself.
  for (std::size_t i = 0; i < levels; ++i) path += i == 0 ? "L" : "\\L";
  return path;
}

// A compact HKLM.json, as another program might have left it, holding nested_path(levels).
std::string machine_hive_of_depth(std::size_t levels) {
  // Each level opens an object and its "keys" array and leaves both open; the second loop closes
  // them with one "]}" per level, and the last "]}}" closes the root's array, the root and the
  // file's object. A key level therefore costs two levels of JSON: 512 keys reach 3 + 2 * 512 =
  // 1027.
  std::string text = R"({"format":1,"hive":"HKEY_LOCAL_MACHINE","root":{"name":"","values":[],"keys":[)";
  for (std::size_t i = 0; i < levels; ++i) text += R"({"name":"L","values":[],"keys":[)";
  for (std::size_t i = 0; i < levels; ++i) text += "]}";
  return text + "]}}";
}

TEST_F(RegistryTest, WritesBeyondWindowsSizeLimitsAreRefusedAndWriteNothing) {
  const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // These two names separate UTF-16 units from bytes and from characters. `umlauts` is 510 bytes
  // but 255 units and must pass; `smiles` is only 128 characters but 256 units and must be
  // refused.
  std::string umlauts, smiles;
  for (int i = 0; i < 255; ++i) umlauts += "\xC3\xBC";
  for (int i = 0; i < 128; ++i) smiles += smile;
  struct Case {
    const char* what;
    Hive hive;
    std::string key;
    // Without a name, the creation of the key is the call under test. With one, the key must be
    // created and set_value is the call that may be refused.
    std::optional<std::string> value_name;  // set a value too
    std::uint32_t code;                     // 0: accepted
  } cases[] = {
      {"512 levels", Hive::LocalMachine, nested_path(512), std::nullopt, 0},
      {"513 levels", Hive::LocalMachine, nested_path(513), std::nullopt, win32::kInvalidParameter},
      {"30000 levels", Hive::LocalMachine, nested_path(30000), std::nullopt, win32::kInvalidParameter},
      {"512 levels below the user's own key", Hive::CurrentUser, nested_path(512), std::nullopt, 0},
      {"513 levels below the user's own key", Hive::CurrentUser, nested_path(513), std::nullopt,
       win32::kInvalidParameter},
      {"255 units, 510 bytes", Hive::LocalMachine, "SOFTWARE\\" + umlauts, std::nullopt, 0},
      {"256 units in surrogate pairs", Hive::LocalMachine, "SOFTWARE\\" + smiles, std::nullopt,
       win32::kInvalidParameter},
      {"value name of 16383", Hive::LocalMachine, "SOFTWARE", std::string(16383, 'v'), 0},
      {"value name of 16384", Hive::LocalMachine, "SOFTWARE", std::string(16383, 'v') + "w",
       win32::kInvalidParameter},
  };
  for (const auto& c : cases) {
    // Each case starts without a store, because the checks for absent hive files would otherwise
    // see files of an earlier case. The whole folder goes, so an accepted write also has to make
    // it again.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    auto key = store().create_key(c.hive, c.key);
    std::uint32_t code = key.code();
    // `code` ends up as the result of the last call made: a refused key is reported as it is, and
    // set_value runs only on a key that exists.
    if (key.ok() && c.value_name) code = key->set_value(*c.value_name, Value::from_dword(1)).code();
    EXPECT_EQ(code, c.code) << c.what;
    if (c.code != 0) {
      // A refused write leaves no trace: not the key, not even its parents, not the value.
      if (c.value_name) {
        // Here the key itself was accepted and its hive file written, so the trace to look for is
        // a value in it.
        EXPECT_EQ(key->values()->size(), 0u) << c.what;
      } else {
        // Both files are checked since the cases use both hives: keys of HKEY_CURRENT_USER are
        // stored in HKU.json.
        EXPECT_FALSE(std::filesystem::exists(root_ / "HKLM.json")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(root_ / "HKU.json")) << c.what;
      }
      continue;
    }
    // What was accepted reads back.
    auto reopened = store().open_key(c.hive, c.key);
    ASSERT_TRUE(reopened.ok()) << c.what << ": " << reopened.error().detail;
    if (c.value_name) {
      EXPECT_EQ(reopened->query_value(*c.value_name)->dword(), 1u) << c.what;
    }
  }
}

// A compact HKLM.json holding the key "L" and a member the hive format does not know, nested `depth` arrays deep.
std::string machine_hive_with_deep_member(std::size_t depth) {
  // The key "L" lies right under the root, so opening it tells an accepted file from a refused
  // one. With depth 100 the file is far shallower than the 1027 levels that 512 nested keys need;
  // with depth 2,000 it is deeper, although its keys are not.
  return R"({"format":1,"hive":"HKEY_LOCAL_MACHINE","unused":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"root":{"name":"","values":[],"keys":[{"name":"L","values":[],"keys":[]}]}})";
}

// The loader refuses a hive nested deeper than the format allows as a whole, whichever member holds the depth:
// keys below the level limit, or a member that nothing reads.
TEST_F(RegistryTest, HiveFileNestedBeyondTheLimitIsRefusedOnRead) {
  struct Case {
    const char* what;
    std::string text;
    std::string deepest;  // a key that opens when the hive is accepted
    std::uint32_t code;   // of opening the top key
  } cases[] = {
      {"keys 512 levels deep", machine_hive_of_depth(512), nested_path(512), 0},
      {"keys 513 levels deep", machine_hive_of_depth(513), "", win32::kBadDb},
      {"keys 200,000 levels deep", machine_hive_of_depth(200000), "", win32::kBadDb},
      {"an unknown member 100 levels deep", machine_hive_with_deep_member(100), "L", 0},
      {"an unknown member 2,000 levels deep", machine_hive_with_deep_member(2000), "", win32::kBadDb},
      {"an unknown member 1,000,000 levels deep", machine_hive_with_deep_member(1000000), "", win32::kBadDb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(fs::write_file_atomic(root_ / "HKLM.json", c.text), "");
    // Both builders put "L" at the top, so it would open in every case if depth were ignored, or
    // checked only along the path asked for.
    EXPECT_EQ(store().open_key(Hive::LocalMachine, "L").code(), c.code);
    if (c.code == 0) {
      // Opening the deepest key shows that an accepted hive was read to its end and not cut short.
      EXPECT_TRUE(store().open_key(Hive::LocalMachine, c.deepest).ok());
      continue;
    }
    // A writer refuses it too and leaves it as it was.
    EXPECT_EQ(store().create_key(Hive::LocalMachine, "SOFTWARE").code(), win32::kBadDb);
    std::string now;
    ASSERT_TRUE(fs::read_file(root_ / "HKLM.json", now));
    // The sizes are enough to notice a rewrite with the SOFTWARE key added or the deep part
    // dropped, and a mismatch prints two numbers instead of texts of up to several million
    // characters.
    EXPECT_EQ(now.size(), c.text.size());
  }
}

TEST_F(RegistryTest, DeleteKeyAndDeleteTree) {
  create(Hive::LocalMachine, "SOFTWARE\\korvantis\\A\\B").set_value("deep", Value::string("x")).ok();
  // Creating a key that exists opens it and keeps what is below it; the refusal further down
  // depends on A still being there.
  create(Hive::LocalMachine, "SOFTWARE\\korvantis").set_value("top", Value::string("y")).ok();
  create(Hive::LocalMachine, "SOFTWARE\\Keep").set_value("k", Value::string("z")).ok();
  create(Hive::LocalMachine, "TopLevel\\Child");

  // Like RegDeleteKey: a key with subkeys is refused.
  EXPECT_EQ(store().delete_key(Hive::LocalMachine, "SOFTWARE\\korvantis").code(), win32::kAccessDenied);
  EXPECT_TRUE(store().delete_key(Hive::LocalMachine, "SOFTWARE\\korvantis\\A\\B").ok());
  // Only the last component of the path is deleted; the parent stays even when that leaves it
  // empty.
  EXPECT_TRUE(store().open_key(Hive::LocalMachine, "SOFTWARE\\korvantis\\A").ok());

  ASSERT_TRUE(store().delete_key_tree(Hive::LocalMachine, "software\\KORVANTIS").ok());
  EXPECT_EQ(store().open_key(Hive::LocalMachine, "SOFTWARE\\korvantis\\A").code(), win32::kFileNotFound);
  // The sibling survives, and so does SOFTWARE.
  EXPECT_EQ(store().open_key(Hive::LocalMachine, "SOFTWARE")->subkey_names().value(), std::vector<std::string>{"Keep"});
  EXPECT_EQ(store().open_key(Hive::LocalMachine, "SOFTWARE\\Keep")->query_value("k")->text(), "z");

  // A path without a backslash is a key right under the hive; the hive itself cannot go.
  ASSERT_TRUE(store().delete_key_tree(Hive::LocalMachine, "TopLevel").ok());
  EXPECT_EQ(store().open_key(Hive::LocalMachine, "")->subkey_names().value(), std::vector<std::string>{"SOFTWARE"});
  EXPECT_EQ(store().delete_key_tree(Hive::LocalMachine, "").code(), win32::kAccessDenied);
  // The user's root is an ordinary key one level inside HKEY_USERS as far as storage goes, yet it
  // is protected like the root of a hive.
  EXPECT_EQ(store().delete_key_tree(Hive::CurrentUser, "").code(), win32::kAccessDenied);
}

TEST_F(RegistryTest, CurrentUserIsTheUsersKeyUnderHkeyUsers) {
  // The user's own key exists before anything is written under it.
  auto empty_user = store().open_key(Hive::CurrentUser, "");
  ASSERT_TRUE(empty_user.ok());
  EXPECT_TRUE(empty_user->subkey_names()->empty());
  // The code is 2 and not 1018: the user's key counts as existing although nothing has been stored
  // for it, so only the value is missing.
  EXPECT_EQ(empty_user->query_value("x").code(), win32::kFileNotFound);
  EXPECT_EQ(empty_user->delete_value("x").code(), win32::kFileNotFound);
  // The first write below a key that is not in the file yet. It has to add that key and not report
  // it as deleted.
  ASSERT_TRUE(empty_user->set_value("RootValue", Value::from_dword(3)).ok());

  Key lxss = create(Hive::CurrentUser, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss\\{guid}");
  ASSERT_TRUE(lxss.set_value("DistributionName", Value::string("varnex-vm")).ok());
  // The full name starts from the hive the key was opened through; the SID component used for
  // storage does not appear.
  EXPECT_EQ(lxss.full_name(), "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss\\{guid}");

  std::string sid = current_user_sid();
  create(Hive::Users, "S-1-5-21-1-2-3-1001_Classes");
  auto users = store().open_key(Hive::Users, "");
  ASSERT_TRUE(users.ok());
  // Lists the user's own key, which came into being through the writes above, next to the one
  // created by name. They differ first in the part after "S-1-5-21-", where 0 sorts before 1.
  EXPECT_EQ(users->subkey_names().value(),
            (std::vector<std::string>{"S-1-5-21-0-0-0-" + std::to_string(::getuid()), "S-1-5-21-1-2-3-1001_Classes"}));
  // The same stored key reached by its other path, so a value written through one hive name must
  // be visible through the other.
  auto via_users = store().open_key(Hive::Users, sid + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss\\{guid}");
  ASSERT_TRUE(via_users.ok());
  EXPECT_EQ(via_users->query_value("DistributionName")->text(), "varnex-vm");
  EXPECT_EQ(store().open_key(Hive::Users, sid)->query_value("RootValue")->dword(), 3u);
}

TEST_F(RegistryTest, DamagedStoreFileIsReportedAndNotOverwritten) {
  create(Hive::LocalMachine, kDesktopKey);
  // Valid JSON of the wrong shape, with a number as a key's name. It gets past a parser, so the
  // refusal has to come from checking the content; "not json" covers the parser.
  const std::string damaged = "{\"format\": 1, \"root\": {\"name\": \"\", \"keys\": [{\"name\": 5}]}}";
  for (const std::string& text : {std::string("not json"), damaged}) {
    ASSERT_EQ(fs::write_file_atomic(root_ / "HKLM.json", text), "");
    EXPECT_EQ(store().open_key(Hive::LocalMachine, kDesktopKey).code(), win32::kBadDb);
    EXPECT_EQ(store().create_key(Hive::LocalMachine, "SOFTWARE\\Other").code(), win32::kBadDb);
    std::string now;
    ASSERT_TRUE(fs::read_file(root_ / "HKLM.json", now));
    // A writer that took an unreadable file for an empty hive would replace it and lose every key
    // in it, so the text must be the same to the last character.
    EXPECT_EQ(now, text);
  }
  // The other hive is unaffected.
  EXPECT_TRUE(store().create_key(Hive::CurrentUser, "SOFTWARE\\x").ok());
}

// Every change rewrites a whole hive file, so two writers that read the same state would drop one
// of the changes. The processes are made to overlap, and then each value and key is counted.
TEST_F(RegistryTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 20;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child does not leave this block: `::_exit` ends it without going through TearDown, which
    // would delete the folder the other writers still use. Its exit status carries `ok` to the
    // parent.
    if (pid == 0) {
      // Each writer sets its own values on one shared key and creates keys of its own.
      Registry reg(root_);
      bool ok = true;
      for (int i = 0; i < kRounds && ok; ++i) {
        auto shared = reg.create_key(Hive::LocalMachine, "SOFTWARE\\Shared");
        // Names and texts are unique per writer and round: writer 3 in round 7 stores "value 3007"
        // as "w3_7". A lost or mixed-up write can thus be traced to its origin.
        ok = shared.ok() && shared
                                ->set_value("w" + std::to_string(w) + "_" + std::to_string(i),
                                            Value::string("value " + std::to_string(w * 1000 + i)))
                                .ok();
        // These keys go to the other hive file, so every round changes both files of the store.
        auto own = reg.create_key(Hive::CurrentUser, "SOFTWARE\\Writer" + std::to_string(w) + "\\" + std::to_string(i));
        ok = ok && own.ok() && own->set_value("", Value::from_dword(static_cast<std::uint32_t>(i))).ok();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waiting starts only after all writers are launched; waiting inside the loop above would run
  // them one after another.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal fails on
    // the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto shared = store().open_key(Hive::LocalMachine, "SOFTWARE\\Shared");
  ASSERT_TRUE(shared.ok());
  // 6 writers with 20 rounds each give 120 values; a smaller count means that an update was
  // overwritten.
  EXPECT_EQ(shared->values()->size(), static_cast<std::size_t>(kWriters * kRounds));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRounds; ++i) {
      auto v = shared->query_value("w" + std::to_string(w) + "_" + std::to_string(i));
      ASSERT_TRUE(v.ok()) << w << "/" << i;
      EXPECT_EQ(v->text(), "value " + std::to_string(w * 1000 + i));
    }
    auto own = store().open_key(Hive::CurrentUser, "SOFTWARE\\Writer" + std::to_string(w));
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->subkey_names()->size(), static_cast<std::size_t>(kRounds));
  }
  for (const char* file : {"HKLM.json", "HKU.json"}) {
    std::string text;
    ASSERT_TRUE(fs::read_file(root_ / file, text));
    // With exceptions turned off, the parser returns a discarded value for malformed text, which
    // gives an ordinary test failure instead of a throw.
    EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << file;
  }
  // No temporary file of the atomic writes is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST(RegistryRoot, DefaultFolderFollowsTheEnvironment) {
  // A null pointer stands for an unset variable and "" for one set to nothing. The last case shows
  // that an empty VARNEX_REGISTRY_ROOT counts as unset and that a relative XDG_STATE_HOME is
  // passed over, which leaves the folder under HOME.
  struct Case {
    const char* root;
    const char* state_home;
    const char* expected;
  } cases[] = {
      {"/srv/reg", "/state", "/srv/reg"},
      {nullptr, "/state", "/state/varnex-registry"},
      {nullptr, nullptr, "/home/ana/.local/state/varnex-registry"},
      {"", "relative", "/home/ana/.local/state/varnex-registry"},
  };
  // Holds copies, since the loop below changes the variables, and an empty optional for each that
  // was not set.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"VARNEX_REGISTRY_ROOT", "XDG_STATE_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  auto put = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  ::setenv("HOME", "/home/ana", 1);
  for (const auto& c : cases) {
    put("VARNEX_REGISTRY_ROOT", c.root);
    put("XDG_STATE_HOME", c.state_home);
    EXPECT_EQ(Registry::default_root(), c.expected);
    // The environment changes between cases in one process, so a root remembered from the first
    // call would fail from the second case on.
    EXPECT_EQ(default_registry().root(), c.expected);
  }
  // The loop above uses EXPECT, which does not return early, so a failed case still gets here and
  // later tests do not run with a foreign HOME.
  for (const auto& [name, value] : saved) put(name, value ? value->c_str() : nullptr);
}

// --- the `reg` tool ---

struct ToolRun {
  // Stays -1 when the tool could not be started, and is -1 too when a signal ended it, so it
  // matches no expected exit code.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads to the end and takes over the descriptor, closing it itself. If opening the file failed,
// `fd` is -1, read fails at once and the result is an empty string.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs the built tool with the given arguments (no shell); stdout and stderr go to files to keep it simple.
ToolRun run_reg(const std::filesystem::path& scratch, const std::vector<std::string>& args) {
  std::string tool = (varnex::testing_support::binary_dir() / "standins/bin/reg").string();
  // posix_spawn wants pointers to non-const char, so argv points into `tool` and into the copies
  // in `copy`. Both must stay alive and unchanged until the spawn call is done.
  std::vector<char*> argv{tool.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto out_file = scratch / "out.txt", err_file = scratch / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Carried out in the child before the tool starts, putting the file in place of descriptor 1.
  // O_TRUNC matters because every run in a test uses the same two files, and a shorter output
  // would otherwise keep the tail of the last one.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ToolRun run;
  // posix_spawn returns the error number itself, so anything but 0 is a failure; the result then
  // has exit code -1 and empty texts.
  if (::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after waitpid has returned, so the tool has finished writing.
  run.out = read_all(::open(out_file.c_str(), O_RDONLY));
  run.err = read_all(::open(err_file.c_str(), O_RDONLY));
  return run;
}

TEST_F(RegistryTest, RegToolWritesReadsAndDeletesThroughTheSameStore) {
  // Lies inside the store's folder, so TearDown removes it with the rest.
  auto scratch = root_ / "scratch";
  std::filesystem::create_directories(scratch);
  const std::string key = "HKLM\\SOFTWARE\\Varnex\\Desktop";
  const std::string not_found = "ERROR: The system was unable to find the specified registry key or value.";
  // The steps share one store and run in order: "Raw" is added, queried, deleted and then missed.
  // "Count" is written with /reg:32, so the same query without it finds nothing, and this write is
  // also why WOW6432Node appears in the list under SOFTWARE. 4294967296 is 2^32, one more than a
  // REG_DWORD can hold.
  struct Step {
    std::vector<std::string> args;
    int exit_code;
    std::string out_part;  // expected in stdout (exit 0) or stderr (exit 1)
  } steps[] = {
      {{"add", key, "/v", "WslImagePath", "/t", "REG_SZ", "/d", "C:\\img\\varnex-vm.wsl.gz"},
       0,
       "The operation completed successfully."},
      {{"add", key, "/v", "Raw", "/t", "REG_SZ", "/hex", "43003a0000000000"}, 0, "completed"},
      {{"add", key, "/v", "EmptyRaw", "/t", "REG_SZ", "/hex", ""}, 0, "completed"},
      {{"add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "0x1f", "/reg:32", "/f"}, 0, "completed"},
      {{"add", key, "/ve", "/d", "default"}, 0, "completed"},
      {{"add", "HKCU\\SOFTWARE\\korvantis"}, 0, "completed"},
      {{"query", "hklm\\software\\varnex\\desktop", "/v", "wslimagepath"},
       0,
       "    wslimagepath    REG_SZ    C:\\img\\varnex-vm.wsl.gz\n"},
      {{"query", key, "/v", "Raw", "/hex"}, 0, "    Raw    REG_SZ    43003A0000000000\n"},
      {{"query", key, "/v", "Count", "/reg:32"}, 0, "    Count    REG_DWORD    0x1f\n"},
      {{"query", key, "/v", "Count"}, 1, not_found},
      {{"query", key}, 0, "    (Default)    REG_SZ    default\n"},
      {{"query", "HKLM\\SOFTWARE"},
       0,
       "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Varnex\nHKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\n"},
      {{"add", key, "/v", "Bad", "/t", "REG_DWORD", "/d", "4294967296"}, 1, "REG_DWORD"},
      {{"add", key, "/v", "Bad", "/t", "REG_SZ", "/hex", "4g"}, 1, "hex"},
      {{"add", key, "/v", "Bad", "/t", "REG_SZ", "/d", "x", "/hex", "00"}, 1, "Invalid syntax"},
      {{"add", "HKXX\\SOFTWARE"}, 1, "Invalid key name"},
      {{"add", "HKLM\\" + nested_path(513)}, 1, "ERROR: key path deeper than 512 levels (WIN32_ERROR(87))"},
      {{"add", "HKLM\\SOFTWARE\\" + std::string(256, 'k')}, 1, "(WIN32_ERROR(87))"},
      {{"add", key, "/v", std::string(16384, 'v'), "/d", "x"}, 1, "(WIN32_ERROR(87))"},
      {{"query"}, 1, "Invalid syntax"},
      {{"delete", key, "/v", "Raw", "/f"}, 0, "completed"},
      {{"delete", key, "/v", "Raw", "/f"}, 1, not_found},
      {{"delete", "HKCU\\SOFTWARE\\korvantis", "/f"}, 0, "completed"},
      {{"query", "HKCU\\SOFTWARE\\korvantis"}, 1, not_found},
  };
  for (const auto& s : steps) {
    ToolRun r = run_reg(scratch, s.args);
    std::string shown;
    for (const auto& a : s.args) shown += a + " ";
    EXPECT_EQ(r.exit_code, s.exit_code) << shown << "\nout: " << r.out << "\nerr: " << r.err;
    // Errors are expected on stderr, so a message printed to the wrong stream fails the search
    // below.
    const std::string& stream = s.exit_code == 0 ? r.out : r.err;
    EXPECT_NE(stream.find(s.out_part), std::string::npos) << shown << "\nout: " << r.out << "\nerr: " << r.err;
  }

  // What the tool wrote is what the programs read, byte for byte.
  auto desktop = store().open_key(Hive::LocalMachine, kDesktopKey);
  ASSERT_TRUE(desktop.ok());
  // Compares type and bytes, so text given with /d must be stored with exactly one terminating
  // NUL, as Value::string does it.
  EXPECT_EQ(desktop->query_value("WslImagePath").value(), Value::string("C:\\img\\varnex-vm.wsl.gz"));
  // An empty /hex stores no bytes at all, not even a terminator.
  EXPECT_EQ(desktop->query_value("EmptyRaw").value(), Value::raw(ValueType::Sz, ""));
  EXPECT_EQ(desktop->query_value("Raw").code(), win32::kFileNotFound);
  EXPECT_EQ(store().open_key(Hive::LocalMachine, kDesktopKey, View::Bits32)->query_value("Count")->dword(), 31u);
  // Three steps tried to add "Bad" with unusable data; none of them may have left a value behind.
  EXPECT_EQ(desktop->query_value("Bad").code(), win32::kFileNotFound);

  // And what the programs write, the tool shows.
  ASSERT_TRUE(desktop->set_value("BootstrapperPath", Value::string("C:\\Setup\\VarnexDesktopInstaller.exe")).ok());
  ToolRun r = run_reg(scratch, {"query", key, "/v", "BootstrapperPath"});
  EXPECT_EQ(r.exit_code, 0);
  // The whole output is compared here, blank lines included. The key is shown with the hive's long
  // name although the command said HKLM.
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Varnex\\Desktop\n"
            "    BootstrapperPath    REG_SZ    C:\\Setup\\VarnexDesktopInstaller.exe\n\n");

  // A hive nested beyond the limit is an error the tool reports, not a crash, whichever member is deep.
  for (const auto& deep : {machine_hive_of_depth(100000), machine_hive_with_deep_member(1000000)}) {
    // Replaces the entire hive, including the keys used above, so this has to stay at the end of
    // the test.
    ASSERT_EQ(fs::write_file_atomic(root_ / "HKLM.json", deep), "");
    // "L" is present in both texts, so the failure can only come from loading the file; the code
    // searched for is kBadDb, not the message for a missing key.
    r = run_reg(scratch, {"query", "HKLM\\L"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("(WIN32_ERROR(1009))"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace varnex::winapi::registry
