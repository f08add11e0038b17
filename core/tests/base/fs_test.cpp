// The real file system's own promises: locks against every other open,
// renames that never replace, folder-relative paths that never pass a
// link, and the files it hands out.
#include "kovra/fs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace kovra::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::entry_names;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::unique_ptr<Folder> open(const stdfs::path& path) {
  auto folder = real().open_folder(path);
  if (!folder) throw std::runtime_error("cannot open " + path.string() + ": " + folder.error().message);
  return std::move(*folder);
}

// Every entry below `dir` and what it is: a file's content, "<dir>", or
// "-> " and a link's target.
std::map<std::string, std::string> entries_of(const stdfs::path& dir) {
  std::map<std::string, std::string> found;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().lexically_relative(dir).generic_string();
    if (it->is_symlink()) found[name] = "-> " + stdfs::read_symlink(it->path()).string();
    else if (it->is_directory()) found[name] = "<dir>";
    else found[name] = read_file(it->path());
  }
  return found;
}

// Sets the process's file-creation mask for one test.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

int error_code(const Status& status) { return status ? 0 : status.error().code; }
template <typename T>
int error_code(const Result<T>& result) {
  return result ? 0 : result.error().code;
}

// One kind of lock: taken (a holder), held by another open (null), or an error.
struct LockKind {
  const char* what;
  bool of_folder;  // locks a folder, else a file it makes
  std::function<Result<std::shared_ptr<void>>(const stdfs::path&)> take;
};

const LockKind kLockKinds[] = {
    {"a folder's try_lock", true,
     [](const stdfs::path& path) -> Result<std::shared_ptr<void>> {
       auto folder = real().open_folder(path);
       if (!folder) return fail(folder.error());
       auto locked = (*folder)->try_lock();
       if (!locked) return fail(locked.error());
       if (!*locked) return nullptr;
       return std::shared_ptr<Folder>(std::move(*folder));
     }},
    {"lock_file", false,
     [](const stdfs::path& path) -> Result<std::shared_ptr<void>> {
       auto lock = real().lock_file(path);
       if (!lock && lock.error().is_os(EWOULDBLOCK)) return nullptr;
       if (!lock) return fail(lock.error());
       return std::shared_ptr<FileLock>(std::move(*lock));
     }},
};

// What a child process finds when it tries the lock: "taken", "held" or the error.
std::string try_in_child(const LockKind& kind, const stdfs::path& path) {
  pid_t child = ::fork();
  if (child == 0) {
    auto taken = kind.take(path);
    ::_exit(!taken ? 2 : *taken ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "no child";
  switch (WEXITSTATUS(status)) {
    case 0: return "taken";
    case 1: return "held";
    default: return "error";
  }
}

TEST(FsLock, HeldAgainstEveryOtherOpenUntilDropped) {
  for (const LockKind& kind : kLockKinds) {
    SCOPED_TRACE(kind.what);
    TempDir temp;
    const stdfs::path path = temp / "locked";
    if (kind.of_folder) stdfs::create_directory(path);
    auto first = kind.take(path);
    ASSERT_TRUE(first && *first) << (first ? "held" : first.error().message);
    auto second = kind.take(path);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, nullptr) << "a second open in the same process took the lock";
    EXPECT_EQ(try_in_child(kind, path), "held");
    first->reset();
    auto again = kind.take(path);
    EXPECT_TRUE(again && *again) << "the lock outlived its holder";
  }
}

// The file is made with the mode asked for when missing; one that exists
// keeps its bytes and its mode.
TEST(FsLock, LockFileMakesAMissingFileAndLeavesAnExistingOne) {
  TempDir temp;
  Umask umask(022);
  {
    auto made = real().lock_file(temp / "new", 0640);
    ASSERT_TRUE(made) << made.error().message;
  }
  EXPECT_EQ(mode_of(temp / "new"), 0640u);
  write_file(temp / "old", "kept");
  ::chmod((temp / "old").c_str(), 0600);
  {
    auto lock = real().lock_file(temp / "old", 0666);
    ASSERT_TRUE(lock) << lock.error().message;
  }
  EXPECT_EQ(read_file(temp / "old"), "kept");
  EXPECT_EQ(mode_of(temp / "old"), 0600u);
}

// rename_new onto a name that is taken fails and leaves both names as they
// were, whatever each of them is; onto a free name it moves the entry, from
// one folder into another too.
TEST(FsFolder, RenameNewNeverReplaces) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> make_from, make_to;
    std::vector<int> errors;  // empty: the rename is made
  };
  auto file = [](const char* text) { return [=](const stdfs::path& p) { write_file(p, text); }; };
  auto empty_folder = [](const stdfs::path& p) { stdfs::create_directories(p); };
  auto full_folder = [](const stdfs::path& p) { write_file(p / "inside", "kept"); };
  auto link = [](const stdfs::path& p) { stdfs::create_symlink("nowhere", p); };
  auto nothing = [](const stdfs::path&) {};
  const Case cases[] = {
      {"a file onto a file", file("new"), file("old"), {EEXIST}},
      {"a file onto a folder", file("new"), full_folder, {EEXIST}},
      {"a file onto a link", file("new"), link, {EEXIST}},
      {"a folder onto an empty folder", full_folder, empty_folder, {EEXIST, ENOTEMPTY}},
      {"a folder onto a folder", full_folder, full_folder, {EEXIST, ENOTEMPTY}},
      {"a folder onto a file", empty_folder, file("old"), {EEXIST}},
      {"a file onto a free name", file("new"), nothing, {}},
      {"a folder onto a free name", full_folder, nothing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    c.make_from(temp / "a" / "from");
    stdfs::create_directories(temp / "b");
    c.make_to(temp / "b" / "to");
    const auto before = entries_of(temp.path());
    Status renamed = open(temp.path())->rename_new("a/from", "b/to");
    if (c.errors.empty()) {
      ASSERT_TRUE(renamed) << renamed.error().message;
      std::map<std::string, std::string> moved;
      for (const auto& [name, what] : before) moved[name.starts_with("a/from") ? "b/to" + name.substr(6) : name] = what;
      EXPECT_EQ(entries_of(temp.path()), moved);
    } else {
      EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error_code(renamed)), c.errors.end())
          << (renamed ? "renamed" : renamed.error().message);
      EXPECT_EQ(entries_of(temp.path()), before);
    }
  }
}

// A folder's relative paths never pass a link, wherever it stands: each
// call fails (ELOOP or ENOTDIR on the way, as the header says; a name
// taken by a link is taken) and nothing outside the folder changes.
TEST(FsFolder, NoRelativePathPassesALink) {
  TempDir temp;
  const stdfs::path root = temp / "root";
  const stdfs::path outside = temp / "outside";
  write_file(outside / "file", "outside");
  stdfs::create_directories(outside / "sub");
  write_file(root / "own", "own");
  stdfs::create_directory_symlink(outside, root / "dir_link");
  stdfs::create_symlink(outside / "file", root / "file_link");
  stdfs::create_symlink(root / "missing", root / "dangling");
  std::unique_ptr<Folder> folder = open(root);

  const std::vector<int> on_the_way{ELOOP, ENOTDIR};
  struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<int> errors;
  };
  const Case cases[] = {
      {"open_folder at a link", [&] { return error_code(folder->open_folder("dir_link")); }, on_the_way},
      {"open_folder on the way", [&] { return error_code(folder->open_folder("dir_link/sub")); }, on_the_way},
      {"open_read at a link", [&] { return error_code(folder->open_read("file_link")); }, on_the_way},
      {"open_read on the way", [&] { return error_code(folder->open_read("dir_link/file")); }, on_the_way},
      {"stat on the way", [&] { return error_code(folder->stat("dir_link/file")); }, on_the_way},
      {"create_file at a link", [&] { return error_code(folder->create_file("file_link")); }, {EEXIST}},
      {"create_file at a dangling link", [&] { return error_code(folder->create_file("dangling")); }, {EEXIST}},
      {"create_file on the way", [&] { return error_code(folder->create_file("dir_link/new")); }, on_the_way},
      {"make_folder at a link", [&] { return error_code(folder->make_folder("dangling")); }, {EEXIST}},
      {"make_folder on the way", [&] { return error_code(folder->make_folder("dir_link/new")); }, on_the_way},
      {"remove on the way", [&] { return error_code(folder->remove("dir_link/file", false)); }, on_the_way},
      {"remove a folder on the way", [&] { return error_code(folder->remove("dir_link/sub", true)); }, on_the_way},
      {"rename from the way", [&] { return error_code(folder->rename("dir_link/file", "moved")); }, on_the_way},
      {"rename onto the way", [&] { return error_code(folder->rename("own", "dir_link/own")); }, on_the_way},
      {"rename_new from the way", [&] { return error_code(folder->rename_new("dir_link/file", "moved")); }, on_the_way},
      {"rename_new onto the way", [&] { return error_code(folder->rename_new("own", "dir_link/own")); }, on_the_way},
  };
  const auto outside_before = entries_of(outside);
  const auto root_before = entries_of(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int error = c.call();
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end())
        << (error ? os_message(error) : "succeeded");
    EXPECT_EQ(entries_of(outside), outside_before);
    EXPECT_EQ(entries_of(root), root_before);
  }
}

// Whatever else stands by the name fails the open at once: a pipe without
// a writer holds it up no more than a device or a folder does.
TEST(FsFolder, OpenReadHandsOutOnlyARegularFile) {
  TempDir temp;
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
  stdfs::create_directory(temp / "folder");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (temp / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    const char* what;
    stdfs::path folder;
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"a pipe", temp.path(), "pipe", EINVAL},
      {"a folder", temp.path(), "folder", EINVAL},
      {"a device", "/dev", "null", EINVAL},
      {"a socket", temp.path(), "socket", ENXIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto folder = open(c.folder);
    auto opened = std::async(std::launch::async, [&] { return folder->open_read(c.name); });
    // A bound, not a timing: an open that waits for a writer would wait for
    // good, so one is given after a long while.
    if (opened.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits";
      ::close(::open((c.folder / c.name).c_str(), O_RDWR | O_NONBLOCK));
    }
    EXPECT_EQ(error_code(opened.get()), c.error);
  }
  ::close(sock);
}

// Where a link is the entry itself, stat and remove act on the link.
TEST(FsFolder, StatAndRemoveTakeALinkAsItself) {
  TempDir temp;
  write_file(temp / "target", "kept");
  stdfs::create_directory(temp / "root");
  stdfs::create_symlink(temp / "target", temp / "root" / "link");
  auto folder = open(temp / "root");
  auto info = folder->stat("link");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->type, FileType::symlink);
  ASSERT_TRUE(folder->remove("link", false));
  EXPECT_FALSE(stdfs::is_symlink(temp / "root" / "link"));
  EXPECT_EQ(read_file(temp / "target"), "kept");
}

// A name that is taken stays as it was: create_file and make_folder fail
// with EEXIST, a folder that is not empty is not removed.
TEST(FsFolder, TakenNamesAreLeftAsTheyWere) {
  TempDir temp;
  write_file(temp / "file", "old");
  write_file(temp / "full" / "inside", "kept");
  auto folder = open(temp.path());
  const auto before = entries_of(temp.path());
  EXPECT_EQ(error_code(folder->create_file("file")), EEXIST);
  EXPECT_EQ(error_code(folder->create_file("full")), EEXIST);
  EXPECT_EQ(error_code(folder->make_folder("file")), EEXIST);
  EXPECT_EQ(error_code(folder->make_folder("full")), EEXIST);
  int removed = error_code(folder->remove("full", true));
  EXPECT_TRUE(removed == ENOTEMPTY || removed == EEXIST) << os_message(removed);
  EXPECT_EQ(entries_of(temp.path()), before);
}

// A new file gets its mode less the umask; several threads write ranges
// of it at once and every byte lands where it was written.
TEST(FsFolder, CreatedFileTakesWritesAtOffsetsFromSeveralThreads) {
  TempDir temp;
  Umask umask(022);
  auto folder = open(temp.path());
  auto file = folder->create_file("out", 0666);
  ASSERT_TRUE(file) << file.error().message;
  constexpr std::size_t kPart = 64 * 1024, kParts = 8;
  ASSERT_TRUE((*file)->set_size(kPart * kParts));
  std::vector<std::thread> writers;
  std::vector<Status> written(kParts);
  for (std::size_t i = 0; i < kParts; ++i) {
    writers.emplace_back([&, i] {
      (*file)->prepare(i * kPart, kPart);
      std::string part(kPart, static_cast<char>('a' + i));
      written[i] = (*file)->write_at(i * kPart, as_bytes(part));
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const Status& status : written) EXPECT_TRUE(status);
  ASSERT_TRUE((*file)->close());
  std::string expected;
  for (std::size_t i = 0; i < kParts; ++i) expected += std::string(kPart, static_cast<char>('a' + i));
  EXPECT_EQ(read_file(temp / "out"), expected);
  EXPECT_EQ(mode_of(temp / "out"), 0644u);
}

// read_at leaves where read goes on; read goes to the end of the file.
TEST(FsFolder, ReadAtLeavesTheReadPosition) {
  TempDir temp;
  write_file(temp / "file", "0123456789");
  auto file = open(temp.path())->open_read("file");
  ASSERT_TRUE(file) << file.error().message;
  std::uint8_t buffer[4];
  auto n = (*file)->read(buffer);
  ASSERT_TRUE(n && *n == 4);
  n = (*file)->read_at(7, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *n), "789");
  n = (*file)->read(buffer);
  ASSERT_TRUE(n && *n == 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "4567");
}

// Every entry but "." and "..", each time from the top; the folder itself
// and its subfolders carry the paths they were opened by.
TEST(FsFolder, ListsEveryEntryEachTime) {
  TempDir temp;
  write_file(temp / "file", "x");
  stdfs::create_directory(temp / "sub");
  stdfs::create_symlink("file", temp / "link");
  write_file(temp / ".hidden", "x");
  auto folder = open(temp.path());
  for (int round = 0; round < 2; ++round) {
    auto entries = folder->list();
    ASSERT_TRUE(entries) << entries.error().message;
    std::map<std::string, std::optional<FileType>> found;
    for (const DirEntry& entry : *entries) found[entry.name] = entry.type;
    ASSERT_EQ(found.size(), 4u);
    for (const auto& [name, type] : std::map<std::string, FileType>{{".hidden", FileType::regular},
                                                                    {"file", FileType::regular},
                                                                    {"link", FileType::symlink},
                                                                    {"sub", FileType::directory}}) {
      ASSERT_TRUE(found.contains(name)) << name;
      if (found[name]) {
        EXPECT_EQ(*found[name], type) << name;
      }
    }
  }
  EXPECT_EQ(folder->path(), temp.path());
  auto sub = folder->open_folder("sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->path(), temp / "sub");
}

// The path given to the file system itself is followed, links included.
TEST(FsFolder, OpenFolderFollowsLinksAlongItsPath) {
  TempDir temp;
  write_file(temp / "real" / "file", "x");
  stdfs::create_directory_symlink(temp / "real", temp / "link");
  auto folder = real().open_folder(temp / "link");
  ASSERT_TRUE(folder) << folder.error().message;
  auto info = (*folder)->info();
  auto target = real().stat(temp / "real");
  ASSERT_TRUE(info && target);
  EXPECT_EQ(info->inode, target->inode);
  EXPECT_EQ((*folder)->path(), temp / "link");
}

// An unnamed file gets its name only by link, which never replaces a
// name; dropped without one, it leaves nothing.
TEST(FsUnnamed, LinkNeverReplacesAndADroppedFileLeavesNothing) {
  TempDir temp;
  stdfs::create_directory(temp / "tmp");
  write_file(temp / "taken", "old");
  {
    auto file = real().create_unnamed(temp / "tmp");
    if (!file && file.error().is_os(EOPNOTSUPP)) GTEST_SKIP() << "no unnamed files here";
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE((*file)->append(as_bytes(std::string_view("new"))));
    EXPECT_EQ(error_code((*file)->link(temp / "taken")), EEXIST);
    EXPECT_EQ(read_file(temp / "taken"), "old");
    ASSERT_TRUE((*file)->link(temp / "named"));
    ASSERT_TRUE((*file)->close());
  }
  EXPECT_EQ(read_file(temp / "named"), "new");
  {
    auto dropped = real().create_unnamed(temp / "tmp");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE((*dropped)->append(as_bytes(std::string_view("gone"))));
  }
  EXPECT_TRUE(entry_names(temp / "tmp").empty());
}

// The size read_file starts from is a hint: a file whose metadata says 0
// is read to its end.
TEST(FsReadFile, ReadsToTheEndWhateverTheSizeSays) {
  auto bytes = real().read_file("/proc/self/status");
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_NE(std::string(as_text(*bytes)).find("Pid:"), std::string::npos);
}

// Every error names the path it is about after the system's text, and a
// rename both of its paths; bytes of a name that are not UTF-8 show as
// U+FFFD. The errno is kept.
TEST(FsErrors, NameTheirPath) {
  TempDir temp;
  write_file(temp / "file", "x");
  stdfs::create_directories(temp / "folder" / "taken");
  const std::string t = temp.path().string();
  auto folder = real().open_folder(temp / "folder");
  ASSERT_TRUE(folder);
  struct Case {
    const char* what;
    std::function<Status()> call;
    int code;
    std::string message;
  };
  auto status = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return {};
  };
  const Case cases[] = {
      {"a missing file", [&] { return status(real().open_read(temp / "missing")); }, ENOENT,
       "No such file or directory: " + t + "/missing"},
      {"a checkout below a regular file", [&] { return real().create_dirs(temp / "file" / "G" / "live"); }, ENOTDIR,
       "Not a directory: " + t + "/file/G/live"},
      {"a folder's listing of a file", [&] { return status(real().list_dir(temp / "file")); }, ENOTDIR,
       "Not a directory: " + t + "/file"},
      {"a rename of a missing file", [&] { return real().rename(temp / "gone", temp / "there"); }, ENOENT,
       "No such file or directory: " + t + "/gone -> " + t + "/there"},
      {"a name taken in a folder", [&] { return (*folder)->make_folder("taken"); }, EEXIST,
       "File exists: " + t + "/folder/taken"},
      {"a missing name in a folder", [&] { return status((*folder)->stat("a/b")); }, ENOENT,
       "No such file or directory: " + t + "/folder/a/b"},
      {"a name that is not UTF-8", [&] { return status(real().stat(temp / "caf\xe9")); }, ENOENT,
       "No such file or directory: " + t + "/caf\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    Status result = c.call();
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().is_os(c.code)) << c.what << ": " << result.error().message;
    EXPECT_EQ(result.error().message, c.message) << c.what;
  }
}

TEST(FsIsNotFound, MissingEntriesAndLinksWhereNoneIsFollowed) {
  const std::pair<Error, bool> cases[] = {
      {Error::os(ENOENT), true},  {Error::os(ENOTDIR), true}, {Error::os(ELOOP), true},
      {Error::os(EACCES), false}, {Error::os(EEXIST), false}, {Error::general("not there"), false},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(is_not_found(error), expected) << error.message;
}

}  // namespace
}  // namespace kovra::fs
