/*
 * Builds the manual page as one string, section by section, in the order in which ManPage appends
 * them. Text from the command tree and the fixed prose go through RoffText once, and markup is put
 * around the result afterwards; escaping a finished piece again would print its font codes.
 * WriteCommand walks the tree depth first through cli::Subcommands and cli::CommandFlags, so a new
 * command or flag shows up without a change here. The sections from Description to Examples are
 * fixed text and have to be kept in step with the program by hand. The helpers share no state:
 * they return a string or append to the one they are given.
 */
#include "doc/man_page.h"

#include <string>
#include <utility>
#include <vector>

namespace rerizad::doc {

std::string RoffText(std::string_view text) {
  std::string out;
  // Only the first character needs this guard, because line breaks in the text become blanks below
  // and so no later character can begin an output line. "\&" has no width, so ".fetch" still reads
  // as ".fetch".
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\e"; break;
      // A bare hyphen may be typeset as a typographic hyphen; "\-" keeps option names searchable
      // and fit to copy.
      case '-': out += "\\-"; break;
      // A plain double quote would end the quoted argument of .SS or .TH early.
      case '"': out += "\\(dq"; break;
      case '\n':
      case '\r':
      case '\t': out += ' '; break;
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there, below
      // 0x20, and would turn into '?'. As unsigned it is 195 and passes through unchanged.
      default:
        // Other control characters have no place on a page.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

using cli::Command;
using cli::Flag;
using cli::FlagKind;

// Escapes first and adds the font codes after, so the argument must be plain text. Ending in "\fR"
// returns to the roman font, which lets callers join pieces without one font running into the
// next.
std::string Bold(std::string_view text) { return "\\fB" + RoffText(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + RoffText(text) + "\\fR"; }

// The placeholder of a flag's value, by kind; empty for a switch.
std::string ValueName(const Flag& flag) {
  switch (flag.kind) {
    case FlagKind::Bool: return "";
    case FlagKind::Int: return "number";
    // Both string kinds land here; whether a flag repeats is told by KindNote instead.
    default: return "text";
  }
}

// What the kind adds to the usage text.
std::string KindNote(const Flag& flag) {
  switch (flag.kind) {
    case FlagKind::StringList: return "May be given more than once; each use adds a value.";
    case FlagKind::Int:
      return "A whole number; " + std::to_string(flag.int_default) + " when not given.";
    default: return "";
  }
}

// ".TP" paragraphs, one per flag: its names (value placeholder beside each),
// then its usage text and kind.
std::string FlagItems(const std::vector<const Flag*>& flags) {
  std::string out;
  for (const Flag* flag : flags) {
    std::string head;
    for (const std::string& name : flag->names) {
      if (!head.empty()) head += ", ";
      head += Bold(cli::FlagText(name));
      // The value name is repeated after each name, as in "--output text, -o text". A switch has
      // an empty one and gets no trailing blank.
      if (const std::string value = ValueName(*flag); !value.empty()) head += " " + Italic(value);
    }
    out += ".TP\n" + head + "\n";
    std::string body = flag->usage;
    if (const std::string note = KindNote(*flag); !note.empty()) {
      // Joins usage and note as two sentences: "how many" becomes "how many. A whole number; 0
      // when not given." A usage that already ends in a full stop gets no second one, and an empty
      // usage leaves the note alone.
      if (!body.empty() && body.back() != '.') body += '.';
      if (!body.empty()) body += ' ';
      body += note;
    }
    if (!body.empty()) out += RoffText(body) + "\n";
  }
  return out;
}

// Gives plain, unescaped text such as "fetch, f, get"; the caller escapes it.
std::string Names(const Command& command) {
  std::string names = command.name;
  for (const std::string& alias : command.aliases) names += ", " + alias;
  return names;
}

// The usage line of a command, as its help screen gives it.
std::string UsageLine(const Command& command, const std::string& path) {
  std::string line = Bold(path);
  // A group returns here, so its line always names a command and offers options, whether or not it
  // has flags of its own.
  if (!command.subcommands.empty()) {
    return line + " " + Italic("command") + " [" + Italic("command options") + "] [" +
           Italic("arguments") + " ...]";
  }
  // Looks at the command's own flags only. A command without any shows no "[command options]",
  // although its Options list, taken from cli::CommandFlags, can still hold the help flag.
  if (!command.flags.empty()) line += " [" + Italic("command options") + "]";
  if (cli::IsHelpCommand(command)) return line + " [" + Italic("command") + "]";
  return line + " [" + Italic("arguments") + " ...]";
}

// One command under its path ("rerizad bucket"), and below a group each of
// its subcommands in turn.
void WriteCommand(std::string& out, const Command& command, const std::string& parent,
                  const std::string& program) {
  const std::string path = parent + " " + command.name;
  // Drops the program name and the blank after it: with program "demo", the path "demo store
  // fetch" loses 5 characters and leaves "store fetch". This relies on parent starting with
  // program, which the first call and the recursion both keep.
  const std::string heading = path.substr(program.size() + 1);
  // Cuts the name off the front of "fetch, f, get", leaving ", f, get" to follow the heading's
  // path; without aliases nothing is left.
  const std::string aliases = Names(command).substr(command.name.size());
  out += ".SS \"" + RoffText(heading + aliases) + "\"\n";
  if (!command.usage.empty()) out += RoffText(command.usage) + "\n";
  out += ".PP\n" + UsageLine(command, path) + "\n";
  // A leaf gets an empty list, which skips both the "Commands:" paragraph and the recursion. For a
  // group the list also holds the help command that the framework adds.
  const std::vector<const Command*> subcommands =
      command.subcommands.empty() ? std::vector<const Command*>() : cli::Subcommands(command);
  if (!subcommands.empty()) {
    std::string list;
    for (const Command* sub : subcommands) {
      if (!list.empty()) list += ", ";
      list += Bold(sub->name);
      if (!sub->aliases.empty()) {
        list += " (";
        for (size_t i = 0; i < sub->aliases.size(); ++i) {
          if (i > 0) list += ", ";
          list += Bold(sub->aliases[i]);
        }
        list += ")";
      }
    }
    out += ".PP\nCommands: " + list + ".\n";
  }
  out += ".PP\nOptions:\n" + FlagItems(cli::CommandFlags(command));
  // The path becomes the next level's parent while program stays the same, so deeper headings keep
  // their groups' names.
  for (const Command* sub : subcommands) WriteCommand(out, *sub, path, program);
}

// ---- The sections the tree cannot know ----

using Item = std::pair<std::string, std::string>;  // roff tag line, plain text

std::string Items(const std::vector<Item>& items) {
  std::string out;
  // The tag goes out as it is, since callers build it with Bold and Italic; only the text is
  // escaped. The tag must stay on one line, because .TP takes just the next input line as its tag.
  for (const auto& [tag, text] : items) out += ".TP\n" + tag + "\n" + RoffText(text) + "\n";
  return out;
}

std::string Paragraph(std::string_view text) { return ".PP\n" + RoffText(text) + "\n"; }

std::string Description(const cli::App& app) {
  // The name stands on its own input line, but roff fills lines, so the reader sees it as the
  // start of the sentence that follows.
  return ".SH DESCRIPTION\n" + Bold(app.name) + "\n" +
         RoffText(
             "is a command-line client for the torva object-storage service, which speaks the "
             "Amazon S3 REST API (SigV4, path-style requests). It runs one command per "
             "invocation. What a command prints, its listings and records included, goes to "
             "standard error with its log lines and errors; only help and version screens and "
             "the data that object get downloads without --output go to standard output (see "
             "OUTPUT).") +
         "\n" +
         Paragraph(
             "Storage URIs are written vuro://bucket/key. Where a command takes a bucket "
             "or a key, a bare name without the scheme uses the default bucket of "
             "config.json.") +
         Paragraph(
             "Flags are written with one or two dashes, and a flag's value follows it as "
             "the next argument or after \"=\" (--prefix=2016/). A switch takes no value, "
             "or =true or =false. The flags of a command group come before its command; "
             "the flags of a command may stand anywhere among its arguments, up to a lone "
             "\"--\", after which every argument is taken as it is.") +
         Paragraph(
             "TLS peers are always verified. A transfer that stalls for 60 seconds "
             "without a byte is abandoned; a request that is safe to send again is retried "
             "once.");
}

std::string Output() {
  // The item for standard error has to come before the one for standard output: the test of this
  // section cuts the text at these two tags in that order.
  return ".SH OUTPUT\n" +
         Items({
             {"Standard error",
              "Every console line, one per event with a time stamp and a level: progress and "
              "errors, and the listings and records that commands print after their \"OK\" "
              "line. So list and bucket list write the buckets and the keys here, as do "
              "bucket info, object info, object put, object remove, bucket clean (one record "
              "per removed object), config current (config.json) and stats. The progress line "
              "of a transfer is drawn here too, when standard error is a terminal."},
             {"Standard output",
              "Help and version screens (the help of a wrong flag as well), and the data of "
              "object get when --output is not given. Nothing else."},
         }) +
         Paragraph(
             "So a pipe or a redirection of a listing takes standard error, with 2>&1 "
             "before the pipe:") +
         ".PP\n.RS\n.nf\n" + RoffText("rerizad bucket list vuro://photos 2>&1 | grep 2016/") +
         "\n" + RoffText("rerizad list 2>buckets.txt") + "\n.fi\n.RE\n";
}

// Bold marks the literal parts of a path and italic the parts that vary, which is why the audit
// log's tag is put together from four pieces.
std::string Files() {
  return ".SH FILES\n" +
         Paragraph(
             "The home directory (~) is the one the user database gives for the current "
             "user, not $HOME.") +
         Items({
             {Bold("~/.aws/credentials"),
              "The shared credentials file: the aws_access_key_id and aws_secret_access_key "
              "(and optionally aws_session_token) of profile [default], or of the profile that "
              "AWS_PROFILE names. It must exist for every command that does something; help "
              "and version screens do without it."},
             {Bold("~/.aws/config.json"),
              "The client configuration: endpoint, region, default bucket, auditlog (a folder "
              "for copy's audit logs) and debug (dumps of each request and reply, secrets left "
              "out, on standard error). Optional: built-in defaults stand in when it is absent. "
              "Written by config switch and config use."},
             {Bold("~/.aws/global.json"),
              "The region catalogue: the regions with their endpoints, which config switch "
              "chooses from. Optional; refreshed from the service by config update."},
             {Italic("auditlog") + Bold("/") + Italic("YYYY-mm-ddTHH-MM-SS") + Bold(".log"),
              "The audit log of one copy run, named by its local start time, in the folder "
              "that config.json's auditlog names (none when it is empty)."},
         }) +
         Paragraph(
             "config.json and global.json are replaced whole: written to a temporary file "
             "in the same folder, then renamed into place.");
}

std::string Environment() {
  // Each variable has its own Bold call, even where several share a tag, because the test looks
  // for names directly between the font codes.
  return ".SH ENVIRONMENT\n" +
         Items({
             {Bold("AWS_ACCESS_KEY_ID") + ", " + Bold("AWS_SECRET_ACCESS_KEY"),
              "The key pair to sign with. When both are set and not empty they take precedence "
              "over the credentials file; half a pair is passed over."},
             {Bold("AWS_SESSION_TOKEN"), "A session token, used only beside the key pair above."},
             {Bold("AWS_SHARED_CREDENTIALS_FILE"),
              "Where to read the keys from instead of ~/.aws/credentials (a leading ~ is the "
              "home directory). ~/.aws/credentials must still exist."},
             {Bold("AWS_PROFILE"),
              "The profile of the credentials file to use instead of default."},
             {Bold("AWS_CA_BUNDLE"), "A file of CA certificates to verify TLS peers against."},
             {Bold("SSL_CERT_FILE"), "The same, when AWS_CA_BUNDLE is not set."},
             {Bold("SSL_CERT_DIR"),
              "A folder of hashed CA certificates (as openssl rehash makes), when neither of "
              "the two above is set. Without any of the three, libcurl's default store is used."},
             {Bold("RERIZAD_JOBS"),
              "The number of requests in flight (1 to 256) of copy, bucket clean, object put "
              "and object get when --jobs is not given; --jobs wins when it is. Empty counts as "
              "unset; any other value that is not a decimal number in that range is refused "
              "(exit status 1), as --jobs 0 is."},
             {Bold("http_proxy") + ", " + Bold("https_proxy") + ", " + Bold("all_proxy") + ", " +
                  Bold("no_proxy"),
              "Proxies, read by libcurl as usual (upper-case forms too, except HTTP_PROXY)."},
         });
}

std::string ExitStatus() {
  // The statuses are literals, not read from the tree, so a changed exit status in the program
  // needs a change here too.
  return ".SH EXIT STATUS\n" +
         Items({
             {Bold("0"), "Success, and every help or version screen."},
             {Bold("1"),
              "The command failed (its error on standard error), or a flag was wrong "
              "(\"Incorrect Usage.\" and the help on standard output, the fault on standard "
              "error), or start-up failed: no credentials file, a config.json that does not "
              "load, no entry for the user in the user database."},
             {Bold("2"),
              "The audit log file could not be opened in config.json's auditlog folder."},
             {Bold("3"), "An unknown command or help topic (\"No help topic for ...\")."},
         }) +
         Paragraph(
             "Stopped by SIGINT, SIGTERM or SIGHUP, rerizad removes the temporary files it "
             "made and dies by the same signal, which a shell reports as 128 plus the "
             "signal's number.");
}

std::string Examples() {
  // The test splits these lines into words and checks them against the tree. A line must start
  // with the program's name, after any NAME=value words, and may group words with single quotes
  // only.
  const std::vector<std::pair<std::string, std::string>> examples = {
      {"Choose a region and a default bucket:",
       "rerizad config switch cn-north-1\nrerizad config use photos"},
      {"Upload a folder, leaving out temporary files, and fetch one object back:",
       "rerizad copy --recursive --exclude '\\.tmp$' ./photos vuro://album/2016/\n"
       "rerizad object get --output ./a.jpg vuro://album/2016/a.jpg"},
      {"List keys below a prefix, grouped by folder:",
       "rerizad bucket list --prefix 2016/ --delimiter / --max-keys 50 vuro://album"},
      {"Use keys from the environment for one run:",
       "AWS_ACCESS_KEY_ID=... AWS_SECRET_ACCESS_KEY=... rerizad list"},
  };
  std::string out = ".SH EXAMPLES\n";
  for (const auto& [what, lines] : examples) {
    out += Paragraph(what) + ".PP\n.RS\n.nf\n";
    size_t start = 0;
    // Lines are escaped one at a time, as RoffText would turn the break between them into a blank.
    // For the first example, 58 characters with a break at 32, the passes cover 0 to 32 and 33 to
    // 58; start is then 59 and the loop ends.
    while (start <= lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      out += RoffText(std::string_view(lines).substr(start, end - start)) + "\n";
      start = end + 1;
    }
    out += ".fi\n.RE\n";
  }
  return out;
}

}  // namespace

std::string ManPage(const cli::App& app) {
  std::string title;
  for (const char c : app.name) {
    // Changes ASCII letters only, whatever the locale: 'd' is 3 past 'a' and becomes 'D', while
    // digits and hyphens stay.
    title += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string out;
  out += ".\\\" The manual page of " + app.name + ", made from its command tree.\n";
  // The quotes keep a field with a blank in it, such as "demo 2.5.0", one macro argument.
  out += ".TH \"" + RoffText(title) + "\" 1 \"\" \"" + RoffText(app.name + " " + app.version) +
         "\" \"User Commands\"\n";
  out += ".SH NAME\n" + RoffText(app.name + " - " + app.usage) + "\n";
  out += ".SH SYNOPSIS\n" + Bold(app.name) + " [" + Italic("global options") + "] " +
         Italic("command") + " [" + Italic("command options") + "] [" + Italic("arguments") +
         " ...]\n";
  out += Description(app);
  out += ".SH GLOBAL OPTIONS\n" + FlagItems(cli::TopFlags());
  out += ".SH COMMANDS\n";
  out += Paragraph(
      "Each command group and each help command lists the commands of its level; "
      "help, or --help after any command, shows the screen of that command.");
  // Parent and program are both the program's name at the top level, which is the prefix
  // WriteCommand later strips from its headings.
  for (const Command* command : cli::TopCommands(app))
    WriteCommand(out, *command, app.name, app.name);
  out += Output();
  out += Files();
  out += Environment();
  out += ExitStatus();
  out += Examples();
  if (!app.authors.empty()) {
    out += ".SH AUTHORS\n";
    for (const cli::Author& author : app.authors) {
      std::string line = author.name;
      if (!author.email.empty()) line += " <" + author.email + ">";
      // Without .br, roff would fill several authors into one line.
      out += RoffText(line) + "\n.br\n";
    }
  }
  return out;
}

}  // namespace rerizad::doc
