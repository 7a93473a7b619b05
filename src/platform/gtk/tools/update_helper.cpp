#include "platform/gtk/tools/update_helper.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/minisign.hpp"

namespace velmora::helper {
namespace {

constexpr std::size_t kMaxSignatureBytes = 4096;

Outcome refuse(Code code, std::string message) { return {code, std::move(message)}; }

std::string errno_text(int code) { return std::strerror(code); }

// The caller's rights for opening its files; back to root when it goes.
class AsCaller {
 public:
  explicit AsCaller(std::optional<uid_t> caller) {
    if (!caller || geteuid() != 0) return;
    const passwd* user = getpwuid(*caller);
    const gid_t group = user != nullptr ? user->pw_gid : static_cast<gid_t>(*caller);
    const int count = getgroups(0, nullptr);
    if (count > 0) {
      groups_.resize(static_cast<std::size_t>(count));
      if (getgroups(count, groups_.data()) < 0) groups_.clear();
    }
    if (setgroups(0, nullptr) != 0 || setegid(group) != 0 || seteuid(*caller) != 0) {
      failed_ = true;
    }
    active_ = true;
  }
  ~AsCaller() {
    if (!active_) return;
    if (seteuid(0) != 0 || setegid(0) != 0 || setgroups(groups_.size(), groups_.data()) != 0) {
      // Not back to root: nothing the helper does later would work.
      std::fputs("install-update: could not return to root's rights\n", stderr);
      std::_Exit(kInstallFailed);
    }
  }
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;
  bool failed() const { return failed_; }

 private:
  bool active_ = false, failed_ = false;
  std::vector<gid_t> groups_;
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The helper's own folder: removed with everything in it when it goes.
class WorkDir {
 public:
  ~WorkDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  std::optional<std::string> make(const std::filesystem::path& parent) {
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return fmt::format("{}: {}", parent.string(), errno_text(errno));
    }
    struct stat info {};
    if (::lstat(parent.c_str(), &info) != 0) {
      return fmt::format("{}: {}", parent.string(), errno_text(errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 0022) != 0) {
      return fmt::format("{} is not a folder that only root may change", parent.string());
    }
    std::string pattern = (parent / "install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fmt::format("{}: {}", parent.string(), errno_text(errno));
    }
    path_ = pattern;
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
};

// Copies the caller's regular file `source` (opened with the caller's rights,
// never through a symbolic link) to `target`, a new file of the helper's.
std::optional<std::string> copy_in(const std::string& source, const std::filesystem::path& target,
                                   std::optional<uid_t> caller, std::size_t max_bytes) {
  int opened = -1;
  int open_error = 0;
  {
    AsCaller as(caller);
    if (as.failed()) return std::string("the caller's rights could not be taken");
    opened = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    open_error = errno;
  }
  Fd in(opened);
  if (in.fd < 0) return fmt::format("{}: {}", source, errno_text(open_error));
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return fmt::format("{}: {}", source, errno_text(errno));
  if (!S_ISREG(info.st_mode)) return fmt::format("{} is not a regular file", source);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return fmt::format("{} is larger than {} bytes", source, max_bytes);
  }
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return fmt::format("{}: {}", target.string(), errno_text(errno));
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::format("{}: {}", source, errno_text(errno));
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > max_bytes) return fmt::format("{} is larger than {} bytes", source, max_bytes);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fmt::format("{}: {}", target.string(), errno_text(errno));
      done += static_cast<std::size_t>(w);
    }
  }
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fmt::format("{}: {}", target.string(), errno_text(errno));
  }
  out.fd = -1;
  return std::nullopt;
}

std::string read_small(const std::filesystem::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string text;
  if (in.fd < 0) return text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(in.fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

struct Run {
  int status = -1;     // the exit status, -1 when it did not run or was killed
  std::string output;  // standard output and error together
};

// Runs a system tool with a fixed environment and no standard input.
Run run(const std::vector<std::string>& args) {
  Run result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string env_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::string env_lang = "LC_ALL=C";
  std::string env_frontend = "DEBIAN_FRONTEND=noninteractive";
  char* envp[] = {env_path.data(), env_lang.data(), env_frontend.data(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  ::close(pipe_fds[1]);
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.output.size() < (1 << 20)) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// The last non-empty line of a tool's output, for a message.
std::string last_line(const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  const auto nl = rest.rfind('\n');
  return std::string(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
}

// The value of a "Name: value" line.
std::string field(const std::string& text, std::string_view name) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      return std::string(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

bool plain_version(std::string_view version) {
  if (version.empty() || version.size() > 128) return false;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '+' || c == '~' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> dpkg_command(const Config& config, std::vector<std::string> rest) {
  std::vector<std::string> args{"/usr/bin/dpkg"};
  if (config.system_root != "/") {
    // A root of its own keeps its own log too.
    args.push_back("--root=" + config.system_root.string());
    args.push_back("--log=" + (config.system_root / "var/log/dpkg.log").string());
  }
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

}  // namespace

Outcome install_update(const Config& config, const std::string& package,
                       const std::string& signature) {
  if (geteuid() != 0) {
    return refuse(kNotPrivileged, "the update helper must run as root (through pkexec)");
  }
  auto key = minisign::decode_public_key(config.public_key);
  if (!key) return refuse(kBadSignature, "the built-in release key is unusable: " + key.error());

  // Copies first: from here on nothing the caller names is read again.
  WorkDir work;
  if (auto problem = work.make(config.work_parent)) {
    return refuse(kUnreadable, "no folder for the package: " + *problem);
  }
  const std::filesystem::path package_copy = work.path() / "package.deb";
  const std::filesystem::path signature_copy = work.path() / "package.deb.minisig";
  if (auto problem = copy_in(package, package_copy, config.caller, config.max_package_bytes)) {
    return refuse(kUnreadable, "the package could not be read: " + *problem);
  }
  if (auto problem = copy_in(signature, signature_copy, config.caller, kMaxSignatureBytes)) {
    return refuse(kUnreadable, "the signature could not be read: " + *problem);
  }
  if (config.after_copy) config.after_copy();

  auto parsed = minisign::parse_signature(read_small(signature_copy));
  if (!parsed) return refuse(kBadSignature, "the signature could not be read: " + parsed.error());
  if (auto verified = minisign::verify_file(*key, *parsed, package_copy); !verified) {
    return refuse(kBadSignature, "the package is not a signed release: " + verified.error());
  }

  // Signed by the release key: its control fields may now be looked at.
  Run fields = run({"/usr/bin/dpkg-deb", "--field", package_copy.string(), "Package", "Version"});
  if (fields.status != 0) {
    return refuse(kNotOurs, "the package's fields could not be read: " + last_line(fields.output));
  }
  const std::string name = field(fields.output, "Package");
  const std::string version = field(fields.output, "Version");
  if (name != config.package_name) {
    return refuse(kNotOurs, fmt::format("the package is {}, not {}",
                                        name.empty() ? "unnamed" : name, config.package_name));
  }
  if (!plain_version(version)) {
    return refuse(kNotOurs, fmt::format("the package's version \"{}\" is not valid", version));
  }

  std::vector<std::string> query{"/usr/bin/dpkg-query"};
  if (config.system_root != "/") {
    query.push_back("--admindir=" + (config.system_root / "var/lib/dpkg").string());
  }
  query.insert(query.end(),
               {"--show", "--showformat=${Status}\\n${Version}\\n", config.package_name});
  Run installed = run(query);
  const auto nl = installed.output.find('\n');
  const std::string status = installed.output.substr(0, nl);
  const std::string current =
      nl == std::string::npos ? std::string() : last_line(installed.output.substr(nl + 1));
  if (installed.status != 0 || status != "install ok installed" || !plain_version(current)) {
    return refuse(kNotNewer, fmt::format("{} is not installed: there is nothing to update",
                                         config.package_name));
  }
  Run newer = run({"/usr/bin/dpkg", "--compare-versions", version, "gt", current});
  if (newer.status != 0) {
    return refuse(kNotNewer,
                  fmt::format("version {} is not newer than the installed {}", version, current));
  }

  Run install = run(dpkg_command(config, {"--install", package_copy.string()}));
  if (install.status != 0) {
    return refuse(kInstallFailed,
                  "the package tools did not install the update: " + last_line(install.output));
  }
  return {kInstalled, fmt::format("{} {} installed", config.package_name, version)};
}

int helper_main(const Config& base, int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE SIGNATURE\n", argc > 0 ? argv[0] : "install-update");
    return kUsage;
  }
  Config config = base;
  if (const char* uid = std::getenv("PKEXEC_UID")) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid, &end, 10);
    if (end == uid || *end != '\0') {
      std::fputs("install-update: PKEXEC_UID is not a user id\n", stderr);
      return kUsage;
    }
    config.caller = static_cast<uid_t>(value);
  }
  Outcome outcome = install_update(config, argv[1], argv[2]);
  std::fprintf(outcome.code == kInstalled ? stdout : stderr, "install-update: %s\n",
               outcome.message.c_str());
  return outcome.code;
}

}  // namespace velmora::helper
