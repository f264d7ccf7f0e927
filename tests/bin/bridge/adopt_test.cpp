#include "adopt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::bridge_tool {
namespace {

namespace fs = std::filesystem;

TEST(RewriteConnectionHost, ReplacesTheFirstHostLineOfTheConnectionBlock) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"comment kept, old spacing dropped",
       "connection:\n    host: 192.168.1.50   # bridge\n    port: 4001\nmqtt:\n",
       "connection:\n    host: 10.0.0.7  # bridge\n    port: 4001\nmqtt:\n"},
      {"comment kept as written, trailing blanks too", "connection:\n  host: 1.2.3.4 #a # b  \n",
       "connection:\n  host: 10.0.0.7  #a # b  \n"},
      {"a hash right after the key", "connection:\n  host:#x\n", "connection:\n  host: 10.0.0.7  #x\n"},
      {"CRLF lines come back with plain line feeds", "connection:\r\n  host: a\r\n\r\n  port: 1\r\n",
       "connection:\n  host: 10.0.0.7\n\n  port: 1\n"},
      {"a final line feed is added", "connection:\n  host: a", "connection:\n  host: 10.0.0.7\n"},
      {"a carriage return at the very end stays with its line", "connection:\n  host: a\n  port: 1\r",
       "connection:\n  host: 10.0.0.7\n  port: 1\r\n"},
      {"blank lines inside the block are kept", "connection:\n\n   \n  host: a\n\n",
       "connection:\n\n   \n  host: 10.0.0.7\n\n"},
      {"a tab becomes one blank", "connection:\n\thost: 1.2.3.4\n", "connection:\n host: 10.0.0.7\n"},
      {"each byte of a Unicode space becomes a blank", "connection:\n\u3000host: a\n",
       "connection:\n   host: 10.0.0.7\n"},
      {"the first host line at any depth wins", "connection:\n  tls:\n    host: inner\n  host: outer\n",
       "connection:\n  tls:\n    host: 10.0.0.7\n  host: outer\n"},
      {"only the first one in the whole file", "connection:\n  host: a\nconnection:\n  host: b\n",
       "connection:\n  host: 10.0.0.7\nconnection:\n  host: b\n"},
      {"a later connection block is searched", "connection:\n  port: 1\nconnection:\n  host: b\n",
       "connection:\n  port: 1\nconnection:\n  host: 10.0.0.7\n"},
      {"a trailing text after the colon still opens the block", "connection: # main\n  host: a\n",
       "connection: # main\n  host: 10.0.0.7\n"},
      {"top-level host outside the block untouched", "host: x\nconnection:\n  host: a\n",
       "host: x\nconnection:\n  host: 10.0.0.7\n"},
      {"hostname is another key", "connection:\n  hostname: x\n  host: a\n",
       "connection:\n  hostname: x\n  host: 10.0.0.7\n"},
      {"a comment at column 0 ends the block", "connection:\n# the bridge\n  host: 1.2.3.4\n", std::nullopt},
      {"an indented comment does not", "connection:\n  # the bridge\n  host: 1.2.3.4\n",
       "connection:\n  # the bridge\n  host: 10.0.0.7\n"},
      {"a commented-out host line is no host line", "connection:\n  # host: 1.2.3.4\n  port: 1\n",
       std::nullopt},
      {"another section ends the block", "connection:\n  port: 1\nmqtt:\n  host: a\n", std::nullopt},
      {"no connection section", "mqtt:\n  host: a\n", std::nullopt},
      {"indented connection key is not top level", "  connection:\n  host: a\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_connection_host(c.text, "10.0.0.7"), c.result);
  }
}

TEST(AdoptSearchRange, FromAsTypedElseTheModules24) {
  EXPECT_EQ(adopt_search_range(std::string("10.1.2.3"), "192.168.1.9"), "10.1.2.3");
  EXPECT_EQ(adopt_search_range(std::nullopt, "192.168.1.9"), "192.168.1.9/24");
}

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrin-replace-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(ReplaceFile, KeepsPermissionsAndLeavesNoTemporaryFile) {
  const fs::path path = dir_ / "config.yaml";
  std::ofstream(path) << "connection:\n  host: a\n";
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(replace_file_contents(path, "new text\n"));
  EXPECT_EQ(read(path), "new text\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml"}));
}

TEST_F(ReplaceFile, ASymbolicLinkStaysALinkToTheRewrittenFile) {
  const fs::path real = dir_ / "real.yaml";
  std::ofstream(real) << "old\n";
  fs::create_symlink("real.yaml", dir_ / "config.yaml");
  ASSERT_TRUE(replace_file_contents(dir_ / "config.yaml", "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.yaml"));
  EXPECT_EQ(read(real), "new\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml", "real.yaml"}));
}

TEST_F(ReplaceFile, AFailedWriteLeavesTheFileExactlyAsItWas) {
  const fs::path path = dir_ / "config.yaml";
  const std::string original = "connection:\n  host: 192.168.1.50\n";
  std::ofstream(path) << original;

  // A file-size limit below the new text makes the write fail half way, whoever runs the test.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto r = replace_file_contents(path, "connection:\n  host: 10.0.0.7\n" + std::string(100, '#'));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  EXPECT_EQ(read(path), original);
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml"}));

  // Nothing to replace: the error is the system's and nothing is created.
  const auto missing = replace_file_contents(dir_ / "missing.yaml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml"}));
}

}  // namespace
}  // namespace tavrin::bridge_tool
