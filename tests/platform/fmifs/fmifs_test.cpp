// FormatEx of libfmifs where no format can run: it reports one failed end, on
// the calling thread, and nothing else.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "halvern_test/scratch.h"

extern "C" VOID WINAPI FormatEx(WCHAR* DriveRoot, DWORD MediaType, WCHAR* FileSystemName,
                                WCHAR* Label, BOOL QuickFormat, DWORD ClusterSize,
                                BOOLEAN(WINAPI* Callback)(int, DWORD, PVOID));

namespace {

struct Report {
  int command;
  DWORD value;
  bool onCallingThread;
  bool operator==(const Report&) const = default;
};

std::vector<Report> reports;
std::thread::id caller;

BOOLEAN WINAPI Record(int command, DWORD, PVOID data) {
  DWORD value = command == 11 ? *static_cast<BOOLEAN*>(data) : *static_cast<DWORD*>(data);
  reports.push_back({command, value, std::this_thread::get_id() == caller});
  return TRUE;
}

struct Row {
  const char* name;
  const char16_t* root;
  const char16_t* fileSystem;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A root without a host: the format service is not there.
class FormatExRefused : public halvern::test::PrivateRootTest<testing::TestWithParam<Row>> {};

TEST_P(FormatExRefused, ReportsOneFailedEnd) {
  reports.clear();
  caller = std::this_thread::get_id();
  std::u16string label = u"QMI";
  FormatEx(const_cast<WCHAR*>(GetParam().root), 12, const_cast<WCHAR*>(GetParam().fileSystem),
           label.data(), FALSE, 4096, Record);
  EXPECT_EQ(reports, (std::vector<Report>{{11, 0, true}}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FormatExRefused,
    testing::Values(Row{"OtherFileSystem", u"Q:", u"FAT32"}, Row{"NtfsPrefix", u"Q:", u"NTFS5"},
                    Row{"NoFileSystem", u"Q:", nullptr}, Row{"NoRoot", nullptr, u"NTFS"},
                    Row{"RootWithPath", u"Q:\\dir", u"NTFS"},
                    Row{"NotADrive", u"\\\\.\\Q:", u"NTFS"}, Row{"NoHost", u"Q:\\", u"NTFS"},
                    Row{"NoHostLowerCaseName", u"q:", u"ntfs"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Without a report function the run ends as any other, refused before the host
// (another file system) or by it (no host): it calls nothing in its place.
class FormatExWithoutReports : public halvern::test::PrivateRootTest<testing::TestWithParam<Row>> {
};

TEST_P(FormatExWithoutReports, RunsWithoutAReportFunction) {
  std::u16string label = u"";
  const Row row = GetParam();
  EXPECT_EXIT(
      {
        FormatEx(const_cast<WCHAR*>(row.root), 12, const_cast<WCHAR*>(row.fileSystem), label.data(),
                 TRUE, 0, nullptr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatExWithoutReports,
                         testing::Values(Row{"OtherFileSystem", u"Q:", u"FAT"},
                                         Row{"NoHost", u"Q:\\", u"NTFS"}),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
