#include "cli/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "cli/names.h"
#include "cli/tool_error.h"

namespace fs = std::filesystem;

namespace korval {

namespace {

// The reasons met most, in the same words on both systems, so that both tools say the same.
constexpr const char* missingFileReason = "no such file";
constexpr const char* folderReason = "it is a folder, not a file";
constexpr const char* deviceReason = "it is a device, not a file";

// The staging name beside output: ".NAME." and six characters, the form mkstemp and mkdtemp give on
// Linux, so that a crash leaves a hidden file that is plainly the output's.
fs::path besideName(const fs::path& output, const std::string& suffix) {
  fs::path parent = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  std::string name(1, '.');
  name += pathToUtf8(output.filename());
  name += '.';
  name += suffix;
  return parent / pathFromUtf8(name);
}

void removeQuietly(const fs::path& path, bool tree) {
  std::error_code ignored;
  if (tree) {
    fs::remove_all(path, ignored);
  } else {
    fs::remove(path, ignored);
  }
}

}  // namespace

#ifdef _WIN32

namespace {

// The system's text for an error code, as one line of UTF-8 without the trailing period and CRLF
// that FormatMessageW puts at the end of every message.
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length != 0) {
    message = pathToUtf8(fs::path(std::wstring(text, length)));
    LocalFree(text);
  }
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

// A handle that closes itself.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::string randomSuffix() {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::random_device device;
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += letters[device() % (sizeof letters - 1)];
  return suffix;
}

// Creates a fresh file or directory beside output and returns its path; the name is taken only if
// nothing has it yet (CREATE_NEW, CreateDirectoryW), as mkstemp and mkdtemp do. Sets the error for
// the caller's message on failure.
fs::path createBeside(const fs::path& output, bool directory, DWORD& error) {
  // Six random characters from 62 make a clash rare; a bounded number of tries is only there for a
  // directory crowded with stale staging files.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = besideName(output, randomSuffix());
    if (directory) {
      if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    } else {
      OwnedHandle file(CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
      if (file.valid()) return candidate;
    }
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

// Renames staged over target. Replacing the target is allowed for a file only: MoveFileExW cannot
// replace a directory, so the caller removes an empty target directory first.
// API oddity: the replace fails with ERROR_ACCESS_DENIED when the target is read-only or a running
// program, and a virus scanner that opened the fresh file for a look makes it fail with a sharing
// violation for a moment; that last case is tried again for up to about a second.
DWORD moveInto(const fs::path& staged, const fs::path& target, bool replace) {
  DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(staged.c_str(), target.c_str(), flags)) return ERROR_SUCCESS;
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION || attempt == 20) return error;
    Sleep(50);
  }
}

}  // namespace

void prepareConsole() {
  // Paths and names are printed as UTF-8. A console shows bytes in its output code page, so it is
  // switched to UTF-8; a pipe or file gets the bytes as they are.
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) || GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) {
    SetConsoleOutputCP(CP_UTF8);
  }
  // The progress line moves the cursor with escape sequences, which a console obeys only with
  // virtual-terminal processing on (Windows 10 and later; older ones refuse the flag).
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleMode(error, &mode)) SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool stderrIsTerminal() {
  // API oddity: _isatty() is true for any character device, NUL included, so "2>NUL" would get the
  // progress line. A console is what GetConsoleMode accepts; without virtual-terminal processing it
  // would print the escape sequences as text, so such a console counts as no terminal.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

fs::path ownExecutablePath() {
  // API oddity: GetModuleFileNameW does not report the length it needs; a result that fills the
  // buffer means "cut", so the buffer grows until it does not (long paths pass MAX_PATH).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw std::runtime_error("cannot find the tool's own path: " + systemMessage(GetLastError()));
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    std::wstring_view wide(argv[i]);
    arguments.push_back(utf16ToUtf8Replacing(std::u16string(wide.begin(), wide.end())));
  }
  return arguments;
}

MappedFile::MappedFile(const fs::path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, so that it is refused as "not a regular
  // file" as on Linux instead of with ERROR_ACCESS_DENIED. FILE_SHARE_DELETE: a reader must not stop
  // someone else from replacing the file (the view stays valid).
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) throw FileError(path, missingFileReason);
    throw FileError(path, systemMessage(error));
  }
  // API oddity: a device name (NUL, CON) opens as a file; only GetFileType says it is none.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) throw FileError(path, deviceReason);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) throw FileError(path, systemMessage(GetLastError()));
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw FileError(path, folderReason);
  size_ = static_cast<size_t>((static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
  // API oddity: CreateFileMappingW refuses an empty file (ERROR_FILE_INVALID), so one is not mapped.
  if (size_ == 0) return;
  mapping_ = CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping_ == nullptr) throw FileError(path, systemMessage(GetLastError()));
  data_ = static_cast<const uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
  if (data_ == nullptr) {
    DWORD error = GetLastError();
    CloseHandle(mapping_);
    throw FileError(path, systemMessage(error));
  }
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (mapping_ != nullptr) CloseHandle(mapping_);
}

namespace {

// The one write-beside-then-rename: creates the staging file or directory, lets fill write it, then
// renames it over target; removes it on any failure.
void replaceBeside(const fs::path& target, bool directory,
                   const std::function<void(const fs::path&)>& fill, FileKind) {
  DWORD error = ERROR_SUCCESS;
  fs::path staged = createBeside(target, directory, error);
  if (staged.empty()) throw FileError(target, systemMessage(error));
  try {
    fill(staged);
    if (directory) {
      // The caller has checked that an existing target is an empty directory.
      if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES && !RemoveDirectoryW(target.c_str())) {
        throw FileError(target, systemMessage(GetLastError()));
      }
    }
    error = moveInto(staged, target, !directory);
    if (error != ERROR_SUCCESS) throw FileError(target, systemMessage(error));
  } catch (...) {
    removeQuietly(staged, directory);
    throw;
  }
}

}  // namespace

#else  // POSIX

void prepareConsole() {}

bool stderrIsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

fs::path ownExecutablePath() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find the tool's own path: " + error.message());
  return self;
}

MappedFile::MappedFile(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the open
  if (fd < 0) throw FileError(path, errno == ENOENT || errno == ENOTDIR ? missingFileReason : std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int error = errno;
    close(fd);
    if (S_ISDIR(info.st_mode)) throw FileError(path, folderReason);
    throw FileError(path, S_ISREG(info.st_mode) ? std::strerror(error) : deviceReason);
  }
  size_ = static_cast<size_t>(info.st_size);
  if (size_ > 0) {
    void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      int error = errno;
      close(fd);
      throw FileError(path, std::strerror(error));
    }
    data_ = static_cast<const uint8_t*>(mapped);
  }
  close(fd);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
}

namespace {

void replaceBeside(const fs::path& target, bool directory,
                   const std::function<void(const fs::path&)>& fill, FileKind kind) {
  std::string pattern = besideName(target, "XXXXXX").string();
  bool created = false;
  if (directory) {
    created = mkdtemp(pattern.data()) != nullptr;
  } else if (int fd = mkstemp(pattern.data()); fd >= 0) {
    close(fd);
    created = true;
  }
  if (!created) throw FileError(target, std::strerror(errno));
  fs::path staged = pattern;
  try {
    fill(staged);
    std::error_code error;
    if (directory) {
      // The caller has checked that an existing target is an empty directory.
      std::error_code absent;
      if (fs::exists(fs::symlink_status(target, absent))) fs::remove(target, error);
    } else {
      // mkstemp makes the file 0600; the output gets what a new file would get.
      fs::perms perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
      if (kind == FileKind::executable) {
        perms |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      }
      fs::permissions(staged, perms, error);
    }
    if (!error) fs::rename(staged, target, error);
    if (error) throw FileError(target, error.message());
  } catch (...) {
    removeQuietly(staged, directory);
    throw;
  }
}

}  // namespace

#endif

std::optional<fs::path> fileInFolder(const fs::path& folder, std::string_view name) {
  auto lower = [](std::string text) {
    for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  };
  std::string wanted = lower(std::string(name));
  // Read from the folder's listing, never built from name: the file's own name, in its own case, is what
  // pack stores, on Windows (whose file system would open folder/name in any case) as on Linux. The
  // order of a listing is the file system's: an exact match wins, else the smallest matching name, so
  // that the same folder gives the same file on every machine.
  std::error_code error;
  std::optional<fs::path> found;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string entry = pathToUtf8(it->path().filename());
    std::error_code kind;
    if (lower(entry) != wanted || !fs::is_regular_file(it->path(), kind)) continue;
    if (entry == name) return it->path();
    if (!found || it->path() < *found) found = it->path();
  }
  return found;
}

void writeFileBeside(const fs::path& output, FileKind kind, const std::function<void(std::ostream&)>& write) {
  replaceBeside(output, false, [&](const fs::path& staged) {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    if (!out) throw FileError(output, std::strerror(errno));
    write(out);
    out.close();
    if (!out) throw FileError(output, std::strerror(errno));
  }, kind);
}

void writeFileBeside(const fs::path& output, FileKind kind, std::span<const uint8_t> bytes) {
  writeFileBeside(output, kind, [&](std::ostream& out) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  });
}

void makeDirectoryBeside(const fs::path& target, const std::function<void(const fs::path&)>& fill) {
  replaceBeside(target, true, fill, FileKind::data);
}

}  // namespace korval
