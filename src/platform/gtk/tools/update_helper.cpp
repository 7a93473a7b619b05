#include "platform/gtk/tools/update_helper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/deb_relations.hpp"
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

  // A new folder in `parent` (a folder only root may change).
  std::optional<std::string> make(const std::filesystem::path& parent) {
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

// The folder of the helpers' copies, made root-only where missing; refused
// where anyone else may change it.
std::optional<std::string> make_parent(const std::filesystem::path& parent) {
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
  return std::nullopt;
}

// One helper at a time: an exclusive lock on the copies' folder itself, held
// from before the first copy until the installed version has been read back.
// The lock goes with the process, however it ends.
class Lock {
 public:
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Waits up to `wait` for another helper to finish; the refusal when the
  // lock is not had.
  std::optional<Outcome> take(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    auto unusable = [&] {
      return refuse(kUnreadable, fmt::format("no folder for the package: {}: {}", folder.string(),
                                             errno_text(errno)));
    };
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return unusable();
    const auto until = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return unusable();
      if (std::chrono::steady_clock::now() >= until) {
        return refuse(kBusy, "another update is being installed; try again later");
      }
      ::usleep(100'000);
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// Folders of earlier helpers that ended without removing them (killed, or
// the machine went down): with the lock held, nobody uses them any more.
void remove_stale(const std::filesystem::path& parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("install-")) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// The caller's regular file `source`, opened with the caller's rights (never
// through a symbolic link), with its size.
struct CallerFile {
  int fd = -1;
  std::uint64_t size = 0;
  CallerFile() = default;
  CallerFile(const CallerFile&) = delete;
  CallerFile& operator=(const CallerFile&) = delete;
  ~CallerFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> open_caller_file(const std::string& source, std::optional<uid_t> caller,
                                            std::size_t max_bytes, CallerFile& file) {
  int opened = -1;
  int open_error = 0;
  {
    AsCaller as(caller);
    if (as.failed()) return std::string("the caller's rights could not be taken");
    opened = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    open_error = errno;
  }
  file.fd = opened;
  if (file.fd < 0) return fmt::format("{}: {}", source, errno_text(open_error));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fmt::format("{}: {}", source, errno_text(errno));
  if (!S_ISREG(info.st_mode)) return fmt::format("{} is not a regular file", source);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return fmt::format("{} is larger than {} bytes", source, max_bytes);
  }
  file.size = static_cast<std::uint64_t>(info.st_size);
  return std::nullopt;
}

// Copies the caller's open file `in` (named `source` in messages) to
// `target`, a new file of the helper's.
std::optional<std::string> copy_open(const std::string& source, const CallerFile& in,
                                     const std::filesystem::path& target, std::size_t max_bytes) {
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

// Copies the caller's regular file `source` (opened with the caller's rights,
// never through a symbolic link) to `target`.
std::optional<std::string> copy_in(const std::string& source, const std::filesystem::path& target,
                                   std::optional<uid_t> caller, std::size_t max_bytes) {
  CallerFile in;
  if (auto problem = open_caller_file(source, caller, max_bytes, in)) return problem;
  return copy_open(source, in, target, max_bytes);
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

const char* const kToolEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                        "DEBIAN_FRONTEND=noninteractive"};

// Runs a system tool with a fixed environment and no standard input.
Run run(const std::vector<std::string>& args) {
  Run result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables(std::begin(kToolEnvironment), std::end(kToolEnvironment));
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(pipe_fds[1], 1) < 0 ||
        ::dup2(pipe_fds[1], 2) < 0) {
      _exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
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
  // Only the child's own status counts: a failed wait is a failure.
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// The last non-empty line of a tool's output, for a message.
std::string last_line(const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  const auto nl = rest.rfind('\n');
  return std::string(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
}

// dpkg's own words for a failure: its first error line and the indented
// reason below it ("dpkg: error processing archive …:" / " reason"), or the
// line of a package it skipped ("dpkg: will not downgrade …"), not the
// summary it ends with; else the last line.
std::string dpkg_error(const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("dpkg: error") && !line.starts_with("dpkg: dependency problems") &&
        !line.starts_with("dpkg: will not")) {
      continue;
    }
    std::string said(line);
    while (!rest.empty() && rest.front() == ' ') {
      const auto end = rest.find('\n');
      std::string_view reason = rest.substr(0, end);
      while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
      said += fmt::format(" {}", reason);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return said;
  }
  return last_line(text);
}

// The value of a "Name: value" field, with its continuation lines.
std::string field(const std::string& text, std::string_view name) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!(line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')) {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    std::string value(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
      const auto end = rest.find('\n');
      value += fmt::format(" {}", rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    return std::string(v);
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

std::vector<std::string> query_command(const Config& config, std::vector<std::string> rest) {
  std::vector<std::string> args{"/usr/bin/dpkg-query"};
  if (config.system_root != "/") {
    args.push_back("--admindir=" + (config.system_root / "var/lib/dpkg").string());
  }
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// The client's package as the package database has it.
struct InstalledState {
  std::string want;     // "install", "hold", "deinstall", "purge" ("" when unknown)
  std::string eflag;    // "ok" or "reinstreq"
  std::string status;   // "installed", "unpacked", "half-configured", ...
  std::string version;  // "" when not installed
};

InstalledState installed_state(const Config& config) {
  Run query = run(query_command(
      config, {"--show", "--showformat=${Status}\\n${Version}\\n", config.package_name}));
  InstalledState state;
  if (query.status != 0) return state;
  const auto nl = query.output.find('\n');
  const std::string status = query.output.substr(0, nl);
  std::string_view words(status);
  std::vector<std::string> parts;
  while (!words.empty()) {
    const auto space = words.find(' ');
    parts.emplace_back(words.substr(0, space));
    words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
  }
  if (parts.size() != 3) return state;
  state.want = parts[0];
  state.eflag = parts[1];
  state.status = parts[2];
  if (nl != std::string::npos) state.version = last_line(query.output.substr(nl + 1));
  return state;
}

bool configured(const InstalledState& state) {
  return state.eflag == "ok" &&
         (state.status == "installed" || state.status == "triggers-pending" ||
          state.status == "triggers-awaited");
}

// The entries of the package's dependencies that the installed packages do
// not meet (versions compared by dpkg itself), or why they could not be read.
Result<std::vector<std::string>> unmet_dependencies(const Config& config,
                                                    const std::string& depends) {
  auto relations = deb::parse_relations(depends);
  if (!relations) return fail("its dependencies cannot be read: " + relations.error());
  if (relations->empty()) return std::vector<std::string>{};
  Run list = run(query_command(
      config, {"--show", "--showformat=${Package}\\t${Version}\\t${Status}\\t${Provides}\\n"}));
  if (list.status != 0) {
    return fail("the installed packages could not be listed: " + last_line(list.output));
  }
  std::vector<deb::Installed> installed;
  std::string_view rest(list.output);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto package = deb::parse_installed_line(line);
    if (package) installed.push_back(std::move(*package));
  }
  auto holds = [](const std::string& version, const std::string& op, const std::string& wanted) {
    return plain_version(version) && plain_version(wanted) &&
           run({"/usr/bin/dpkg", "--compare-versions", version, op, wanted}).status == 0;
  };
  return deb::unmet(*relations, installed, holds);
}

// dpkg with the system root's options, run outside the caller's session where
// systemd manages the system; its output goes to `output` in the helper's
// folder there (a service has no terminal of the caller's).
std::vector<std::string> install_command(const Config& config, const std::filesystem::path& package,
                                         const std::filesystem::path& output, bool as_service) {
  std::vector<std::string> dpkg{"/usr/bin/dpkg"};
  if (config.system_root != "/") {
    // A root of its own keeps its own log too.
    dpkg.push_back("--root=" + config.system_root.string());
    dpkg.push_back("--log=" + (config.system_root / "var/log/dpkg.log").string());
    // Such a root has no shell to run the package's scripts in.
    dpkg.push_back("--force-script-chrootless");
  }
  // Never older than what is installed, whatever happened since the check.
  dpkg.insert(dpkg.end(), {"--refuse-downgrade", "--install", package.string()});
  if (!as_service) return dpkg;
  std::vector<std::string> args{config.service_runner.string(),
                                "--quiet",
                                "--wait",
                                "--collect",
                                "--service-type=exec",
                                fmt::format("--unit=velmora-install-update-{}", ::getpid()),
                                "--description=Velmora update",
                                "--property=StandardInput=null",
                                "--property=StandardOutput=file:" + output.string(),
                                "--property=StandardError=file:" + output.string()};
  for (const char* variable : kToolEnvironment)
    args.push_back(fmt::format("--setenv={}", variable));
  args.emplace_back("--");
  args.insert(args.end(), dpkg.begin(), dpkg.end());
  return args;
}

}  // namespace

void reset_process() {
  // Out of the caller's session and away from its terminal: no hang-up,
  // interrupt or stop from there reaches the helper or the package tools.
  (void)::setsid();
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)std::signal(sig, SIG_DFL);
  }
  for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE}) {
    (void)std::signal(sig, SIG_IGN);
  }
  // The limits a system service gets, not the caller's: a small file-size
  // or CPU-time limit would end the package tools half-way.
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    rlimit current{};
    if (::getrlimit(resource, &current) != 0) continue;
    rlimit wanted{RLIM_INFINITY, RLIM_INFINITY};
    switch (resource) {
      case RLIMIT_NOFILE:
        wanted = {1024, std::max<rlim_t>(current.rlim_max, 4096)};
        break;
      case RLIMIT_STACK:
        wanted = {rlim_t{8} << 20, RLIM_INFINITY};
        break;
      case RLIMIT_CORE:
        wanted = {0, RLIM_INFINITY};
        break;
      case RLIMIT_MEMLOCK:
        wanted = {rlim_t{8} << 20, rlim_t{8} << 20};
        break;
      case RLIMIT_NICE:
      case RLIMIT_RTPRIO:
        wanted = {0, 0};
        break;
      default:
        break;
    }
    if (::setrlimit(resource, &wanted) != 0) {
      // Not allowed to raise it (not root): at least up to what it may.
      current.rlim_cur = current.rlim_max;
      (void)::setrlimit(resource, &current);
    }
  }
  (void)::setpriority(PRIO_PROCESS, 0, 0);
  sched_param param{};
  param.sched_priority = 0;
  (void)::sched_setscheduler(0, SCHED_OTHER, &param);
  // I/O priority back to the default (class none).
  (void)::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, 0);
  const int oom = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (oom >= 0) {
    (void)!::write(oom, "0", 1);
    ::close(oom);
  }
  ::umask(022);
}

Outcome install_update(const Config& config, const std::string& package,
                       const std::string& signature) {
  if (geteuid() != 0) {
    return refuse(kNotPrivileged, "the update helper must run as root (through pkexec)");
  }
  auto key = minisign::decode_public_key(config.public_key);
  if (!key) return refuse(kBadSignature, "the built-in release key is unusable: " + key.error());

  if (auto problem = make_parent(config.work_parent)) {
    return refuse(kUnreadable, "no folder for the package: " + *problem);
  }
  // One transaction from here to the end: no other helper copies, checks or
  // installs until this one is done.
  Lock lock;
  if (auto refused = lock.take(config.work_parent, config.lock_wait)) return *refused;
  remove_stale(config.work_parent);

  // Copies first: from here on nothing the caller names is read again. The
  // small signature file first, and nothing of the package is copied unless
  // it is a signature by the release key.
  WorkDir work;
  if (auto problem = work.make(config.work_parent)) {
    return refuse(kUnreadable, "no folder for the package: " + *problem);
  }
  const std::filesystem::path package_copy = work.path() / "package.deb";
  const std::filesystem::path signature_copy = work.path() / "package.deb.minisig";
  if (auto problem = copy_in(signature, signature_copy, config.caller, kMaxSignatureBytes)) {
    return refuse(kUnreadable, "the signature could not be read: " + *problem);
  }
  auto parsed = minisign::parse_signature(read_small(signature_copy));
  if (!parsed) return refuse(kBadSignature, "the signature could not be read: " + parsed.error());
  if (auto same_key = minisign::check_key_id(*key, *parsed); !same_key) {
    return refuse(kBadSignature, "the package is not a signed release: " + same_key.error());
  }
  CallerFile caller_package;
  if (auto problem =
          open_caller_file(package, config.caller, config.max_package_bytes, caller_package)) {
    return refuse(kUnreadable, "the package could not be read: " + *problem);
  }
  struct statvfs space {};
  if (::statvfs(config.work_parent.c_str(), &space) == 0) {
    const std::uint64_t free_bytes =
        static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_frsize);
    if (free_bytes < caller_package.size + config.space_margin) {
      return refuse(kNoSpace,
                    fmt::format("not enough free space in {} for the package ({} bytes free)",
                                config.work_parent.string(), free_bytes));
    }
  }
  if (auto problem = copy_open(package, caller_package, package_copy, config.max_package_bytes)) {
    return refuse(kUnreadable, "the package could not be read: " + *problem);
  }
  if (config.after_copy) config.after_copy();

  if (auto verified = minisign::verify_file(*key, *parsed, package_copy); !verified) {
    return refuse(kBadSignature, "the package is not a signed release: " + verified.error());
  }

  // Signed by the release key: its control fields may now be looked at.
  Run fields = run({"/usr/bin/dpkg-deb", "--field", package_copy.string(), "Package", "Version",
                    "Pre-Depends", "Depends"});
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

  const InstalledState before = installed_state(config);
  if (before.status.empty() || before.status == "not-installed" ||
      before.status == "config-files" || !plain_version(before.version)) {
    return refuse(kNotInstalled, fmt::format("{} is not installed: there is nothing to update",
                                             config.package_name));
  }
  if (before.want == "hold") {
    return refuse(kHeld, fmt::format("{} is held at version {} by the administrator: it is not "
                                     "updated",
                                     config.package_name, before.version));
  }
  if (!configured(before)) {
    return refuse(kBroken,
                  fmt::format("{} {} is not fully installed ({}, {}): the package system needs "
                              "repair first (dpkg --configure -a, or reinstalling it)",
                              config.package_name, before.version, before.eflag, before.status));
  }
  Run newer = run({"/usr/bin/dpkg", "--compare-versions", version, "gt", before.version});
  if (newer.status != 0) {
    return refuse(kNotNewer, fmt::format("version {} is not newer than the installed {}", version,
                                         before.version));
  }
  std::string depends = field(fields.output, "Pre-Depends");
  const std::string plain_depends = field(fields.output, "Depends");
  if (!depends.empty() && !plain_depends.empty()) depends += ", ";
  depends += plain_depends;
  auto missing = unmet_dependencies(config, depends);
  if (!missing)
    return refuse(kUnmetDependencies, "the update cannot be installed: " + missing.error());
  if (!missing->empty()) {
    std::string list;
    for (const auto& entry : *missing) list += (list.empty() ? "" : ", ") + entry;
    return refuse(kUnmetDependencies,
                  fmt::format("version {} needs packages that are not installed: {}; install "
                              "them first",
                              version, list));
  }
  if (config.after_check) config.after_check();

  const std::filesystem::path output = work.path() / "dpkg.out";
  std::error_code ec;
  const bool as_service =
      !config.service_runner.empty() && std::filesystem::is_directory(config.systemd_marker, ec);
  Run install = run(install_command(config, package_copy, output, as_service));
  if (as_service && !std::filesystem::exists(output, ec)) {
    // The service manager did not start the service at all (no system bus,
    // say): nothing ran, and the tools run here instead.
    install = run(install_command(config, package_copy, output, false));
  } else {
    install.output += read_small(output);  // what the tools said as a service
  }
  // Done only when the package database says so: the new version, installed.
  const InstalledState after = installed_state(config);
  if (install.status != 0) {
    return refuse(kInstallFailed,
                  "the package tools did not install the update: " + dpkg_error(install.output));
  }
  if (!configured(after) || after.version != version) {
    // dpkg may end well and still not have installed it (a downgrade it
    // refused because another version arrived meanwhile).
    const std::string said = dpkg_error(install.output);
    return refuse(
        kInstallFailed,
        fmt::format("the package tools did not install the update: {}{}{} is at "
                    "version {} ({} {})",
                    said, said.empty() ? "" : "; ", config.package_name,
                    after.version.empty() ? "none" : after.version, after.eflag, after.status));
  }
  return {kInstalled, fmt::format("{} {} installed", config.package_name, version)};
}

int helper_main(const Config& base, int argc, char** argv) {
  reset_process();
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
