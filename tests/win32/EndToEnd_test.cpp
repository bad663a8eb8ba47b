// End to end: the real Mirvo.exe sends each datagram of the fixture to the
// real Talvex.dll loaded by the real talvex-host.exe, whose JSON lines must
// be those the fixture expects; the host on other platforms is held to the
// same file.
// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestHost.h"

namespace {

using Lines = std::vector<std::string>;

constexpr DWORD DeadlockMilliseconds = 60000;
constexpr const char* Deliverables[] = {"Talvex.dll", "Mirvo.exe", "talvex-host.exe"};

Lines ReadLines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << "cannot read " << path;
  Lines lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

Lines SplitLines(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + " (no line end)");
  return lines;
}

// A child process; `output` receives its standard output when given.
struct Child {
  PROCESS_INFORMATION info{};
  bool started = false;

  Child(const std::string& program, const std::string& arguments, HANDLE output) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output ? output : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string commandLine = '"' + program + "\" " + arguments;
    started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &startup, &info) != FALSE;
    EXPECT_TRUE(started) << "cannot start " << commandLine << ": error " << GetLastError();
  }
  ~Child() {
    if (!started) return;
    End();
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }

  bool Running() const { return started && WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT; }
  void End() const {
    if (Running()) TerminateProcess(info.hProcess, 99);
  }

  // The exit code, or -1 when it has not ended within the deadlock limit.
  long Wait() const {
    if (!started || WaitForSingleObject(info.hProcess, DeadlockMilliseconds) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return static_cast<long>(code);
  }
};

// True once a socket is bound to 127.0.0.1:`port`, as the system's table of
// UDP endpoints shows; nothing is sent to find out.
bool SomethingListensOn(std::int32_t port) {
  ULONG size = 0;
  GetUdpTable(nullptr, &size, FALSE);
  std::vector<char> buffer(size + 4096);  // room for endpoints opened meanwhile
  size = static_cast<ULONG>(buffer.size());
  auto* table = reinterpret_cast<MIB_UDPTABLE*>(buffer.data());
  if (GetUdpTable(table, &size, FALSE) != NO_ERROR) return false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_UDPROW& row = table->table[i];
    if (row.dwLocalAddr == htonl(INADDR_LOOPBACK) &&
        ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
      return true;
    }
  }
  return false;
}

// talvex-host.exe with its standard output read into a string meanwhile.
class HostRun {
 public:
  HostRun(const std::string& program, const std::string& arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd_, &writeEnd, &inheritable, 0));
    SetHandleInformation(readEnd_, HANDLE_FLAG_INHERIT, 0);
    host_ = std::make_unique<Child>(program, arguments, writeEnd);
    CloseHandle(writeEnd);  // the pipe ends when the host does
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(readEnd_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        output_.append(buffer, got);
      }
    });
  }
  ~HostRun() {
    host_->End();
    StopReading();
  }

  // Datagrams sent before the plug-in's listener is bound would be lost.
  bool WaitUntilListening(std::int32_t port) const {
    const ULONGLONG deadline = GetTickCount64() + DeadlockMilliseconds;
    while (host_->Running() && !SomethingListensOn(port) && GetTickCount64() < deadline) Sleep(50);
    return SomethingListensOn(port);
  }

  // The host's exit code (-1 when it had to be ended) and all it printed.
  std::pair<long, std::string> Finish() {
    const long code = host_->Wait();
    host_->End();
    StopReading();
    return {code, output_};
  }

 private:
  // The pipe has ended once the host has.
  void StopReading() {
    if (reader_.joinable()) reader_.join();
    if (readEnd_) CloseHandle(std::exchange(readEnd_, nullptr));
  }

  HANDLE readEnd_ = nullptr;
  std::unique_ptr<Child> host_;
  std::thread reader_;
  std::string output_;
};

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH + 1];
    GetTempPathA(sizeof temp, temp);
    folder = std::string(temp) + "talvex-e2e-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    for (const char* name : Deliverables) {
      ASSERT_TRUE(CopyFileA((ProgramFolder() + name).c_str(), (folder + name).c_str(), FALSE))
          << "cannot copy " << name << ": error " << GetLastError();
    }
    port = FreeLoopbackPort();
    // Read by the plug-in and the sender alike, since both lie here.
    std::ofstream(folder + "udp.ini", std::ios::binary)
        << "[Setup]\r\nPort=" << port << "\r\nBoundIP=127.0.0.1\r\nRemoteHost=127.0.0.1\r\n";
  }

  void TearDown() override {
    for (const char* name : Deliverables) DeleteFileA((folder + name).c_str());
    DeleteFileA((folder + "udp.ini").c_str());
    RemoveDirectoryA(folder.c_str());
  }

  std::string folder;
  std::int32_t port = 0;
};

TEST_F(EndToEndTest, HostPrintsWhatTheSenderSent) {
  const Lines datagrams = ReadLines(ProgramFolder() + "datagrams.txt");
  const Lines expected = ReadLines(ProgramFolder() + "events.jsonl");
  ASSERT_EQ(datagrams.size(), expected.size()) << "the fixtures disagree";

  HostRun host(folder + "talvex-host.exe", "--json --count " + std::to_string(datagrams.size()));
  ASSERT_TRUE(host.WaitUntilListening(port)) << "the host never listened on port " << port;
  for (const std::string& datagram : datagrams) {
    // In quotes: the sender's splitting keeps blanks and quotes inside them.
    const Child sender(folder + "Mirvo.exe", '"' + datagram + '"', nullptr);
    EXPECT_EQ(sender.Wait(), 0) << "sending " << datagram;
  }
  const auto [code, output] = host.Finish();
  EXPECT_EQ(code, 0) << "the host did not end after its count";

  const Lines printed = SplitLines(output);
  for (std::size_t i = 0; i < std::max(printed.size(), expected.size()); ++i) {
    EXPECT_EQ(i < printed.size() ? printed[i] : "(missing)", i < expected.size() ? expected[i] : "")
        << "line " << i + 1 << " for datagram " << (i < datagrams.size() ? datagrams[i] : "?");
  }
}

}  // namespace
