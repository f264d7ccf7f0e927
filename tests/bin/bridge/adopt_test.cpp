/*
 * Tests the helpers behind adopting a module. They rewrite the host line of a config's top-level
 * connection block, and a checked form refuses any edit a YAML reader would see as more than a new
 * host. Another helper picks the search range, and others replace a file's bytes.
 * replace_file_contents and PreparedRewrite are tested through hard and symbolic links, a bind
 * mount, extended attributes, an append-only directory, file-size limits and other users;
 * PreparedRewrite's prepare, rebase and commit run in that order. The ReplaceFile fixture's sorted
 * listing shows no side file is left. in_child keeps identity and mount changes out of the test
 * process.
 */
#include "adopt.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::bridge_tool {
namespace {

namespace fs = std::filesystem;

TEST(RewriteConnectionHost, ReplacesTheFirstHostLineOfTheConnectionBlock) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> result;
  };
  // The block runs from "connection:" at column 0 to the next line starting at column 0 with
  // anything but whitespace, a comment included. Blank lines and indented lines, indented comments
  // among them, stay inside it. Only the first host key found in the whole file is replaced, so a
  // later block is searched only when the first has none.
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
    // The case's name goes into any failure message from the check below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_connection_host(c.text, "10.0.0.7"), c.result);
  }
}

// Each case pairs a text with the rewritten text or the reason it is refused. kNoHostLine means
// the plain rewrite finds no host line. kLayout means the edited text does not read as the old
// document with only the host changed, or the text does not read as YAML at all. A quoted host
// passes and comes back unquoted.
TEST(CheckedHostRewrite, TakesOnlyAnEditThatChangesTheHostAlone) {
  using enum config::HostRewriteProblem;
  struct Case {
    const char* name;
    std::string text;
    tl::expected<std::string, config::HostRewriteProblem> result;
  };
  const Case cases[] = {
      {"a plain host line", "connection:\n  host: 1.2.3.4 # b\n  port: 1\nmqtt:\n  broker: x\n",
       "connection:\n  host: 10.0.0.7  # b\n  port: 1\nmqtt:\n  broker: x\n"},
      {"a quoted host", "connection:\n  host: \"1.2.3.4\"\n", "connection:\n  host: 10.0.0.7\n"},
      {"no host line", "connection:\n  port: 1\n", tl::unexpected(kNoHostLine)},
      {"a flow mapping left unclosed", "connection: {port: 4001,\n  host: 192.168.1.50}\n",
       tl::unexpected(kLayout)},
      {"the value on the next line", "connection:\n  host:\n    192.168.1.50\n", tl::unexpected(kLayout)},
      {"a key given twice: the reader takes the last", "connection:\n  host: 1.2.3.4\n  host: 1.2.3.5\n",
       tl::unexpected(kLayout)},
      {"a nested host before the real one", "connection:\n  tls:\n    host: a\n  host: b\n",
       tl::unexpected(kLayout)},
      {"an anchor the edit drops", "connection:\n  host: &h 1.2.3.4\nother: *h\n", tl::unexpected(kLayout)},
      {"a block scalar", "connection:\n  host: |\n    1.2.3.4\n", tl::unexpected(kLayout)},
      {"no YAML to begin with", "connection:\n  host: 1.2.3.4\n  - [\n", tl::unexpected(kLayout)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checked_host_rewrite(c.text, "10.0.0.7"), c.result);
  }

  // Aliases that name a node a billion times over are compared once per node.
  std::string bomb = "connection:\n  host: 1.2.3.4\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level from l1 to l9 is a list of ten aliases of the level before. l9 therefore stands for
  // 10^10 scalars and reaches l0 10^9 times, and a comparison that expanded aliases would visit
  // all of them.
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    // The separator goes before every alias but the first, giving ten entries "[*l0, *l0, ...]".
    for (int i = 0; i < 10; ++i) bomb += (i ? ", " : "") + prev;
    bomb += "]\n";
  }
  const auto rewritten = checked_host_rewrite(bomb, "10.0.0.7");
  ASSERT_TRUE(rewritten);
  // The host is still rewritten and the l0 line follows unchanged.
  EXPECT_TRUE(rewritten->starts_with("connection:\n  host: 10.0.0.7\nl0: &l0 [x,"));
}

// --from is used exactly as typed. Without it, the range is the second argument with "/24"
// appended.
TEST(AdoptSearchRange, FromAsTypedElseTheModules24) {
  EXPECT_EQ(adopt_search_range(std::string("10.1.2.3"), "192.168.1.9"), "10.1.2.3");
  EXPECT_EQ(adopt_search_range(std::nullopt, "192.168.1.9"), "192.168.1.9/24");
}

class ReplaceFile : public ::testing::Test {
 protected:
  // Open like any other directory, so that the cases running as other users reach into it.
  void SetUp() override {
    using enum fs::perms;
    fs::permissions(dir_.path(), group_read | group_exec | others_read | others_exec, fs::perm_options::add);
  }

  // Sorted, so listings compare against fixed vectors whatever order the directory yields.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The one directory every ReplaceFile case works in; cases that loop clear it themselves.
  testing::TempDir dir_{"tavrin-replace"};
};

// Mode 0640 is kept, and a listing holding only config.yaml shows that anything written beside the
// file was renamed into place or removed.
TEST_F(ReplaceFile, KeepsPermissionsAndLeavesNoTemporaryFile) {
  const fs::path path = dir_ / "config.yaml";
  std::ofstream(path) << "connection:\n  host: a\n";
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(replace_file_contents(path, "new text\n"));
  EXPECT_EQ(testing::read_file(path), "new text\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml"}));
}

TEST_F(ReplaceFile, AWriteInPlaceThatFailsHalfWayPutsTheOldBytesBack) {
  const fs::path path = dir_ / "config.yaml";
  const std::string original = "connection:\n  host: 1.2.3.4\n";
  std::ofstream(path) << original;
  fs::create_hard_link(path, dir_ / "other.yaml");  // so it is written where it is
  const std::string text = "connection:\n  host: 10.0.0.7\n" + std::string(100, '#');

  // prepare runs before the limit is set, so only commit meets it.
  auto prepared = config::PreparedRewrite::prepare(path, text);
  ASSERT_TRUE(prepared) << prepared.error();
  // A file-size limit the new text passes: the overwrite stops part-way.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead of
  // ending the process.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  // The original is 28 bytes, so the limit is 36. The 129-byte new text therefore stops part-way
  // through the overwrite.
  small.rlim_cur = original.size() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Limit and handler are restored right after commit, before any ASSERT can return early and
  // leave them in force for later tests.
  const auto r = prepared->commit();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  // Both names hold the old bytes again, so the partial overwrite was undone in the same file.
  EXPECT_EQ(testing::read_file(path), original);
  EXPECT_EQ(testing::read_file(dir_ / "other.yaml"), original);
}

// Dropping the PreparedRewrite uncommitted at the end of the inner scope must remove its side file
// and leave the old text.
TEST_F(ReplaceFile, APreparedReplacementDroppedUncommittedLeavesNothingBehind) {
  const fs::path path = dir_ / "config.yaml";
  std::ofstream(path) << "old\n";
  {
    auto prepared = config::PreparedRewrite::prepare(path, "new\n");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(entries().size(), 2u);  // the new file, written beside the old one
  }
  EXPECT_EQ(testing::read_file(path), "old\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml"}));
}

// rebase gets the text the preparation started from. When the file now holds something else, redo
// is applied to the current text, and its result is what commit writes. For example, after the
// append the file holds "host: old\nedit: kept\n", which redo turns into "host: new\nedit:
// kept\n". The cases cross in-place and replaced writes with an appended edit and one renamed over
// the file.
TEST_F(ReplaceFile, AnEditMadeSinceThePreparationIsKept) {
  struct Case {
    const char* what;
    bool second_link;  // written in place
    bool by_rename;    // the edit saved as a new file renamed over the old one
  };
  const Case cases[] = {
      {"replaced, the file appended to", false, false},
      {"replaced, the file saved anew", false, true},
      {"in place, the file appended to", true, false},
      {"in place, the file saved anew", true, true},
  };
  // The edit of the prepared text, made again on whatever the file holds.
  const auto redo = [](std::string_view current) -> Result<std::string> {
    // Everything after the first line feed follows the new first line. With no line feed, find
    // gives npos, npos + 1 wraps to 0, and the whole text is kept.
    return "host: new\n" + std::string(current.substr(current.find('\n') + 1));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty directory, since earlier cases leave config.yaml and possibly
    // other.yaml.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    const fs::path path = dir_ / "config.yaml";
    std::ofstream(path) << "host: old\n";
    if (c.second_link) fs::create_hard_link(path, dir_ / "other.yaml");
    auto prepared = config::PreparedRewrite::prepare(path, "host: new\n");
    ASSERT_TRUE(prepared) << prepared.error();
    if (c.by_rename) {
      // Renaming a new file over the path leaves other.yaml, when present, naming the old file.
      std::ofstream(dir_ / "saved") << "host: old\nedit: kept\n";
      fs::rename(dir_ / "saved", path);
    } else {
      std::ofstream(path, std::ios::app) << "edit: kept\n";
    }
    ASSERT_TRUE(prepared->rebase("host: old\n", redo));
    ASSERT_TRUE(prepared->commit());
    EXPECT_EQ(testing::read_file(path), "host: new\nedit: kept\n");
    const std::vector<std::string> expected = c.second_link
                                                  ? std::vector<std::string>{"config.yaml", "other.yaml"}
                                                  : std::vector<std::string>{"config.yaml"};
    EXPECT_EQ(entries(), expected);
  }
}

// Between preparing and committing the path may come to name another file, or the file change its
// mode: the commit follows the path as it is then, and the file it leaves there holds the new text.
TEST_F(ReplaceFile, TheCommitLandsInTheFileThePathNamesAtCommitTime) {
  const fs::path path = dir_ / "config.yaml";
  const fs::path real = dir_ / "real.yaml";
  // meanwhile runs between prepare and rebase; other is checked only when second_link is set.
  struct Case {
    const char* what;
    bool second_link;  // prepared to be written in place
    std::function<void()> meanwhile;
    mode_t mode;        // of the path's file afterwards
    std::string other;  // other.yaml afterwards, when there is a second name
  };
  // Writes the same text into a new file at 0644 and renames it over the path, so the path names
  // another inode with unchanged content.
  const auto save_unchanged = [&] {
    std::ofstream(dir_ / "saved") << "host: old\n";
    ::chmod((dir_ / "saved").c_str(), 0644);
    fs::rename(dir_ / "saved", path);
  };
  // Moves the file to real.yaml and leaves a relative symbolic link at the path. A hard link
  // other.yaml still shares real.yaml's inode.
  const auto to_link = [&] {
    fs::rename(path, real);
    fs::create_symlink("real.yaml", path);
  };
  // After to_link, other.yaml shares real.yaml's inode, so the commit through the link reaches it.
  // After save_unchanged, other.yaml still names the old file and keeps "host: old\n".
  const Case cases[] = {
      {"in place, saved anew with the same text", true, save_unchanged, 0644, "host: old\n"},
      {"in place, made a symbolic link", true, to_link, 0644, "host: new\n"},
      {"replaced, made a symbolic link", false, to_link, 0644, ""},
      {"replaced, its mode changed", false, [&] { ::chmod(path.c_str(), 0600); }, 0600, ""},
      {"in place, its mode changed", true, [&] { ::chmod(path.c_str(), 0600); }, 0600, "host: new\n"},
  };
  // Every meanwhile step leaves the text "host: old\n" as prepared, so commit is expected to write
  // "host: new\n". A call to redo would show up as "host: redone\n".
  const auto redo = [](std::string_view) -> Result<std::string> { return std::string("host: redone\n"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    std::ofstream(path) << "host: old\n";
    ::chmod(path.c_str(), 0644);
    if (c.second_link) fs::create_hard_link(path, dir_ / "other.yaml");
    auto prepared = config::PreparedRewrite::prepare(path, "host: new\n");
    ASSERT_TRUE(prepared) << prepared.error();
    c.meanwhile();
    // Taken after the meanwhile step, since to_link turns the path into a link.
    const bool link = fs::is_symlink(path);
    ASSERT_TRUE(prepared->rebase("host: old\n", redo));
    ASSERT_TRUE(prepared->commit());
    EXPECT_EQ(testing::read_file(path), "host: new\n");
    EXPECT_EQ(fs::is_symlink(path), link);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mode expected is the one the file has after the meanwhile step, so a chmod made since
    // preparation survives the commit.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    if (c.second_link) {
      EXPECT_EQ(testing::read_file(dir_ / "other.yaml"), c.other);
    }
    std::vector<std::string> expected{"config.yaml"};
    if (c.second_link) expected.push_back("other.yaml");
    // real.yaml exists only after to_link.
    if (link) expected.push_back("real.yaml");
    EXPECT_EQ(entries(), expected);
  }
}

// A failing redo makes rebase return its error and nothing is written. A second rebase given the
// file's current text "edited\n" finds no change and must not call redo. Leaving the scope drops
// the rewrite uncommitted.
TEST_F(ReplaceFile, AnEditThatCannotTakeTheChangeLeavesTheFileAsEdited) {
  for (const bool second_link : {false, true}) {
    SCOPED_TRACE(second_link);
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    const fs::path path = dir_ / "config.yaml";
    std::ofstream(path) << "host: old\n";
    if (second_link) fs::create_hard_link(path, dir_ / "other.yaml");
    {
      auto prepared = config::PreparedRewrite::prepare(path, "host: new\n");
      ASSERT_TRUE(prepared) << prepared.error();
      // Truncating opens the same inode, so with a second link other.yaml holds "edited\n" too.
      std::ofstream(path, std::ios::trunc) << "edited\n";
      const auto rebased = prepared->rebase("host: old\n", [](std::string_view) -> Result<std::string> {
        return unexpected(std::string("no"));
      });
      ASSERT_FALSE(rebased);
      EXPECT_EQ(rebased.error(), "no");
      // Unchanged: nothing to redo.
      EXPECT_TRUE(prepared->rebase("edited\n", [](std::string_view) -> Result<std::string> {
        ADD_FAILURE() << "redone";
        return std::string();
      }));
    }
    EXPECT_EQ(testing::read_file(path), "edited\n");
    const std::vector<std::string> expected = second_link
                                                  ? std::vector<std::string>{"config.yaml", "other.yaml"}
                                                  : std::vector<std::string>{"config.yaml"};
    EXPECT_EQ(entries(), expected);
  }
}

// Entries in an append-only directory cannot be removed or replaced by rename. rewrite_method must
// therefore answer kInPlace, and the write must leave no side file.
TEST_F(ReplaceFile, AnAppendOnlyDirectoryIsWrittenInPlaceAndKeepsNoNewFile) {
  const fs::path path = dir_ / "config.yaml";
  std::ofstream(path) << "old\n";
  // Opens the directory and sets its inode flags. Returns false when the open or the ioctl fails,
  // and closes the descriptor either way.
  const auto set_flags = [&](int flags) {
    const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  if (!set_flags(FS_APPEND_FL))
    GTEST_SKIP() << "the file system or the user cannot make a directory append-only";
  const auto method = config::rewrite_method(path);
  const auto r = replace_file_contents(path, "new\n");
  // Cleared before any ASSERT can return, since the temporary directory's entries could not be
  // removed while the flag stays.
  ASSERT_TRUE(set_flags(0));
  ASSERT_TRUE(method) << method.error();
  EXPECT_EQ(*method, config::RewriteMethod::kInPlace);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_file(path), "new\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml"}));
}

// The link is followed: real.yaml gets the new text, and the path is still a link, not a regular
// file put in its place.
TEST_F(ReplaceFile, ASymbolicLinkStaysALinkToTheRewrittenFile) {
  const fs::path real = dir_ / "real.yaml";
  std::ofstream(real) << "old\n";
  fs::create_symlink("real.yaml", dir_ / "config.yaml");
  ASSERT_TRUE(replace_file_contents(dir_ / "config.yaml", "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.yaml"));
  EXPECT_EQ(testing::read_file(real), "new\n");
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
  // Sixteen bytes is below the 129 bytes of the new text, so the write fails whether it goes to a
  // side file or in place.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto r = replace_file_contents(path, "connection:\n  host: 10.0.0.7\n" + std::string(100, '#'));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  // The old text is intact and no side file remains.
  EXPECT_EQ(testing::read_file(path), original);
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml"}));

  // Nothing to replace: the error is the system's and nothing is created.
  const auto missing = replace_file_contents(dir_ / "missing.yaml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml"}));
}

// Runs `body` in a child process, as `uid`/`gid` (without supplementary groups) when given, and
// gives the text it returned: the child may change its identity or mounts without touching the test.
std::string in_child(const std::function<std::string()>& body, std::optional<uid_t> uid = std::nullopt,
                     gid_t gid = 0) {
  // The pipe carries the body's text back. Only the child writes to it, and the parent reads until
  // end of file.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // In the child the read end is closed, so the parent's read end is the only one left.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    // Groups are dropped and group ids set before the user ids, since once setresuid leaves root
    // the process can no longer change them. Any failure becomes the returned text in place of the
    // body's result.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(*uid, *uid, *uid) != 0)) {
      text = std::string("could not change identity: ") + std::strerror(errno);
    } else {
      text = body();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // End of file arrives once the child exits, because the parent has closed its own copy of the
  // write end. The child leaves through _exit, so it runs none of the test process's exit
  // handlers.
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The status is not examined; waitpid only reaps the child.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// Gives "ok" or the error text, so outcomes compare as plain strings.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error(); }

// Gives 0 when stat fails.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

constexpr uid_t kUser = 65534;   // nobody
constexpr uid_t kOther = 65533;  // anybody else without a name

// In its own mount namespace, the child binds real.yaml over config.yaml and rewrites config.yaml.
// A mount point cannot be renamed over, so the write has to go into the mounted file. Once the
// child exits its namespace goes, and config.yaml shows its own text again.
TEST_F(ReplaceFile, AFileMountedOnItsOwnIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file needs root";
  const fs::path real = dir_ / "real.yaml";
  const fs::path config = dir_ / "config.yaml";
  std::ofstream(real) << "old\n";
  std::ofstream(config) << "covered\n";
  const std::string r = in_child([&]() -> std::string {
    // A private mount namespace: the bind mount goes with the child.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
    // Making / private recursively keeps the bind mount from propagating to peer mounts outside
    // the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(real.c_str(), config.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: mount: ") + std::strerror(errno);
    }
    return outcome(replace_file_contents(config, "new text\n"));
  });
  // A child that could not set up the mount reports "skip: ", and the case is skipped rather than
  // failed.
  if (r.starts_with("skip: ")) GTEST_SKIP() << r;
  EXPECT_EQ(r, "ok");
  EXPECT_EQ(testing::read_file(real), "new text\n");  // the file mounted there is the one rewritten
  EXPECT_EQ(testing::read_file(config), "covered\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml", "real.yaml"}));
}

// A new file renamed into place would neither share the second name nor carry the attribute, so
// both must leave the inode unchanged.
TEST_F(ReplaceFile, AFileWithMoreThanANameOrWithExtendedAttributesStaysTheSameFile) {
  const fs::path config = dir_ / "config.yaml";
  std::ofstream(config) << "old text that is longer\n";
  fs::create_hard_link(config, dir_ / "other-name.yaml");
  const ino_t inode = inode_of(config);
  ASSERT_TRUE(replace_file_contents(config, "new\n"));
  EXPECT_EQ(testing::read_file(dir_ / "other-name.yaml"), "new\n");
  EXPECT_EQ(testing::read_file(config), "new\n");
  EXPECT_EQ(inode_of(config), inode);
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.yaml", "other-name.yaml"}));

  // An ACL is an extended attribute too.
  fs::remove(dir_ / "other-name.yaml");
  // With other-name.yaml gone, only the attribute keeps the file in place; a file system without
  // user attributes skips the rest.
  if (::setxattr(config.c_str(), "user.tavrin", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "extended attributes not supported here: " << std::strerror(errno);
  }
  ASSERT_TRUE(replace_file_contents(config, "newer\n"));
  EXPECT_EQ(testing::read_file(config), "newer\n");
  EXPECT_EQ(inode_of(config), inode);
  char value[16] = {};
  // getxattr returns the value's length, 4 bytes for "kept".
  EXPECT_EQ(::getxattr(config.c_str(), "user.tavrin", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
}

// When runner is set, the case runs in a child under that uid, with the same number as gid.
// expected is what both the check and the write must say.
TEST_F(ReplaceFile, OwnersPermissionsAndDirectoriesOfOtherUsersAreRespected) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root to set up";
  struct Case {
    const char* name;
    uid_t dir_owner;              // of the directory holding the file
    uid_t file_owner;             // of the file, its group the same number
    mode_t mode;                  // of the file
    std::optional<uid_t> runner;  // the user rewriting it; root when none
    std::string expected;         // "ok" or the error
    bool same_inode;              // rewritten in place
  };
  // A user who cannot create entries in the directory still writes a file they may write, in
  // place. Another user's file is written in place so its owner stays. Root replaces the file, so
  // the inode changes, but owner and group are kept. A read-only file of one's own is refused
  // although its directory would allow a replacement.
  const Case cases[] = {
      {"a writable file in a directory the user cannot write", 0, kUser, 0644, kUser, "ok", true},
      {"another user's writable file keeps its owner", kUser, kOther, 0666, kUser, "ok", true},
      {"root keeps the owner of a replaced file", 0, kUser, 0640, std::nullopt, "ok", false},
      {"a read-only file of one's own is left alone", kUser, kUser, 0444, kUser, "Permission denied", true},
  };
  const std::string original = "connection:\n  host: 192.168.1.50\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreated each case, so no owner or mode from an earlier case remains.
    const fs::path sub = dir_ / "sub";
    fs::remove_all(sub);
    fs::create_directory(sub);
    ASSERT_EQ(::chown(sub.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    const fs::path config = sub / "config.yaml";
    std::ofstream(config) << original;
    ASSERT_EQ(::chown(config.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chmod(config.c_str(), c.mode), 0);
    const ino_t inode = inode_of(config);

    // Compares rewrite_method's verdict with what replace_file_contents then does, and returns a
    // text naming both when they differ.
    auto rewrite = [&] {
      const auto method = rewrite_method(config);
      const std::string checked = method ? "ok" : method.error();
      const std::string written = outcome(replace_file_contents(config, "new\n"));
      // The check made before the module is touched says what the write then does.
      return checked == written ? written : "check said " + checked + ", write said " + written;
    };
    // With no runner, the rewrite runs as root in the test process.
    const std::string r = c.runner ? in_child(rewrite, *c.runner, *c.runner) : rewrite();
    EXPECT_EQ(r, c.expected);
    // The text changes only when the rewrite succeeded.
    EXPECT_EQ(testing::read_file(config), c.expected == "ok" ? "new\n" : original);
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.file_owner);
    EXPECT_EQ(info.st_gid, c.file_owner);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    // same_inode says whether the file was written in place rather than replaced.
    EXPECT_EQ(info.st_ino == inode, c.same_inode);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(sub)) left.push_back(e.path().filename().string());
    // No side file is left in sub, whichever case ran.
    EXPECT_EQ(left, std::vector<std::string>{"config.yaml"});
  }
}

}  // namespace
}  // namespace tavrin::bridge_tool
