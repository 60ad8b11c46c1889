#include "app/startup.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app/command_tree.h"
#include "cmd/config.h"
#include "cmd/helpers.h"
#include "log/logger.h"
#include "log/progress.h"
#include "storage/client.h"
#include "util/path.h"
#include "util/signal_cleanup.h"

namespace rerizad {

namespace {

// The home directory of the current user from the user database.
Result<std::string> CurrentUserHome() {
  errno = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): runs once at start-up, before any other thread exists.
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) {
    // Not found is reported as 0, ENOENT, ESRCH, EBADF or EPERM, depending
    // on the name service; other values are real lookup failures.
    int err = errno;
    if (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM)
      return NewError("unknown userid " + std::to_string(::getuid()));
    return NewError(SystemErrorText(err));
  }
  if (pw->pw_dir == nullptr || pw->pw_dir[0] == '\0')
    return NewError("no home directory for userid " + std::to_string(::getuid()));
  return std::string(pw->pw_dir);
}

void WriteFd(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// Leaves the terminal clean when a signal ends the run mid-transfer; runs
// inside the signal handler.
void EraseProgressOnSignal(void* meter) {
  if (static_cast<const Progress*>(meter)->Shown()) {
    ssize_t n = ::write(2, "\r\033[K", 4);
    (void)n;
  }
}

// Leaves the terminal clean on every way out of the process.
void FinishProgress() {
  if (Progress* progress = CurrentProgress()) progress->Finish();
}

// Console colour is on unless NO_COLOR is set to a non-empty value, the
// common convention for programs that colour their output.
bool ConsoleColour() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || no_color[0] == '\0';
}

// 3. The credentials file must exist, for a line that runs an action.
// 4. The client configuration; for a screen, the built-in defaults stand in
// for a file that does not load.
void LoadClientConfiguration(const std::string& aws_dir, bool runs_action, Logger& logger) {
  if (runs_action) {
    if (Error err = Helpers::EnsureS3Credentions(JoinPath(aws_dir, "credentials")))
      logger.Fatal(ErrorText(err));
  }
  if (Error err = NewS3ConfigWithLocalPath(aws_dir).Refresh()) {
    if (runs_action) logger.Fatal(ErrorText(err));
    s3config = DefaultS3Config();
    s3config.WithLocalPath(aws_dir);
  }
  if (s3config.IsDefault()) logger.Info("Initialize s3 client with default configuration.");
}

// The progress line of transfers: on a terminal only, and not beside the
// debug dumps, which share standard error.
void StartProgressLine() {
  if (::isatty(2) && !s3config.Debug) {
    InstallProgress(std::make_unique<Progress>(Progress::ForStderr(true)));
    RegisterCleanupHook(EraseProgressOnSignal, CurrentProgress());
    std::atexit(FinishProgress);
  }
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv) {
  // 1. The console logger on standard error.
  static Logger s3logger(2, /*colour=*/ConsoleColour());

  // Temporary files of this run are removed when it is interrupted.
  InstallSignalCleanup();

  // 2. The home directory.
  auto home = CurrentUserHome();
  if (!home) s3logger.Fatal("user.Current(): " + ErrorText(home.error()));
  const std::string aws_dir = JoinPath(*home, ".aws");

  // Only a line that runs an action needs credentials and a configuration
  // that loads; help, version and usage screens are shown without them. The
  // shape of the tree decides, so its actions may be bound to no client.
  const bool runs_action = cli::RunsAction(BuildApp(nullptr, &s3logger), argv);

  // 3-4. The credentials file and the client configuration.
  LoadClientConfiguration(aws_dir, runs_action, s3logger);
  StartProgressLine();

  // 5. The region catalogue; a failure only warns.
  if (Error err = NewVuroConfigWithLocalPath(aws_dir).Refresh())
    s3logger.Warn("Refresh vuro service config: " + ErrorText(err));

  // 6. The one storage client of this run.
  storage::ClientOptions options;
  options.endpoint = s3config.Endpoint;
  options.region = s3config.Region;
  options.max_retries = 1;
  options.debug = s3config.Debug;
  options.home = *home;
  static storage::Client s3client(options);

  // 7-8. The command tree, run over the command line.
  cli::App app = BuildApp(&s3client, &s3logger);
  cli::Output output{[](const std::string& text) { WriteFd(1, text); },
                     [](const std::string& text) {
                       if (Progress* progress = CurrentProgress()) progress->Erase();
                       WriteFd(2, text);
                     }};
  const int status = cli::Run(app, argv, output);
  FinishProgress();
  return status;
}

}  // namespace rerizad
