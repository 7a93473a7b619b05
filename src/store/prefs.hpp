// User choices as one small file per key in the configuration directory.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::store {

// The only names the store accepts; each is also the file name of its value.
// Nothing that comes from outside the client ever becomes a file name.
inline constexpr std::array<std::string_view, 5> kPrefKeys = {"locale", "lite-graphics", "theme",
                                                              "tray-hint", "autostart-default"};

bool is_pref_key(std::string_view key);

// Stored text of the key, trimmed; nothing when the directory cannot be
// resolved, the file is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_pref(std::string_view key);
// Replaces the key's file with the value. The file is written under a
// temporary name in the same directory and renamed over the key's file, so a
// reader sees either the old or the new value, never a part of one.
void write_pref(std::string_view key, std::string_view value);
// True exactly when the marker did not exist and has now been created.
bool once_marker(std::string_view key);

}  // namespace velmora::store
