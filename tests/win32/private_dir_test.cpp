// The access list of the private temporary folder the updater downloads into
// and runs the installer from, as the system reads the descriptor the code
// gives CreateDirectoryW. (Wine keeps no access list on files: it maps the
// descriptor to Unix permissions, and reading it back from the folder gives a
// made-up list, so the folder itself is not read back here.)
#include "platform/win32/private_dir.hpp"

#include <windows.h>
// Needs windows.h before it:
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace velmora::win32 {
namespace {

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

struct Entry {
  std::wstring sid;
  BYTE flags;
  ACCESS_MASK mask;
};

TEST(PrivateTempDir, OnlyTheUserWritesAndSystemAndAdministratorsRead) {
  const std::wstring user = L"S-1-5-21-1004336348-1177238915-682003330-1001";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      private_dir_access(user).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  std::vector<Entry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << i;  // no deny entries either
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    entries.push_back({sid_text(&allowed->SidStart), header->AceFlags, allowed->Mask});
  }
  LocalFree(descriptor);

  // Nothing inherited from the temporary folder: no Users, no Everyone.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  const ACCESS_MASK read_execute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  const Entry wanted[] = {
      {user, inherit, FILE_ALL_ACCESS},
      {L"S-1-5-18", inherit, read_execute},      // SYSTEM: Windows Installer's service
      {L"S-1-5-32-544", inherit, read_execute},  // Administrators
  };
  ASSERT_EQ(entries.size(), std::size(wanted));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].sid, wanted[i].sid) << i;
    EXPECT_EQ(entries[i].flags, wanted[i].flags) << i;
    EXPECT_EQ(entries[i].mask, wanted[i].mask) << i;
  }
  // SYSTEM may open the package and go through the folder, never change it.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                 WRITE_OWNER | FILE_DELETE_CHILD),
              0u)
        << i;
    EXPECT_NE(entries[i].mask & FILE_READ_DATA, 0u) << i;
    EXPECT_NE(entries[i].mask & FILE_TRAVERSE, 0u) << i;
  }
}

}  // namespace
}  // namespace velmora::win32
