/*
 * Builds a section 1 manual page as one string of roff source, from the program's command tree and
 * from prose written here by hand. The entry point writes the title and opening sections, walks
 * the tree for flags and commands, then adds the topical sections in reading order; the helpers
 * return pieces of roff, and the recursive command writer appends to the string it is given. One
 * rule runs through it: plain text is escaped once, where it enters a macro, font change or
 * paragraph, and finished roff is only concatenated, since a second escaping would print its font
 * codes as text. The commands and flags listed follow the tree, while flag names, limits and
 * messages quoted in the prose are literals to be kept in step by hand.
 */
#include "doc/man_page.h"

#include <string>
#include <utility>
#include <vector>

namespace rerizad::doc {

// Escapes plain text so that it prints as written and stays on one line of roff. Callers rely on
// the single line: a macro argument, a tag and a paragraph each end at a newline. The argument
// must not be roff already, because its backslashes would be escaped again and show on the page.
std::string RoffText(std::string_view text) {
  std::string out;
  // A line that begins with a dot or an apostrophe is read as a request and does not print. The
  // zero-width \& in front turns it into text. Testing the first character is enough, as line
  // breaks become spaces below and no later character can begin a line. In the middle of a line
  // the mark is harmless, because it prints nothing.
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (const char c : text) {
    switch (c) {
      // \e prints the escape character itself. A bare backslash would start an escape sequence and
      // swallow what follows it.
      case '\\': out += "\\e"; break;
      // A bare dash may be typeset as a hyphen, which breaks searching for or copying an option
      // such as --force from the page; \- asks for the minus sign.
      case '-': out += "\\-"; break;
      // Callers put the result between double quotes in .SS and .TH lines, where a bare quote
      // would end the argument early.
      case '"': out += "\\(dq"; break;
      // Each of the three becomes its own space and runs are not merged, so a carriage return with
      // a newline gives two spaces. Text that needs several lines has to be split before it gets
      // here, as Display and Examples do.
      case '\n':
      case '\r':
      case '\t': out += ' '; break;
      // The cast matters where char is signed: bytes from 0x80 up, such as those of UTF-8 text,
      // would be negative there, pass the test for less than 0x20 and turn into question marks.
      // With it they are copied unchanged.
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

// Takes plain text and escapes it, so callers must not escape it first. It ends with a switch to
// the roman font rather than to the previous one, so these pieces can stand side by side but not
// inside each other. The same holds for Italic.
std::string Bold(std::string_view text) { return "\\fB" + RoffText(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + RoffText(text) + "\\fR"; }

// The placeholder of a flag's value, by kind; empty for a switch.
std::string ValueName(const Flag& flag) {
  switch (flag.kind) {
    case FlagKind::Bool: return "";
    case FlagKind::Int: return "number";
    // A flag that takes a list shares this placeholder with one that takes a single text, since
    // each use gives one value; KindNote tells the reader that it may be repeated.
    default: return "text";
  }
}

// What the kind adds to the usage text.
std::string KindNote(const Flag& flag) {
  switch (flag.kind) {
    case FlagKind::StringList: return "May be given more than once; each use adds a value.";
    case FlagKind::Int:
      // The default is read from the flag itself, so the page follows a change in the tree. A
      // default of 8 gives "A whole number; 8 when not given."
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
      // An empty head means that this is the first name, so no separator leads the tag. Each name
      // after it is preceded by a comma and a space.
      if (!head.empty()) head += ", ";
      head += Bold(cli::FlagText(name));
      // The placeholder is repeated after each name, so an integer flag with two names shows
      // "number" twice. A switch has no placeholder and gets no trailing space.
      if (const std::string value = ValueName(*flag); !value.empty()) head += " " + Italic(value);
    }
    // .TP takes the one line after it as the tag, so all the names have to be joined into a single
    // line first. The head already holds font escapes and is written as it is, unlike the body
    // below.
    out += ".TP\n" + head + "\n";
    std::string body = flag->usage;
    if (const std::string note = KindNote(*flag); !note.empty()) {
      // Makes a sentence end between the usage text and the note. "Parallel requests" with a
      // default of 8 becomes "Parallel requests. A whole number; 8 when not given."; a usage text
      // that already ends in a full stop does not get a second one, and an empty one lets the note
      // stand alone without a leading stop or space.
      if (!body.empty() && body.back() != '.') body += '.';
      if (!body.empty()) body += ' ';
      body += note;
    }
    // With neither usage text nor note the item is the tag alone. Skipping the write avoids an
    // empty line, which roff would print as vertical space.
    if (!body.empty()) out += RoffText(body) + "\n";
  }
  return out;
}

// Returns the name followed by its aliases, as in "copy, cp", in plain text. WriteCommand cuts the
// name off the front again, so the name must stay first and unchanged.
std::string Names(const Command& command) {
  std::string names = command.name;
  for (const std::string& alias : command.aliases) names += ", " + alias;
  return names;
}

// The usage line of a command, as its help screen gives it.
std::string UsageLine(const Command& command, const std::string& path) {
  std::string line = Bold(path);
  // The order of the tests decides the form. A group returns here whatever else it is, so the
  // checks of flags and of help commands below apply only to commands without subcommands.
  if (!command.subcommands.empty()) {
    return line + " " + Italic("command") + " [" + Italic("command options") + "] [" +
           Italic("arguments") + " ...]";
  }
  if (!command.flags.empty()) line += " [" + Italic("command options") + "]";
  // A help command takes the name of a command instead of free arguments. This comes after the
  // flags test, so a help command with flags of its own shows both brackets.
  if (cli::IsHelpCommand(command)) return line + " [" + Italic("command") + "]";
  return line + " [" + Italic("arguments") + " ...]";
}

// What the entry of a command says beyond its usage text, by its path below
// the program ("copy", "bucket list"); empty for most.
std::string CommandNote(const std::string& heading);

// One command under its path ("rerizad bucket"), and below a group each of
// its subcommands in turn.
void WriteCommand(std::string& out, const Command& command, const std::string& parent,
                  const std::string& program) {
  // The path grows by one name at each level, so the parent must begin with the program name and a
  // space, or be the program name itself as in the call from ManPage.
  const std::string path = parent + " " + command.name;
  // Drops the program name and the space after it. With "rerizad" (7 characters) the path "rerizad
  // bucket list" is cut at 8 and leaves "bucket list". The result is both the heading and the key
  // for CommandNote.
  const std::string heading = path.substr(program.size() + 1);
  // What remains after the name is either empty or begins with a comma, as in ", cp", so it can be
  // put straight after the heading with no test for aliases.
  const std::string aliases = Names(command).substr(command.name.size());
  out += ".SS \"" + RoffText(heading + aliases) + "\"\n";
  if (!command.usage.empty()) out += RoffText(command.usage) + "\n";
  // The usage line is finished roff with font changes, so it is not passed through RoffText. It is
  // given the full path, program name included, unlike the heading.
  out += ".PP\n" + UsageLine(command, path) + "\n";
  // The lookup uses the heading without aliases, so adding or changing an alias does not lose a
  // note, while renaming the command does.
  out += CommandNote(heading);
  // The tree is asked for subcommands only when the command has some of its own; a command without
  // any gets an empty vector, which skips the list below and ends the recursion.
  const std::vector<const Command*> subcommands =
      command.subcommands.empty() ? std::vector<const Command*>() : cli::Subcommands(command);
  if (!subcommands.empty()) {
    std::string list;
    for (const Command* sub : subcommands) {
      if (!list.empty()) list += ", ";
      list += Bold(sub->name);
      // Aliases stand in brackets after their command: a command list with the alias ls reads
      // "list (ls)". Each name gets its own bold, so that commas and brackets stay in the plain
      // font.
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
  // Recurses only after the group's own text is complete. Each subcommand opens a new .SS heading,
  // so text written for the group after this point would appear under its last subcommand. The
  // path becomes the parent, and the program stays the same so that headings are always cut at the
  // same place.
  for (const Command* sub : subcommands) WriteCommand(out, *sub, path, program);
}

// ---- The sections the tree cannot know ----

using Item = std::pair<std::string, std::string>;  // roff tag line, plain text

// Only the text is escaped. The tag is written as given so that it can combine several fonts,
// which means that its caller must format it, with Bold or Italic, and keep it on one line for
// .TP.
std::string Items(const std::vector<Item>& items) {
  std::string out;
  for (const auto& [tag, text] : items) out += ".TP\n" + tag + "\n" + RoffText(text) + "\n";
  return out;
}

// .PP also ends the indentation that a preceding .TP item sets up, so a paragraph after Items
// returns to the section's margin instead of reading as part of the last item. The whole text
// becomes one input line, which the formatter fills to the page width.
std::string Paragraph(std::string_view text) { return ".PP\n" + RoffText(text) + "\n"; }

// A heading inside a hand-written section.
std::string Subsection(std::string_view title) { return ".SS \"" + RoffText(title) + "\"\n"; }

// Lines shown as they are, indented: command lines, log lines.
std::string Display(const std::vector<std::string>& lines) {
  // .nf turns filling off, so line breaks and runs of spaces survive, which the column table of
  // globs depends on. It and .RS have to be closed by .fi and .RE below, or the rest of the page
  // would stay unfilled and indented.
  std::string out = ".PP\n.RS\n.nf\n";
  // Each line is escaped by itself, so one that starts with a dot is protected wherever it stands
  // in the block. In the callers' lists a comma separates lines; adjacent literals without one
  // join into a single line.
  for (const std::string& line : lines) out += RoffText(line) + "\n";
  return out + ".fi\n.RE\n";
}

// The opening name comes from the app, and filling joins it with the next line into one sentence.
// The sample command lines spell the program name out, so a new name has to be changed there by
// hand. The references to OUTPUT and EXIT STATUS are plain text and must match those headings.
std::string Description(const cli::App& app) {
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
             "Flags are written with one or two dashes (-force or --force). A flag that takes "
             "a value takes the next argument, even one that starts with a dash, or the text "
             "after \"=\" (--prefix=2016/); a switch takes no value, or =true or =false. "
             "The global flags come before the command, and the flags of a command group "
             "before its command.") +
         Paragraph(
             "Every flag of a command is read wherever it stands on the command's line, up "
             "to a lone \"--\". The other arguments are the command's positional arguments, "
             "in the order in which they were typed, whatever flags stand between them:") +
         Display({"rerizad copy a --force b", "rerizad object get --output f vuro://b/k -j 8"}) +
         Paragraph(
             "The first copies from a to b, the second runs with 8 jobs. Every argument after "
             "\"--\" is positional, even one that starts with a dash: a file named -x is "
             "written after it (rerizad copy -- -x vuro://b/). A lone \"-\" is always "
             "positional. An unknown flag, a flag without its value or a value of the wrong "
             "kind is refused with \"Incorrect Usage.\" and the command's help, and the "
             "command does not run (see EXIT STATUS).") +
         Paragraph(
             "TLS peers are always verified. A transfer that stalls for 60 seconds "
             "without a byte is abandoned; a request that is safe to send again is retried "
             "once.");
}

// Tells which of the two output streams carries what. The closing paragraph and its samples come
// after the items on purpose: .PP brings them back to the margin, so that they apply to the whole
// section and not just to standard output.
std::string Output() {
  return ".SH OUTPUT\n" +
         Items({
             {"Standard error",
              "Every console line, one per event with a time stamp and a level: progress and "
              "errors, and the listings and records that commands print after their \"OK\" "
              "line. So list and bucket list write the buckets and the keys here, as do "
              "bucket info, object info, object put, object remove, bucket clean (one record "
              "per removed object), config current (config.json) and stats. Each console line "
              "carries colour escapes by its level, unless NO_COLOR is set (see ENVIRONMENT). "
              "The progress line of a transfer is drawn here too, when standard error is a "
              "terminal: bytes done and total, rate, time left and, for a tree, the objects "
              "done. While a tree copy's walk or listing is still going, the line shows the "
              "bytes, the rate and the objects done out of those found so far, marked as still "
              "counting (3/120+ objects, counting), with no percentage and no time left until "
              "the total is known."},
             {"Standard output",
              "Help and version screens (the help of a wrong flag as well), and the data of "
              "object get when --output is not given. Nothing else."},
         }) +
         Paragraph(
             "So a pipe or a redirection of a listing takes standard error, with 2>&1 "
             "before the pipe:") +
         Display(
             {"rerizad bucket list vuro://photos 2>&1 | grep 2016/", "rerizad list 2>buckets.txt"});
}

std::string CommandNote(const std::string& heading) {
  // Compares the whole path below the program, so only a top-level command of this name matches;
  // one of the same name inside a group would need its own entry, with the group's name in front.
  if (heading == "copy") {
    return Paragraph(
        "With --skip-same an entry that the destination already holds, the same size and "
        "content, is not copied; --delete then removes what the destination holds below it "
        "that no source entry matches; --dry-run only tells what would be copied, skipped and "
        "removed, and changes nothing. See Keeping a copy up to date under COPYING.");
  }
  if (heading == "sync") {
    // The reference names a subsection title and a section title that are written out again
    // further down. Renaming either of them means changing this note and the one for copy too.
    return Paragraph(
        "sync copies nothing: it only logs the warning \"Not Implemented!\" and exits with "
        "status 0. To bring a destination up to date with a folder or a bucket, use copy "
        "--recursive --skip-same --delete, and the same with --dry-run first to see what "
        "it would copy and remove (see Keeping a copy up to date under COPYING).");
  }
  // WriteCommand appends the result without a test, so a command with no note adds nothing, not
  // even a paragraph break.
  return "";
}

// Copying: where a single file or object goes in a folder.
std::string CopyingIntoAFolder() {
  return Subsection("Into a folder") +
         Paragraph(
             "A storage key ending in \"/\" (vuro://album/2016/) or an existing local folder "
             "receives a single file or object under its own name: rerizad copy f.txt "
             "vuro://b/dir/ stores dir/f.txt. object put --input FILE vuro://b/dir/ (or --key "
             "dir/) follows the same rule and stores dir/FILE, FILE's base name in that "
             "folder; with --content, or with standard input (--input -), the key is kept as "
             "given. To a bucket alone (vuro://b), a single file is stored under its base "
             "name and a single object under its own key. A tree or a bucket goes below a key "
             "ending in \"/\", each name relative to the source; at a key without the \"/\" "
             "it is refused.");
}

// Copying: the destinations that exist, and what --force lets through.
std::string CopyingOverExisting() {
  // Separates single destinations from trees, in that order, because --force is described
  // differently for each. The exceptions for --skip-same, --delete and --dry-run are only touched
  // on here and point to a later subsection by its title.
  return Subsection("Existing destinations and --force") +
         Paragraph(
             "--force lets a command overwrite a single destination that exists. Without it "
             "each of these is refused when its destination exists (a WARN line, exit status "
             "1, nothing written): copy of a single file or object to a storage key, into a "
             "key ending in \"/\" (the key in that folder), to a local path or into an "
             "existing local folder (the file in that folder); object put, at its final key; "
             "object get --output, at its file (standard output is never looked at). A link "
             "at a local destination is followed; a lookup of an object that fails for any "
             "reason but its absence (no access, say) counts as an existing one.") +
         Paragraph(
             "A tree copied to storage is never refused: a local folder copied into a bucket "
             "or a key ending in \"/\", and a bucket copied into a bucket or a key ending in "
             "\"/\", overwrite the objects of the same keys with or without --force, as does "
             "a single file or object copied to a bucket alone (vuro://b). A tree copied to a "
             "local path is refused when that path exists: a bucket copied to an existing "
             "folder is written into it with --force, replacing files of the same names; a "
             "local folder copied to a local path needs one that does not exist yet, with "
             "--force or without it. copy --skip-same lets an existing destination through "
             "as --force does, and with --skip-same, --delete or --dry-run a local folder is "
             "also copied into a folder that exists (see Keeping a copy up to date).");
}

// Copying: what a tree copies of a folder's entries.
std::string CopyingTrees() {
  // The sample log line uses a made-up path. It goes through Display so that it keeps its own line
  // and does not run into the sentence that introduces it.
  return Subsection("Trees") +
         Paragraph(
             "A link given as the source is followed. Inside a tree an upload copies regular "
             "files only, and a local copy recreates symbolic links as links; neither copies "
             "a named pipe, a socket or a device. Each entry left out this way gets a WARN "
             "line that names its path and what it is (a symbolic link, a named pipe, a "
             "socket, a character device, a block device), and the copy goes on:") +
         Display({"/abs/dir/link is a symbolic link (not copied)."}) +
         Paragraph(
             "A pipe, socket or device left out also gets an Error line in the audit log. "
             "Entries that the filter leaves out get no line.");
}

// Copying: the name filter of a tree.
std::string CopyingFilters() {
  // A pattern's backslash is escaped twice on its way to the page. The literal '\\.tmp$' holds
  // \.tmp$ in memory, RoffText writes it as \e.tmp$, and the reader sees \.tmp$ again. Write
  // patterns here with C++ escaping only. The table's columns are lined up with spaces, which work
  // because Display does not fill lines.
  return Subsection("Filters: --prefix, --include, --exclude") +
         Paragraph(
             "The filter applies to the names of a tree: the path relative to the source "
             "folder (2016/a.jpg for ./photos/2016/a.jpg) when the source is local, the "
             "object's whole key when it is a bucket. A single file or object is copied "
             "whatever the filter says. --prefix is plain text: a name is copied only when it "
             "begins with it (for a bucket it is the listing's prefix).") +
         Paragraph(
             "--include and --exclude take RE2 regular expressions, not shell globs, and "
             "match anywhere in the name unless anchored with ^ or $. A glob that is no valid "
             "regular expression is refused with an invalid regular expression error (exit "
             "status 1) before anything is copied: --exclude '*.tmp' fails. One that is valid "
             "means something else: '2016/*' matches every name that holds 2016. Globs "
             "written as regular expressions:") +
         Display({"glob      regular expression", "*.tmp     \\.tmp$", "2016/*    ^2016/"}) +
         Paragraph(
             "So --exclude '\\.tmp$' leaves out every name that ends in .tmp, and "
             "--exclude '^2016/' every name below 2016/ at the top of the source; quote a "
             "pattern for the shell. A name that an --include pattern matches is copied even "
             "when an --exclude pattern matches it too; --include alone leaves nothing out. "
             "Each of the two may be given more than once.");
}

// Copying: --skip-same, --delete and --dry-run, and the line that ends such
// a run.
std::string CopyingUpToDate() {
  // The order carries meaning: the opening names three switches, the samples add them one at a
  // time, and the paragraphs then explain them in that same order. "Any of the three" near the end
  // counts on this, so a further switch would change the opening, the samples and that sentence.
  return Subsection("Keeping a copy up to date") +
         Paragraph(
             "Three switches of copy make a second run of the same copy cheap and let it "
             "mirror its source; without them nothing changes:") +
         Display({"rerizad copy -r --skip-same ./photos vuro://album",
                  "rerizad copy -r --skip-same --delete ./photos vuro://album",
                  "rerizad copy -r --skip-same --delete --dry-run ./photos vuro://album"}) +
         Paragraph(
             "--skip-same leaves out each entry whose destination already holds the same "
             "bytes, with the audit line copy(SRC, DST): the same (skipped); an existing "
             "destination is then not refused as existing. The same is proven by content, "
             "never guessed from sizes or times alone. A local file and an object, in either "
             "direction: the same size, then the file's MD5 against a plain ETag, or against "
             "an ETag of parts (hex-N) the MD5 of its parts' MD5s, with the part size that "
             "rerizad records in x-amz-meta-rerizad-part-size, or without it whole-MiB part "
             "sizes that make exactly N parts (at most 8 tried, in one read of the file). A "
             "HEAD is sent only for an object of parts whose size already matches, and for "
             "a single file or object, which no listing gives. Two objects (bucket to "
             "bucket): the same size and the same ETag, from the listings. Two local files: "
             "the same size and the same bytes. Never skipped, because it cannot be proven "
             "the same: an object encrypted with SSE-KMS or SSE-C, an ETag of parts whose "
             "part size is not found, an entry whose HEAD failed; a listing of the "
             "destination that fails stops the run.") +
         Paragraph(
             "The destination is read from listings, not with a request per entry: the "
             "source is walked or listed in the byte order of the keys made from it (a "
             "folder's name sorts as name/), and matched with the destination read in the "
             "same order. A bucket destination is listed once, in segments listed --jobs at "
             "once: a listing of its top with the delimiter \"/\" tells where each begins, at "
             "a common prefix, and each is a listing without a delimiter up to where the next "
             "begins; a local destination is read a folder at a time. Memory holds a page or "
             "a folder, not the tree. A second run over an unchanged tree sends listings, and "
             "HEADs for objects of parts, and nothing else.") +
         Paragraph(
             "--delete removes what the destination holds below its root that no source "
             "entry matched and whose name relative to that root the filter passes, and "
             "only after every copy and skip of the run succeeded; otherwise nothing is "
             "removed (a WARN line: copy --delete: nothing removed, the copy did not "
             "succeed). Objects go in DeleteObjects requests of up to 1000 keys, --jobs at "
             "once; local files are unlinked, then the folders that this left empty are "
             "removed. Each removal has its audit line, remove(DST): OK! or an Error line "
             "with its error. Refused, with exit status 1: a source with no entry that the "
             "filter passes (copy --delete: the source SRC has no entry to copy: nothing "
             "removed), a single file or object as the source (copy --delete: the source SRC "
             "is not a folder or a bucket), and a bucket download with a key that does not "
             "name its local file as it stands, such as a//b (nothing removed).") +
         Paragraph(
             "--dry-run only reads: listings, HEADs and the hashing of --skip-same happen, "
             "nothing is written or removed and no folder is made. Each audit line the run "
             "would write goes to the audit log and to the console, and every line of the "
             "run ends with \" (dry run)\". The exit status is what the run's checks give.") +
         Paragraph(
             "With any of the three, the run ends with one INFO line, after the "
             "Helpers.X(...): OK! line (or its ERROR line):") +
         Display({"copy: N copied (B bytes), N skipped as the same (B bytes), N removed (B "
                  "bytes)"}) +
         Paragraph("sync copies nothing; use these switches of copy instead.");
}

// copy's destinations, what --force guards, trees and the name filter.
std::string Copying() {
  // The general paragraph has to stand before the first subsection, because a .SS heading claims
  // all text up to the next heading. Each part joined below brings its own .SS line, so parts can
  // be added or moved without touching the others, apart from references by title.
  return ".SH COPYING\n" +
         Paragraph(
             "The copy command takes a source and a destination, each a local path or a storage "
             "URI. A "
             "file or an object is copied alone; a local folder (with --recursive) or a whole "
             "bucket (vuro://bucket) is copied as a tree.") +
         CopyingIntoAFolder() + CopyingOverExisting() + CopyingTrees() + CopyingFilters() +
         CopyingUpToDate();
}

// bucket list: one page, and how to ask for the next.
std::string Listing() {
  // The flag names and the page limit are literals and are not taken from the flags that FlagItems
  // lists, so a change to either in the command needs a change here.
  return ".SH LISTING\n" +
         Paragraph(
             "The bucket list command shows one page of the listing, never more: at most "
             "--max-keys keys "
             "and common prefixes, and at most what the service gives in one page, 1000 on "
             "S3 even when --max-keys asks for more (without --max-keys the service's own "
             "limit applies). The lines after its OK line give NextMarker and IsTruncated. "
             "When IsTruncated is true more keys follow: give the NextMarker back as --marker, "
             "with the same --prefix and --delimiter, to list the next page. When it is false, "
             "that was the last page. The NextMarker shown is the service's when the reply "
             "carries one, else the last key or common prefix of the page.") +
         Paragraph(
             "The --prefix of bucket list and of bucket clean is plain text, as the service "
             "reads it, not a pattern.");
}

// Tags here are pieced together from fonts, italic for what varies and bold for what is typed as
// it stands. Bold(".log") comes out as \fB\&.log\fR: the guard for a leading dot is added although
// the piece stands mid-line, and it prints nothing.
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
              "out, on standard error). Written, and made when absent, by config switch and "
              "config use. Without it every command runs with the built-in defaults (region "
              "cn-east-1 and its endpoint) after the line \"Initialize s3 client with default "
              "configuration.\", except config current, which prints the file as stored and "
              "fails without it: an ERROR line naming the file, exit status 1. A config.json "
              "that does not load stops every command that runs; help, version and usage "
              "screens still show."},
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

// The order of the entries is part of the text. Several refer to those before them ("the key pair
// above", "neither of the two above", "any of the three"), so moving or inserting an entry can
// make those words point at the wrong variable. Variables that share one explanation share a tag,
// with the commas left outside the bold.
std::string Environment() {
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
             {Bold("NO_COLOR"),
              "When set and not empty, the console log lines carry no colour escapes (the "
              "no-color.org convention); nothing else changes. Unset or empty, each console "
              "line is coloured by its level, on a terminal or not. Audit logs never carry "
              "colour."},
             {Bold("http_proxy") + ", " + Bold("https_proxy") + ", " + Bold("all_proxy") + ", " +
                  Bold("no_proxy"),
              "Proxies, read by libcurl as usual (upper-case forms too, except HTTP_PROXY)."},
         });
}

// The messages in quotes are copies, with nothing here to tie them to the code that prints them.
// Their quotation marks need only C++ escaping, as RoffText turns them into roff escapes. Death by
// signal is told in a paragraph after the list, since its status is computed by the shell and is
// not one fixed number.
std::string ExitStatus() {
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
  // Each pair is a plain sentence and its command lines, with line breaks inside the second
  // string. A comma ends the first string, while adjacent literals after it join, so each command
  // but the last must end in a newline to stay on its own line.
  const std::vector<std::pair<std::string, std::string>> examples = {
      {"Choose a region and a default bucket:",
       "rerizad config switch cn-north-1\nrerizad config use photos"},
      {"Upload a folder, leaving out temporary files, and fetch one object back:",
       "rerizad copy --recursive --exclude '\\.tmp$' ./photos vuro://album/2016/\n"
       "rerizad object get --output ./a.jpg vuro://album/2016/a.jpg"},
      {"List keys below a prefix, grouped by folder:",
       "rerizad bucket list --prefix 2016/ --delimiter / --max-keys 50 vuro://album"},
      {"List a large bucket page by page, giving back each page's NextMarker:",
       "rerizad bucket list --max-keys 1000 vuro://album\n"
       "rerizad bucket list --max-keys 1000 --marker 2016/0999.jpg vuro://album"},
      {"Upload a file into a folder key, where it is stored as docs/notes.txt:",
       "rerizad object put --input ./notes.txt vuro://album/docs/"},
      {"See what bringing a bucket up to date with a folder would copy, skip and remove, "
       "then do it:",
       "rerizad copy -r --skip-same --delete --dry-run ./photos vuro://album\n"
       "rerizad copy -r --skip-same --delete ./photos vuro://album"},
      {"Copy a file whose name starts with a dash, after \"--\":",
       "rerizad copy -- -draft.txt vuro://album/docs/"},
      {"Use keys from the environment for one run:",
       "AWS_ACCESS_KEY_ID=... AWS_SECRET_ACCESS_KEY=... rerizad list"},
  };
  std::string out = ".SH EXAMPLES\n";
  for (const auto& [what, lines] : examples) {
    // Opens the same indented, unfilled block as Display, but fills it from a single string with
    // embedded newlines instead of a vector of lines.
    out += Paragraph(what) + ".PP\n.RS\n.nf\n";
    size_t start = 0;
    // Splits before escaping, because RoffText would turn the newlines into spaces. For "a\nb"
    // (size 3) the first pass takes 0 to 1 and moves to 2; the second finds no newline, takes 2 to
    // 3 and moves to 4, which ends the loop. The comparison includes the size, so a trailing
    // newline gives one more, blank line; taking a substring that starts at the size is valid and
    // empty.
    while (start <= lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      out += RoffText(std::string_view(lines).substr(start, end - start)) + "\n";
      // Steps over the newline. After the last line the end equals the size, so the start moves
      // past it and the loop is sure to stop.
      start = end + 1;
    }
    out += ".fi\n.RE\n";
  }
  return out;
}

}  // namespace

// Returns the complete page and leaves writing it to the caller. Sections are appended strictly in
// page order, since a .SH or .SS heading applies to everything up to the next one. Some sections
// are headed here and the others by the function that writes them, so check which before adding a
// heading.
std::string ManPage(const cli::App& app) {
  std::string title;
  for (const char c : app.name) {
    // Manual page titles are customarily in capitals. Only ASCII letters are changed, by
    // arithmetic and not through the locale, so "rerizad" gives "RERIZAD" on any system and other
    // bytes, digits and dashes stay as they are.
    title += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string out;
  // A roff comment, which is never typeset, so the name goes in unescaped. It must hold no
  // newline, because that would end the comment and make the rest of the name page text.
  out += ".\\\" The manual page of " + app.name + ", made from its command tree.\n";
  // .TH has to come before any other macro, as it sets up the page with its header and footer. Its
  // arguments are positional: title, section, date, source and manual name. The quotes keep name
  // and version together as one argument despite the space between them.
  out += ".TH \"" + RoffText(title) + "\" 1 \"\" \"" + RoffText(app.name + " " + app.version) +
         "\" \"User Commands\"\n";
  // Indexers such as mandb read this line for whatis and apropos and expect a name, an escaped
  // dash and a short description. RoffText makes the \- out of the plain dash and folds line
  // breaks in the usage text, so the entry keeps that form on one line.
  out += ".SH NAME\n" + RoffText(app.name + " - " + app.usage) + "\n";
  out += ".SH SYNOPSIS\n" + Bold(app.name) + " [" + Italic("global options") + "] " +
         Italic("command") + " [" + Italic("command options") + "] [" + Italic("arguments") +
         " ...]\n";
  out += Description(app);
  out += ".SH GLOBAL OPTIONS\n" + FlagItems(cli::TopFlags());
  out += ".SH COMMANDS\n";
  // This has to precede the first command, whose .SS heading would otherwise take the paragraph
  // in.
  out += Paragraph(
      "Each command group and each help command lists the commands of its level; "
      "help, or --help after any command, shows the screen of that command.");
  // At the top level the program name serves as both the parent path and the prefix to cut off, so
  // a command such as copy gets the path "rerizad copy" and the heading "copy".
  for (const Command* command : cli::TopCommands(app))
    WriteCommand(out, *command, app.name, app.name);
  out += Copying();
  out += Listing();
  out += Output();
  out += Files();
  out += Environment();
  out += ExitStatus();
  out += Examples();
  // With no authors the heading is left out too, so the page does not end in an empty section.
  if (!app.authors.empty()) {
    out += ".SH AUTHORS\n";
    for (const cli::Author& author : app.authors) {
      std::string line = author.name;
      if (!author.email.empty()) line += " <" + author.email + ">";
      // .br ends the output line after each author; without it filling would run the entries
      // together into one paragraph. The address and its angle brackets are added to the plain
      // line first, so that both parts are escaped together.
      out += RoffText(line) + "\n.br\n";
    }
  }
  return out;
}

}  // namespace rerizad::doc
