/*
 * Reads the icon, manifest and version resources of the built program and compares them with the
 * expected values. The fixture maps the program as data before each test and frees it afterwards,
 * so none of its code runs. The version test goes through the version API with the file's path
 * instead of the mapped module. The program has to lie in the same folder as the test executable.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Takes the test's own path, keeps everything up to and including the last separator and adds the
// program's name: C:\out\tests.exe gives C:\out\merrowlantern.exe.
std::wstring ProgramPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1) + L"merrowlantern.exe";
}

class ProgramResources : public testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(ProgramPath().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // GoogleTest calls this even after the assertion in SetUp failed, so the module can be null
    // here.
    if (module_) ::FreeLibrary(module_);
  }

  // Copies a resource's bytes, with embedded zeros kept because the size is passed along. A
  // resource that is not found gives an empty string. FindResourceW takes the name before the
  // type, the reverse of this helper.
  std::string Resource(LPCWSTR type, LPCWSTR name) {
    HRSRC found = ::FindResourceW(module_, name, type);
    if (found == nullptr) return std::string();
    HGLOBAL loaded = ::LoadResource(module_, found);
    const auto* bytes = static_cast<const char*>(::LockResource(loaded));
    return std::string(bytes, ::SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
// These mirror the stored layout, so the two-byte packing matters: an entry is 14 bytes, while
// default alignment would pad it to 16 and shift every entry after the first.
struct IconGroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
struct IconGroupEntry {
  BYTE width;
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_F(ProgramResources, IconGroupOfTenImages) {
  const std::string group = Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(101));
  ASSERT_GE(group.size(), sizeof(IconGroupHeader));
  const auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
  EXPECT_EQ(header->type, 1);
  ASSERT_EQ(header->count, 10);
  // Ten entries make 6 + 10 * 14 = 146 bytes. This has to hold before the entries are read through
  // a pointer.
  ASSERT_EQ(group.size(), sizeof(IconGroupHeader) + 10 * sizeof(IconGroupEntry));
  const auto* entries = reinterpret_cast<const IconGroupEntry*>(group.data() + sizeof(IconGroupHeader));

  // The order of the images is free, but a duplicate or a missing one still shows.
  std::multiset<std::tuple<int, int, int>> images;
  for (int i = 0; i < header->count; ++i) {
    // A byte cannot hold 256, so the format stores it as 0.
    const int width = entries[i].width == 0 ? 256 : entries[i].width;
    const int height = entries[i].height == 0 ? 256 : entries[i].height;
    images.insert({width, height, entries[i].bits});
    // each image is there, of the size the group gives
    EXPECT_EQ(Resource(RT_ICON, MAKEINTRESOURCEW(entries[i].id)).size(), entries[i].bytes);
  }
  // One large image plus three sizes in three colour depths gives the ten.
  std::multiset<std::tuple<int, int, int>> expected = {{256, 256, 32}};
  for (int size : {16, 32, 48}) {
    for (int bits : {4, 8, 32}) expected.insert({size, size, bits});
  }
  EXPECT_EQ(images, expected);

  HICON large = static_cast<HICON>(::LoadImageW(module_, MAKEINTRESOURCEW(101), IMAGE_ICON, 256, 256, 0));
  EXPECT_NE(large, nullptr);
  if (large) ::DestroyIcon(large);
}

TEST_F(ProgramResources, Manifest) {
  const std::string manifest = Resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  for (const char* part : {"level=\"asInvoker\"", "uiAccess=\"false\"", ">PerMonitorV2</dpiAwareness>",
                           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

TEST_F(ProgramResources, VersionInformation) {
  const std::wstring path = ProgramPath();
  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  void* value = nullptr;
  UINT length = 0;
  // The returned pointer leads into info, which must stay alive while value is used.
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", &value, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  // Each half packs two numbers, the first in the high word: 0 and 19 here, 41 and 2067 below,
  // together 0.19.41.2067.
  EXPECT_EQ(fixed->dwFileVersionMS, (0u << 16) | 19u);
  EXPECT_EQ(fixed->dwFileVersionLS, (41u << 16) | 2067u);
  EXPECT_EQ(fixed->dwProductVersionMS, (0u << 16) | 19u);
  EXPECT_EQ(fixed->dwProductVersionLS, (41u << 16) | 2067u);

  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
  // Four bytes are exactly one pair of language and code page. 1252 is 0x04e4, which gives the
  // 040904e4 block name used for the strings below.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0409);
  EXPECT_EQ(static_cast<const WORD*>(value)[1], 1252);

  const std::vector<std::pair<std::wstring, std::wstring>> strings = {
      {L"FileDescription", L"merrowlantern"}, {L"InternalName", L"merrowlantern"},
      {L"ProductName", L"merrowlantern"},     {L"OriginalFilename", L"merrowlantern.exe"},
      {L"FileVersion", L"0.19.41+2067"},      {L"ProductVersion", L"0.19.41+2067"},
  };
  for (const auto& [name, expected] : strings) {
    ASSERT_TRUE(
        ::VerQueryValueW(info.data(), (L"\\StringFileInfo\\040904e4\\" + name).c_str(), &value, &length))
        << std::string(name.begin(), name.end());
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), expected);
  }
}

}  // namespace
