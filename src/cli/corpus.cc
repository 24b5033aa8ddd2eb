#include "cli/corpus.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "cli/drivers.h"
#include "cli/markup.h"
#include "cli/out.h"
#include "korvel/files/io.h"
#include "korvel/files/memory.h"
#include "korvel/session/session.h"
#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"
#include "korvel/tree/paths.h"
#include "korvel/validate/validate.h"

extern char** environ;

namespace korvel {
namespace {

// ---- The walk.

// The extension is what follows the last "." of the name, unless that "."
// is the name's first byte (".xml" has none) or the name is "..".
bool has_corpus_extension(std::string_view name) {
  if (name == "..") return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  return extension == "xml" || extension == "dclg" || extension == "dclx";
}

// A directory's identity, for telling whether the walk is inside it.
struct DirectoryId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirectoryId&) const = default;
};

struct DirectoryIdHash {
  size_t operator()(const DirectoryId& id) const {
    return std::hash<ino_t>{}(id.inode) ^ (std::hash<dev_t>{}(id.device) << 1);
  }
};

struct CloseDirectory {
  void operator()(DIR* handle) const { ::closedir(handle); }
};

// An entry as the listing gave it; the kind decides whether it needs a stat.
struct DirectoryEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// A directory the walk is inside. It was read whole and closed when the
// walk entered it, so a deep tree costs memory, not a descriptor per level.
struct ListedDirectory {
  size_t path_size = 0;  // its path is this much of the walk's path
  DirectoryId id;
  std::vector<DirectoryEntry> entries;
  size_t next = 0;
  // A read that failed after `entries`: the walk meets it once they are
  // done, where it would have met it reading on.
  int read_error = 0;
};

// Only a link, or an entry of a kind the listing does not give, can turn
// out to be a directory without saying so.
bool may_be_directory(unsigned char type) { return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN; }

// 0, or the error number of the failed open. An entry that can be neither
// a directory nor a corpus file is not kept: a wide directory of other
// files would otherwise cost memory for names the walk never uses.
int list_directory(const std::string& path, ListedDirectory& listed) {
  std::unique_ptr<DIR, CloseDirectory> handle(::opendir(path.c_str()));
  if (handle == nullptr) return errno;
  struct stat st;
  if (::fstat(::dirfd(handle.get()), &st) != 0) return errno;
  listed.id = {st.st_dev, st.st_ino};
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      listed.read_error = errno;
      return 0;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (may_be_directory(entry->d_type) || has_corpus_extension(name)) {
      listed.entries.push_back({std::string(name), entry->d_type});
    }
  }
}

// ---- Path components.

// The components of a path as a walk sees them: a leading "/" is one, empty
// names between separators and "." below the first component are none.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') {
      pending_root_ = true;
    } else if (rest_ == "." || rest_.starts_with("./")) {
      pending_dot_ = true;
    }
  }

  std::optional<std::string_view> next() {
    if (pending_root_) {
      pending_root_ = false;
      return std::string_view("/");
    }
    if (pending_dot_) {
      pending_dot_ = false;
      rest_.remove_prefix(1);
      return std::string_view(".");
    }
    while (!rest_.empty()) {
      size_t slash = rest_.find('/');
      std::string_view name = rest_.substr(0, slash);
      rest_.remove_prefix(slash == std::string_view::npos ? rest_.size() : slash + 1);
      if (!name.empty() && name != ".") return name;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool pending_root_ = false;
  bool pending_dot_ = false;
};

// ---- The toolkit's process.

struct ToolkitRun {
  bool success = false;
  std::string output;
};

// Reads both pipes to their end together, so a child that fills one while
// we wait on the other cannot stall. 0 or the error number.
int drain(OwnedFd& out, OwnedFd& err, std::string& captured) {
  std::array<char, 65536> buffer;
  while (out.get() >= 0 || err.get() >= 0) {
    std::array<pollfd, 2> fds = {pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (size_t k = 0; k < 2; ++k) {
      OwnedFd& fd = k == 0 ? out : err;
      if (fd.get() < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        // Standard error is read only so that the child never blocks on it.
        if (k == 0) captured.append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0) {
        fd.close();
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

std::expected<ToolkitRun, int> run_doclang(const std::string& path) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  OwnedFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  OwnedFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return std::unexpected(e);
  int e = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);

  // korvel ignores SIGPIPE and SIGXFSZ for itself; the toolkit starts as
  // from a shell.
  posix_spawnattr_t attributes;
  if (e == 0) e = ::posix_spawnattr_init(&attributes);
  if (e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(e);
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &no_mask);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::array<std::string, 6> words = {"doclang", "validate", "--format", "json", "-n", path};
  std::array<char*, 7> argv{};
  for (size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();

  pid_t pid = 0;
  {
    // The toolkit starts with the limits korvel was started with.
    AddressSpaceUncapped uncapped;
    e = ::posix_spawnp(&pid, "doclang", &actions, &attributes, argv.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (e != 0) return std::unexpected(e);
  out_write.close();
  err_write.close();

  // Closing our ends lets a child we stopped listening to end as well;
  // then it is waited for, also when its output did not fit in memory.
  int status = 0;
  auto reap = [&] {
    out_read.close();
    err_read.close();
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  };
  ToolkitRun run;
  int read_error = 0;
  try {
    read_error = drain(out_read, err_read, run.output);
  } catch (const std::bad_alloc&) {
    std::string().swap(run.output);
    reap();
    throw;
  }
  if (int e = reap()) return std::unexpected(e);
  if (read_error != 0) return std::unexpected(read_error);
  run.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// "xsd"."valid" or "schematron"."valid" as a JSON boolean, or none.
std::optional<bool> layer_verdict(const nlohmann::json& report, const char* layer) {
  if (!report.is_object()) return std::nullopt;
  auto section = report.find(layer);
  if (section == report.end() || !section->is_object()) return std::nullopt;
  auto valid = section->find("valid");
  if (valid == section->end() || !valid->is_boolean()) return std::nullopt;
  return valid->get<bool>();
}

// The parser's reason without its "[json.exception.parse_error.101] " tag.
std::string json_error_text(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// ---- The report.

std::string verdict_word(bool valid) { return valid ? "valid" : "invalid"; }

void print_finding_lines(const Document& document, const std::vector<Finding>& findings, PathWriter& paths) {
  std::string line;
  for (const Finding& f : findings) {
    line.assign(14, ' ');
    line += layer_name(f.layer);
    line += ' ';
    line += f.rule;
    line += ' ';
    paths.append_path(document.element(f.element), line);
    line += ": ";
    line += f.message;
    line += '\n';
    out(line);
  }
  flush_out();
}

// What the self-test's edits and their undo entries take per element of
// the document at most, with room to spare: peak memory measured on large
// generated and deeply nested documents, and on wide ones of empty
// elements, grows by about 0.3 KB, 0.55 KB and 0.65 KB per element.
constexpr uint64_t self_test_bytes_per_element = 1024;

uint64_t element_count(const Document& document) {
  uint64_t count = 0;
  Walk walk(document.root());
  while (auto event = walk.next()) count += event->enter ? 1 : 0;
  return count;
}

// A corpus run can take long, and its problems are what the user waits
// for: each line goes out at once, also into a pipe, rather than with the
// next full buffer. A file's checks cost far more than the write.
void problem(CorpusTally& tally, std::string line) {
  line += '\n';
  out(line);
  flush_out();
  ++tally.problems;
}

// The labels a file's lines start with. Memory that runs out is reported
// under the label of the check under way; reading, parsing, the round trip
// and validation all count as taking the file in.
constexpr std::string_view unreadable_label = "unreadable  ";
constexpr std::string_view undo_label = "undo        ";
constexpr std::string_view toolkit_label = "toolkit     ";

// Opens the document in a session, applies the self-test's edits to every
// element, undoes them all and compares the markup with `opened`, the
// document's markup as it was opened; none stands for the document's
// source, for a document whose markup writes back as its source. Nothing,
// or the problem line (without its line feed) that names `path`.
std::optional<std::string> edit_undo_identity(Document document, std::optional<std::string_view> opened,
                                              std::string_view path);

// Runs the checks of one file and keeps `check` at the label of the one
// under way. A counter grows only once its check has come to an end, so
// when memory runs out the file counts in the checks finished before.
void check_file(const std::string& path, bool toolkit, CorpusTally& tally, std::string_view& check) {
  const std::string shown = lossy(path);
  check = unreadable_label;

  // Only a regular file: a FIFO would block the run and a device might
  // never end.
  auto markup = read_regular_markup(path);
  if (!markup) {
    problem(tally, std::string(unreadable_label) + markup.error());
    return;
  }
  // The tree must fit beside the markup, and so must the written text
  // when it differs from the markup: about the markup's size again.
  const uint64_t tree_need = Document::memory_estimate(*markup);
  if (auto fits = check_memory(tree_need); !fits) {
    problem(tally, std::string(unreadable_label) + file_error(path, fits.error().message()));
    return;
  }
  // The document takes the markup over: its tree is slices of it. The
  // loader has checked the UTF-8 already.
  auto parsed = Document::parse(std::move(*markup), utf8_checked);
  if (!parsed) {
    problem(tally, "unparseable " + shown + ": " + parsed.error().message());
    return;
  }
  std::optional<Document> document(std::move(*parsed));

  // The written text is also what a session opened on the file shows
  // before any edit, so the self-test compares with it at the end. Equal
  // to the markup, it is the document's own source and is never written
  // out; only a text that differs is kept.
  const Document::MarkupComparison round_trip = document->compare_markup(document->source());
  std::optional<std::string> opened;
  if (round_trip.equal) {
    ++tally.identical;
  } else {
    problem(tally, "mismatch    " + shown + " (first difference at byte " + std::to_string(round_trip.common) + ")");
    opened = document->markup();
  }

  if (kind_of_name(document->root().name()) != kind::doclang) {
    ++tally.not_doclang;
    return;
  }

  std::vector<Finding> findings = validate_document(*document);
  bool schema_valid = std::ranges::none_of(findings, [](const Finding& f) { return f.layer == Layer::Schema; });
  bool rules_valid = std::ranges::none_of(findings, [](const Finding& f) { return f.layer == Layer::Rules; });

  std::optional<PathWriter> paths;
  Expectation expectation = path_expectation(path);
  if (expectation == Expectation::Valid && !findings.empty()) {
    problem(tally, "unexpected  " + shown + " has " + std::to_string(findings.size()) + " findings:");
    paths.emplace(*document);
    print_finding_lines(*document, findings, *paths);
  } else if (expectation == Expectation::Invalid && findings.empty()) {
    problem(tally, "missed      " + shown + " should have findings and has none");
  }
  if (findings.empty()) {
    ++tally.valid;
  } else {
    ++tally.invalid;
  }

  // The self-test takes the document over and grows it by the elements its
  // edits add and the undo entries they leave. With the toolkit, a
  // disagreement may still need the paths of the findings in the tree as
  // validated, so the self-test parses a second tree from the markup as
  // read, which must fit beside the first.
  check = undo_label;
  uint64_t self_test_need = element_count(*document) * self_test_bytes_per_element;
  if (toolkit) {
    self_test_need += tree_need;
  } else {
    paths.reset();  // the document goes to the self-test
  }
  std::optional<std::string> undo_line;
  if (auto fits = check_memory(self_test_need); !fits) {
    undo_line = std::string(undo_label) + file_error(path, fits.error().message());
  } else if (!toolkit) {
    undo_line = edit_undo_identity(std::move(*document), opened, path);
    document.reset();
  } else if (auto again = Document::parse(std::string(document->source()), utf8_checked); !again) {
    undo_line = std::string(undo_label) + file_error(path, again.error().message());
  } else {
    undo_line = edit_undo_identity(std::move(*again), opened, path);
  }
  if (undo_line) problem(tally, std::move(*undo_line));
  opened.reset();

  if (!toolkit) return;
  check = toolkit_label;
  auto verdict = run_toolkit(path);
  if (!verdict) {
    problem(tally, std::string(toolkit_label) + shown + ": " + verdict.error());
    return;
  }
  if (verdict->schema_valid == schema_valid && verdict->rules_valid == rules_valid) {
    ++tally.agree;
    return;
  }
  problem(tally, "disagree    " + shown + ": schema ours=" + verdict_word(schema_valid) +
                     " toolkit=" + verdict_word(verdict->schema_valid) + ", rules ours=" +
                     verdict_word(rules_valid) + " toolkit=" + verdict_word(verdict->rules_valid));
  if (!paths) paths.emplace(*document);
  print_finding_lines(*document, findings, *paths);
}

// The self-test's edits and undos on an open session, whose markup read
// `opened` when it was opened, or its document's source when none.
std::optional<std::string> self_test(Session& session, std::optional<std::string_view> opened,
                                     std::string_view path) {
  std::vector<NodeId> ids;
  {
    Walk walk(session.document().root());
    while (auto event = walk.next()) {
      if (event->enter) ids.push_back(event->element.id());
    }
  }

  uint32_t count = 0;
  auto attempt = [&](auto op) {
    if (session.apply(EditOp{std::move(op)})) ++count;
  };
  for (NodeId id : ids) {
    // An element that an earlier edit took out of the tree (the inline
    // elements of a text, the old locations of a bounds edit) refuses all
    // five edits, as the values are valid and the lookup comes next; and
    // none of the five can bring it back.
    if (!session.document().element(id)) continue;
    attempt(EditOp::Text{id, "edited"});
    attempt(EditOp::Label{id, "edited"});
    attempt(EditOp::Layer{id, "furniture"});
    attempt(EditOp::Bounds{id, std::array<uint32_t, 4>{1, 2, 3, 4}});
    attempt(EditOp::Attr{id, "class", "edited"});
  }
  ids = {};

  Element root = session.document().root();
  Children children = root.children();
  for (size_t i = children.size(); i-- > 0;) {
    Element last = children[i].element();
    if (!last) continue;
    NodeId moved = last.id();
    attempt(EditOp::Move{moved, root.id(), 0});
    attempt(EditOp::Remove{moved});
    break;
  }

  for (uint32_t i = 0; i < count; ++i) session.revert_last();

  // Compared as it is written: the document's markup is never held whole.
  const Document& document = session.document();
  const Document::MarkupComparison now = document.compare_markup(opened ? *opened : document.source());
  if (now.equal) return std::nullopt;
  return std::string(undo_label) + lossy(path) + ": after " + std::to_string(count) +
         " edits and undos, first difference at byte " + std::to_string(now.common);
}

std::optional<std::string> edit_undo_identity(Document document, std::optional<std::string_view> opened,
                                              std::string_view path) {
  auto session = Session::from_document(std::move(document));
  if (!session) return std::string(undo_label) + file_error(path, session.error().message());
  return self_test(*session, opened, path);
}

}  // namespace

std::expected<void, int> collect_corpus_files(const std::string& dir, std::vector<std::string>& files) {
  // The path of the entry under way; each directory entered is a prefix.
  std::string path = dir;
  std::vector<ListedDirectory> stack;
  std::unordered_set<DirectoryId, DirectoryIdHash> ancestors;
  auto enter = [&] {
    ListedDirectory listed{.path_size = path.size()};
    if (int e = list_directory(path, listed)) return e;
    // The stat that let the walk in may be older than the open: a link
    // re-pointed at an ancestor in between is a cycle all the same, and
    // the directory opened is what counts.
    if (!ancestors.insert(listed.id).second) return 0;
    stack.push_back(std::move(listed));
    return 0;
  };

  if (int e = enter()) return std::unexpected(e);
  while (!stack.empty()) {
    ListedDirectory& current = stack.back();
    if (current.next == current.entries.size()) {
      if (current.read_error != 0) return std::unexpected(current.read_error);
      ancestors.erase(current.id);
      stack.pop_back();
      continue;
    }
    const DirectoryEntry entry = std::move(current.entries[current.next++]);
    path.resize(current.path_size);
    if (!path.empty() && path.back() != '/') path += '/';
    path += entry.name;

    struct stat st;
    if (may_be_directory(entry.type) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A directory the walk is already inside would be walked again and
      // again: a link back to an ancestor is a cycle.
      if (ancestors.contains({st.st_dev, st.st_ino})) continue;
      if (int e = enter()) return std::unexpected(e);
      continue;
    }
    if (has_corpus_extension(entry.name)) files.push_back(path);
  }
  return {};
}

Expectation path_expectation(std::string_view path) {
  Expectation expectation = Expectation::None;
  Components components(path);
  while (auto name = components.next()) {
    if (*name == "valid") expectation = Expectation::Valid;
    if (*name == "invalid") expectation = Expectation::Invalid;
  }
  return expectation;
}

bool corpus_path_less(std::string_view a, std::string_view b) {
  Components left(a);
  Components right(b);
  while (true) {
    auto x = left.next();
    auto y = right.next();
    if (!x || !y) return !x && y;
    if (*x != *y) return *x < *y;
  }
}

void sort_corpus_paths(std::vector<std::string>& paths) {
  std::ranges::stable_sort(paths, [](const std::string& a, const std::string& b) { return corpus_path_less(a, b); });
}

std::optional<std::string> edit_undo_identity(const std::string& path) {
  auto session = Session::open(path);
  if (!session) return std::string(undo_label) + file_error(path, session.error().message());
  const Document& document = session->document();
  if (document.compare_markup(document.source()).equal) return self_test(*session, std::nullopt, path);
  const std::string opened = session->markup();
  return self_test(*session, opened, path);
}

std::expected<ToolkitVerdict, std::string> run_toolkit(const std::string& path) {
  auto run = run_doclang(path);
  if (!run) return std::unexpected("cannot run doclang: " + os_error_text(run.error()));
  return read_toolkit_report(run->success, run->output);
}

std::expected<ToolkitVerdict, std::string> read_toolkit_report(bool success, std::string_view output) {
  std::string text = lossy(output);
  std::string_view start = trim_white_space(text);
  if (success && (start.empty() || start.front() != '{')) return ToolkitVerdict{true, true};

  nlohmann::json report;
  try {
    report = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("toolkit output is not JSON: " + json_error_text(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected("toolkit output is not JSON: " + std::string(e.what()));
  }
  auto schema = layer_verdict(report, "xsd");
  if (!schema) return std::unexpected("toolkit output has no xsd.valid");
  auto rules = layer_verdict(report, "schematron");
  if (!rules) return std::unexpected("toolkit output has no schematron.valid");
  return ToolkitVerdict{*schema, *rules};
}

std::string corpus_summary(const CorpusTally& tally, bool toolkit) {
  std::string line = std::to_string(tally.files) + " files: " + std::to_string(tally.identical) +
                     " identical after round trip; " + std::to_string(tally.valid) + " valid, " +
                     std::to_string(tally.invalid) + " invalid, " + std::to_string(tally.not_doclang) +
                     " not DocLang; every DocLang file edited and undone to identity";
  if (toolkit) line += "; toolkit agrees on " + std::to_string(tally.agree);
  line += '\n';
  return line;
}

Outcome run_corpus(CorpusCommand command) {
  std::vector<std::string> files;
  if (auto walked = collect_corpus_files(command.dir, files); !walked) {
    return std::unexpected(file_error(command.dir, os_error_text(walked.error())));
  }
  sort_corpus_paths(files);

  CorpusTally tally;
  for (std::string& path : files) {
    ++tally.files;
    std::string_view check = unreadable_label;
    try {
      check_file(path, command.toolkit, tally, check);
    } catch (const std::bad_alloc&) {
      // The memory checks before the parse and the self-test refuse what
      // cannot fit; this is the last resort for what got past them, so one
      // file cannot end the run. The unwinding has freed what the file's
      // checks held, and the file's later checks are not made.
      drop_unfinished_line();
      problem(tally, std::string(check) + file_error(path, "out of memory"));
    }
    std::string().swap(path);
  }
  out(corpus_summary(tally, command.toolkit));
  return tally.problems > 0 ? 1 : 0;
}

}  // namespace korvel
