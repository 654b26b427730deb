// Zone file and router lock: file and lock names, write then read, the
// process check, missing attributes, nested locks of the writer, refused
// zone names, and files or directories another user could have planted.
#include "services/servicerouter_proxy/sr_zonefile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"
#include "support/message_capture.h"
#include "support/test_os.h"

namespace {

// A zone of this test run, so runs do not meet each other's files.
std::string zone(const char* what) {
  return std::string("srtest_") + std::to_string(gen_getpid()) + "_" + what;
}

std::string file_of(const std::string& z) {
  char* f = serviceRouterFileName(z.c_str());
  std::string out = f != nullptr ? f : "";
  gen_free_hook(f);
  return out;
}

bool exists(const std::string& path) { return V_access(path.c_str(), 0) == 0; }

// The file's text; Windows text files end their lines with CR LF.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  std::erase(text, '\r');
  return text;
}

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> texts(const MessageSinkCapture& c) {
  std::vector<std::string> out;
  for (const CapturedMessage& m : c.messages()) out.push_back(m.text);
  return out;
}

TEST(SrZoneFileTest, NamesOfTheFileAndItsLock) {
  const std::string z = zone("names");
  const std::string file = file_of(z);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.substr(file.size() - (4 + z.size())), "svc_" + z);
  char* name = zoneNameToFileName(z.c_str(), "/start", "/dir", kSRSharedVariant);
  EXPECT_EQ(std::string(name), z);  // no variant, path or directory changes the name
  gen_free_hook(name);

  ServiceRouterFileLock lock;
  ASSERT_TRUE(lockServiceRouterFile(&lock, z.c_str(), nullptr, nullptr));
  EXPECT_TRUE(lock.locked);
  EXPECT_FALSE(lock.sharedLocked);  // both variants name one file
  EXPECT_TRUE(exists(file + ".lock"));
  EXPECT_TRUE(unlockServiceRouterFile(&lock));
  EXPECT_FALSE(exists(file + ".lock"));
  EXPECT_TRUE(unlockServiceRouterFile(&lock));  // nothing held: true

  // Without a zone the file is "svc", and every name derived reports it.
  MessageSinkCapture capture;
  ASSERT_TRUE(lockServiceRouterFile(&lock, nullptr, nullptr, nullptr));
  EXPECT_EQ(texts(capture),
            (std::vector<std::string>{"Non-IDE app attemp to call zoneNameToFileName",
                                      "Non-IDE app attemp to call zoneNameToFileName"}));
  EXPECT_EQ(capture.messages()[0].code, 3);
  EXPECT_TRUE(unlockServiceRouterFile(&lock));
  const std::string plain = file_of("");
  ASSERT_GE(plain.size(), 4u);
  EXPECT_EQ(plain.substr(plain.size() - 3), "svc");
  EXPECT_TRUE(plain[plain.size() - 4] == '/' || plain[plain.size() - 4] == '\\');
}

TEST(SrZoneFileTest, AWrittenFileReadsBackWithItsPortAndTheWritersPid) {
  const std::string z = zone("written");
  {
    ServiceRouterFile writer(4321, z.c_str(), nullptr, nullptr);
    EXPECT_EQ(contents(file_of(z)), "Port = 4321\nPid = " + std::to_string(gen_getpid()) + "\n");
    EXPECT_EQ(readServiceRouterPort(z.c_str(), nullptr, nullptr), 4321);
    writer.remove();
  }
  EXPECT_FALSE(exists(file_of(z)));
  EXPECT_EQ(readServiceRouterPort(z.c_str(), nullptr, nullptr), 0);  // no file: no router

  ServiceRouterFile again(99, z.c_str(), nullptr, nullptr);
  removeServiceRouterFiles(z.c_str(), nullptr, nullptr);
  EXPECT_FALSE(exists(file_of(z)));
}

TEST(SrZoneFileTest, ARouterThatIsNotRunningGivesNoPort) {
  const std::string z = zone("dead");
  const std::string file = file_of(z);
  for (int32_t pid : {0, -5, test_support::ended_process_id()}) {
    SCOPED_TRACE(pid);
    write(file, "Port = 77\nPid = " + std::to_string(pid) + "\n");
    EXPECT_EQ(readServiceRouterPort(z.c_str(), nullptr, nullptr), 0);
  }
  // A file holding only the port: the missing pid is reported.
  write(file, "Port = 77\n");
  MessageSinkCapture capture;
  EXPECT_EQ(readServiceRouterPort(z.c_str(), nullptr, nullptr), 0);
  bool reported = false;
  for (const CapturedMessage& m : capture.messages()) {
    reported = reported || (m.code == 4 && m.text.find("Pid") != std::string::npos);
  }
  EXPECT_TRUE(reported);
  removeServiceRouterFiles(z.c_str(), nullptr, nullptr);
}

TEST(SrZoneFileTest, NestedLocksOfTheWriter) {
  const std::string z = zone("nested");
  ServiceRouterFile writer(1, z.c_str(), nullptr, nullptr);
  const std::string lockFile = file_of(z) + ".lock";
  bool hard = true;
  ASSERT_TRUE(writer.lock(&hard));
  EXPECT_FALSE(hard);
  EXPECT_TRUE(writer.lock(&hard));
  EXPECT_EQ(writer.getHolds(), 2);
  EXPECT_TRUE(writer.unlock());
  EXPECT_TRUE(exists(lockFile));  // the first unlock keeps the lock
  EXPECT_TRUE(writer.unlock());
  EXPECT_FALSE(exists(lockFile));
  EXPECT_TRUE(writer.unlock());  // nothing held: true
  writer.remove();
}

TEST(SrZoneFileTest, ZoneNamesThatLeaveTheDirectoryAreRefused) {
  for (const char* bad : {"../elsewhere", "a/b", "a\\b", ".."}) {
    SCOPED_TRACE(bad);
    MessageSinkCapture capture;
    ServiceRouterFileLock lock;
    EXPECT_FALSE(lockServiceRouterFile(&lock, bad, nullptr, nullptr));
    EXPECT_EQ(readServiceRouterPort(bad, nullptr, nullptr), 0);
    ServiceRouterFile writer(5, bad, nullptr, nullptr);
    EXPECT_EQ(writer.getZoneFile(), nullptr);
    EXPECT_FALSE(writer.lock(nullptr));
    ASSERT_FALSE(capture.messages().empty());
    EXPECT_EQ(capture.messages()[0].text,
              std::string("Refusing the service-router zone name \"") + bad + "\"");
  }
}

// A link is not followed, whether it leads to a readable zone file or to
// nothing, and the warning says what stood there.
TEST(SrZoneFileTest, AZoneFileThatIsALinkIsRefusedAsALink) {
  const std::string z = zone("link");
  const std::string file = file_of(z);
  const std::string target = file_of(zone("link_target"));
  write(target, "Port = 77\nPid = " + std::to_string(gen_getpid()) + "\n");
  for (const std::string& to : {target, target + ".missing"}) {
    SCOPED_TRACE(to);
    std::error_code error;
    std::filesystem::create_symlink(to, file, error);
    if (error) {
      std::filesystem::remove(target, error);
      GTEST_SKIP() << "no symbolic link can be made here";
    }
    MessageSinkCapture capture;
    EXPECT_EQ(readServiceRouterPort(z.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(texts(capture), std::vector<std::string>{"Ignoring the service-router file " + file +
                                                       ": it is a symbolic link"});
    std::filesystem::remove(file, error);
  }
  std::filesystem::remove(target);
}

TEST(SrZoneFileTest, FilesAnotherUserCouldHavePlantedAreNotTrusted) {
  if (test_support::is_windows()) GTEST_SKIP() << "the Windows temporary directory is the user's own";
  const std::string z = zone("planted");
  const std::string file = file_of(z);
  const std::string dir = file.substr(0, file.find_last_of('/'));
  test_support::RuntimeStatus st;
  ASSERT_TRUE(test_support::runtime_status(dir, &st));
  EXPECT_EQ(st.mode & 0777, 0700);
  EXPECT_EQ(st.user_id, test_support::effective_user_id());

  // The directory opened to others is refused until it is private again.
  ASSERT_EQ(test_support::change_mode(dir, 0755), 0);
  {
    MessageSinkCapture capture;
    EXPECT_EQ(file_of(z), "");
    ASSERT_FALSE(capture.messages().empty());
    EXPECT_EQ(capture.messages()[0].code, 3);
  }
  ASSERT_EQ(test_support::change_mode(dir, 0700), 0);

  if (test_support::effective_user_id() != 0) GTEST_SKIP() << "planting a file of another user needs root";
  ServiceRouterFile writer(4321, z.c_str(), nullptr, nullptr);
  ASSERT_EQ(test_support::change_owner(file, 65534, 65534), 0);
  MessageSinkCapture capture;
  EXPECT_EQ(readServiceRouterPort(z.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(texts(capture), std::vector<std::string>{"Ignoring the service-router file " + file +
                                                     ": it belongs to another user"});
  writer.remove();
}

}  // namespace
