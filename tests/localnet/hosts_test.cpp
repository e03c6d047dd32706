// The hosts-file entry on temporary files: presence test, appended text, removal rules.
#include "localnet/hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "localnet/file_io.h"

namespace {

// Runs the adding and removing of a hosts entry against a file in a fresh temporary directory. The
// fixture creates the directory but not the file, which appears when a test writes it. The usual
// path is Write, then EnsureHostsEntryAt, then a look at the file, then a call of the returned
// action, which takes the line out again, and a last comparison through Read. Some tests call
// RemoveHostsEntry directly on a prepared file instead. Write and Read use binary mode, so line
// endings are compared byte for byte.
class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, because mkdtemp replaces the X characters in place.
    char dirTemplate[] = "/tmp/pontivex-hosts-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    path_ = dir_ + "/hosts";
  }
  // Removing a name that does not exist is harmless here. The final rmdir succeeds only on an
  // empty directory, so a test that creates further names has to remove them itself.
  void TearDown() override {
    std::remove(path_.c_str());
    std::remove((dir_ + "/target").c_str());
    rmdir(dir_.c_str());
  }
  // Truncating keeps the same inode and mode. The stream is closed when it goes out of scope, so
  // the text is in the file before the code under test opens it.
  void Write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A file that is missing or cannot be opened reads as an empty string, the same as an empty
  // file.
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string dir_;
  std::string path_;
};

const std::string kLine = "127.0.0.1 app.test # pontivex-local";

TEST_F(HostsFile, PresenceTestDecidesWhetherTheLineIsAppended) {
  // The rows pin down a plain text search: the name counts as present with a space or tab before
  // it and a space after it, or with a space before it and a line feed after it. The address and
  // comment signs play no part, so a mention in a comment counts, while a tab before and a line
  // feed after does not.
  struct Case {
    const char* name;
    std::string text;
    bool present;
  };
  const Case cases[] = {
      {"marked line of an earlier run", "127.0.0.1 localhost\n" + kLine + "\n", true},
      {"inside a comment", "# see app.test here\n", true},
      {"line of another address", "10.0.0.1 app.test other\n", true},
      {"tab before, space after", "127.0.0.1\tapp.test other\n", true},
      {"space before, line feed after", "127.0.0.1 app.test\n", true},
      {"tab before, line feed after", "127.0.0.1\tapp.test\n", false},
      {"carriage return after", "127.0.0.1 app.test\r\n", false},
      {"end of file without line feed", "127.0.0.1 app.test", false},
      {"part of a longer name", "127.0.0.1 myapp.test app.tests\n", false},
      {"other case", "127.0.0.1 App.Test \n", false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    auto action = localnet::EnsureHostsEntryAt(path_, "app.test");
    ASSERT_TRUE(action.Ok()) << action.error().message();
    if (c.present) {
      EXPECT_EQ(Read(), c.text);
    } else {
      // The second form is for the empty file, where no line feed comes before the entry.
      EXPECT_TRUE(Read().ends_with("\n" + kLine + "\n") || Read() == kLine + "\n") << Read();
    }
    (*action)();
    // Where the name was present the action has nothing to undo, yet it must still be callable and
    // leave the text alone.
    EXPECT_EQ(Read(), c.text) << "the action must leave the file as it was";
  }
}

// One add-and-remove cycle: the appended bytes, and the file byte for byte as before.
TEST_F(HostsFile, AddThenRemoveRestoresTheFileExactly) {
  struct Case {
    const char* name;
    std::string before;
    std::string afterAdd;
  };
  // The entry ends in a plain line feed even in a file with CRLF pairs. A lone carriage return
  // does not count as a line ending, so "a\r" first gets a line feed and becomes "a\r\n".
  const Case cases[] = {
      {"line feeds", "127.0.0.1 localhost\n::1 localhost\n",
       "127.0.0.1 localhost\n::1 localhost\n" + kLine + "\n"},
      {"CRLF pairs", "127.0.0.1 localhost\r\n::1 localhost\r\n",
       "127.0.0.1 localhost\r\n::1 localhost\r\n" + kLine + "\n"},
      {"no final line feed: one is added before the line", "127.0.0.1 localhost",
       "127.0.0.1 localhost\n" + kLine + "\n"},
      {"CRLF pairs, last line without ending", "a\r\nb", "a\r\nb\n" + kLine + "\n"},
      {"last line ends in a lone carriage return", "a\r", "a\r\n" + kLine + "\n"},
      {"empty file", "", kLine + "\n"},
      {"blank lines at the end", "a\n\n\n", "a\n\n\n" + kLine + "\n"},
      {"other runs' marked lines for longer names",
       "127.0.0.1 myapp.test # pontivex-local\n127.0.0.1 sub.app.test # pontivex-local\n",
       "127.0.0.1 myapp.test # pontivex-local\n127.0.0.1 sub.app.test # pontivex-local\n" + kLine + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.before);
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    // The second cycle starts from the file the first one left, so leftovers would show up in its
    // result too.
    for (int cycle = 0; cycle < 2; ++cycle) {
      auto action = localnet::EnsureHostsEntryAt(path_, "app.test");
      ASSERT_TRUE(action.Ok()) << action.error().message();
      EXPECT_EQ(Read(), c.afterAdd);
      (*action)();
      EXPECT_EQ(Read(), c.before) << "cycle " << cycle;
    }
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    // Writing a new file and renaming it over the old one would give another inode number.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file must be rewritten in place";
  }
}

// Changes other programs make while the line is in the file are kept; only this run's line (and
// its separating line feed, while still needed by nothing else) goes.
TEST_F(HostsFile, ChangesMadeByOthersMeanwhileAreKept) {
  struct Case {
    const char* name;
    std::string before;
    std::string changedTo;  // the whole file after the other program's edit
    std::string afterRemove;
  };
  // The rows that start from "a" show when the added separator goes. If "b" now follows, taking it
  // out would join the two lines, so the result is "a\nb\n"; if nothing follows, it goes with the
  // entry and leaves "a". A line is removed on an exact match, apart from its ending: a leading "#
  // ", a leading space or a trailing " extra" protects it.
  const Case cases[] = {
      {"a line appended after ours", "a\n", "a\n" + kLine + "\n10.0.0.1 other\n", "a\n10.0.0.1 other\n"},
      {"a line appended after ours, separator added", "a", "a\n" + kLine + "\nb\n", "a\nb\n"},
      {"a line inserted before ours", "a\n", "# note\na\n" + kLine + "\n", "# note\na\n"},
      {"our line now ends in CRLF", "a\r\n", "a\r\n" + kLine + "\r\n", "a\r\n"},
      {"our line lost its line feed", "a\n", "a\n" + kLine, "a\n"},
      {"our line lost its line feed, separator added", "a", "a\n" + kLine, "a"},
      {"our line already taken out", "a\n", "a\nb\n", "a\nb\n"},
      {"another run's line for a longer name after ours", "a\n",
       "a\n" + kLine + "\n127.0.0.1 myapp.test # pontivex-local\n",
       "a\n127.0.0.1 myapp.test # pontivex-local\n"},
      {"edited copies of our line", "a\n",
       "a\n# " + kLine + "\n" + kLine + " extra\n " + kLine + "\n" + kLine + "\n",
       "a\n# " + kLine + "\n" + kLine + " extra\n " + kLine + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.before);
    auto action = localnet::EnsureHostsEntryAt(path_, "app.test");
    ASSERT_TRUE(action.Ok()) << action.error().message();
    // Replaces the whole file between adding and removing, so an action that restored a saved copy
    // would fail here.
    Write(c.changedTo);
    (*action)();
    EXPECT_EQ(Read(), c.afterRemove);
  }
}

TEST_F(HostsFile, RemovalTakesOnlyTheExactMarkedLineOfTheDomain) {
  const std::string others =
      "127.0.0.1 localhost\r\n"
      "127.0.0.1 app.test\n"                           // unmarked
      "127.0.0.1 api.app.test # pontivex-local\n"      // marked sub-domain
      "127.0.0.1 myapp.test # pontivex-local\r\n"     // marked longer name
      "# pontivex-local app.test reversed order\n"
      "127.0.0.1 app.test.example # pontivex-local\n"
      "lone\rcarriage return\n"
      "\n";
  // The marked line goes together with its CRLF ending, and the unfinished last line must keep its
  // carriage return and gain no line feed.
  Write(others + kLine + "\r\n" + "last line without feed\r");
  localnet::RemoveHostsEntry(path_, "app.test");
  EXPECT_EQ(Read(), others + "last line without feed\r");
}

TEST_F(HostsFile, VeryLongLinesAreKeptWhole) {
  // Far longer than a typical fixed line buffer, so a reader that cut lines into pieces would
  // damage it.
  const std::string longLine(200'000, 'x');
  Write("before\n" + longLine + "\n" + kLine + "\nafter\n");
  localnet::RemoveHostsEntry(path_, "app.test");
  EXPECT_EQ(Read(), "before\n" + longLine + "\nafter\n");
}

TEST_F(HostsFile, RemovalWritesInPlaceThroughASymbolicLink) {
  const std::string target = dir_ + "/target";
  {
    std::ofstream out(target, std::ios::binary);
    out << "x\n" << kLine << "\n";
  }
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  localnet::RemoveHostsEntry(path_, "app.test");
  struct stat info {};
  // lstat looks at the link itself, where stat would follow it and report on the target. Read
  // below does follow it and so shows the target's new text.
  ASSERT_EQ(lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link must not be replaced by a file";
  EXPECT_EQ(Read(), "x\n");
}

TEST_F(HostsFile, UnreadableFileIsLeftAloneAtRemoval) {
  // A directory in place of the file cannot be read as text: nothing changes, nothing fails.
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  localnet::RemoveHostsEntry(path_, "app.test");
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  rmdir(path_.c_str());
}

TEST_F(HostsFile, MissingFileFailsWithTheReadMessageAndIsNotCreated) {
  auto action = localnet::EnsureHostsEntryAt(path_, "app.test");
  ASSERT_FALSE(action.Ok());
  const std::string& message = action.error().message();
  // The message names /etc/hosts whatever path was passed in, so tests on temporary files expect
  // that text too.
  EXPECT_EQ(message.rfind("read /etc/hosts: ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" (try running with sudo)")) << message;
  // Besides the readable text, the error still carries the system's code, so callers can test for
  // a missing file.
  EXPECT_TRUE(action.error().Has(std::error_code(ENOENT, std::generic_category())));
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// Runs the entry as an unprivileged user in a child process (root may write any file) and
// returns the error message it got, or "" on success.
std::string EnsureAsNobody(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string message = "could not drop privileges";
    // The group has to change first, since a process that has given up root may no longer change
    // it.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      auto action = localnet::EnsureHostsEntryAt(path, "app.test");
      message = action.Ok() ? "" : action.error().message();
    }
    (void)!::write(fds[1], message.data(), message.size());
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written a second time.
    _exit(0);
  }
  // While the parent holds a write end of its own, the read loop would never see the end of the
  // data.
  close(fds[1]);
  std::string message;
  char buffer[512];
  // Reads until the child's end closes. A success sends no bytes, so the message stays empty.
  // Waiting for the child comes after, so it cannot block on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return message;
}

TEST_F(HostsFile, PermissionFailuresUseTheReadAndWriteMessages) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // mkdtemp creates the directory with mode 0700, which would stop the unprivileged user before it
  // reached the file.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  Write("127.0.0.1 localhost\n");

  // Reading is allowed and writing is not, so the failure has to come from the write step.
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  EXPECT_EQ(EnsureAsNobody(path_), "write /etc/hosts: Permission denied (try running with sudo)");
  EXPECT_EQ(Read(), "127.0.0.1 localhost\n");

  // Other users now have no access at all, and reading comes first, so the read message is
  // expected.
  ASSERT_EQ(chmod(path_.c_str(), 0200), 0);
  EXPECT_EQ(EnsureAsNobody(path_), "read /etc/hosts: Permission denied (try running with sudo)");
  EXPECT_EQ(Read(), "127.0.0.1 localhost\n");
}

TEST_F(HostsFile, DomainsThatWouldCorruptTheFileAreRefusedBeforeReadingIt) {
  // A line feed would start a second entry, white space would split the name in two and "#" would
  // turn the rest into a comment. The explicit length 8 keeps the NUL and the text behind it.
  const std::string cases[] = {"app.test\n127.0.0.1 evil", "app test", "app\ttest", "app.test#x",
                               std::string("app\0test", 8), "app\x7ftest", "app\u00a0test", "app\u2028test"};
  Write("127.0.0.1 localhost\n");
  for (const std::string& domain : cases) {
    SCOPED_TRACE(domain);
    auto action = localnet::EnsureHostsEntryAt(path_, domain);
    ASSERT_FALSE(action.Ok());
    // The refusal passes on the error of ValidateDomain unchanged. For a good name that function
    // returns an error value that tests as false.
    EXPECT_EQ(action.error().message(), localnet::ValidateDomain(domain).message());
    EXPECT_TRUE(action.error().message().ends_with(
        ": white space, control characters and \"#\" are not allowed"));
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n");
  }
  // The line feed appears as a backslash and an n, which keeps the message on one line.
  EXPECT_EQ(localnet::ValidateDomain("app.test\nx").message(),
            "invalid domain \"app.test\\nx\": white space, control characters and \"#\" are not allowed");
  // Ordinary names, IP literals and names outside ASCII are not this check's business.
  for (const char* fine : {"app.test", "127.0.0.2", "a_b.test", "bücher.test", "[::1]"})
    EXPECT_FALSE(localnet::ValidateDomain(fine)) << fine;
}

}  // namespace
