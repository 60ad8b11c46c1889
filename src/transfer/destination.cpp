#include "transfer/destination.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "storage/listing.h"
#include "transfer/listing_walk.h"
#include "util/path.h"

namespace rerizad {

namespace {

// The suffix of the temporary name a download writes first
// (".<name>.rerizad-XXXXXX").
constexpr std::string_view kTemporarySuffix = ".rerizad-";
constexpr size_t kTemporaryRandom = 6;
constexpr int64_t kDestinationPageKeys = 1000;

// Finds names in a stream of entries that comes in their order, one entry
// looked at ahead.
class OrderedCursor : public DestinationCursor {
 public:
  explicit OrderedCursor(Unmatched unmatched) : unmatched_(std::move(unmatched)) {}

  Result<std::optional<DestinationEntry>> Find(const std::string& name) override {
    for (;;) {
      if (!ahead_ && !ended_) {
        if (Error err = Pull()) return err;
      }
      if (!ahead_) return std::optional<DestinationEntry>();
      if (ahead_->name < name) {
        Hand(*ahead_);
        ahead_.reset();
        continue;
      }
      if (ahead_->name != name) return std::optional<DestinationEntry>();
      std::optional<DestinationEntry> found = std::move(ahead_);
      ahead_.reset();
      return found;
    }
  }

  Error Finish() override {
    if (!unmatched_) return nullptr;
    for (;;) {
      if (!ahead_ && !ended_) {
        if (Error err = Pull()) return err;
      }
      if (!ahead_) return nullptr;
      Hand(*ahead_);
      ahead_.reset();
    }
  }

 protected:
  // Sets ahead_ to the next entry, or ended_ at the end.
  virtual Error Pull() = 0;
  void Hand(const DestinationEntry& entry) const {
    if (unmatched_) unmatched_(entry);
  }

  std::optional<DestinationEntry> ahead_;
  bool ended_ = false;

 private:
  Unmatched unmatched_;
};

// A local folder's entries, depth first with each folder's entries in the
// order of their key names: the byte order of the paths below the root.
class LocalCursor : public OrderedCursor {
 public:
  LocalCursor(std::string root, Unmatched unmatched)
      : OrderedCursor(std::move(unmatched)), root_(std::move(root)) {}

 protected:
  Error Pull() override {
    if (!opened_) {
      opened_ = true;
      struct stat st;
      if (::lstat(root_.c_str(), &st) != 0 && errno == ENOENT) {
        ended_ = true;
        return nullptr;
      }
      Frame top{root_, "", {}, 0};
      if (Error err = ListFolderInKeyOrder(root_, &top.entries)) return err;
      stack_.push_back(std::move(top));
    }
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const FolderEntry& entry = frame.entries[frame.next++];
      if (IsDownloadTemporary(entry.name)) continue;
      DestinationEntry out;
      out.name = frame.rel + entry.name;
      out.mode = entry.st.st_mode;
      if (entry.IsFolder()) {
        out.name += "/";
        out.folder = true;
        Frame below{JoinPath(frame.dir, entry.name), out.name, {}, 0};
        if (Error err = ListFolderInKeyOrder(below.dir, &below.entries)) return err;
        stack_.push_back(std::move(below));  // `frame` and `entry` go stale here
      } else {
        out.size = static_cast<uint64_t>(entry.st.st_size);
      }
      ahead_ = std::move(out);
      return nullptr;
    }
    ended_ = true;
    return nullptr;
  }

 private:
  struct Frame {
    std::string dir;  // the folder's path
    std::string rel;  // its name below the root with "/" after it; "" for the root
    std::vector<FolderEntry> entries;
    size_t next;
  };
  std::string root_;
  bool opened_ = false;
  std::vector<Frame> stack_;
};

// One name of a listing: a key or a common prefix.
struct ListedItem {
  std::string key;
  bool prefix = false;
  uint64_t size = 0;
  std::string etag;
};

// The names of one listing in order, a page at a time; the next page is
// asked for as soon as one comes, when a request slot is free.
class ListingStream {
 public:
  ListingStream(storage::Client* client, Pipeline* pipeline, storage::ListObjectsInput base)
      : client_(client), pipeline_(pipeline), base_(std::move(base)) {}
  ~ListingStream() {
    // Its reply reaches a page that the stream owns with the pipeline.
    while (pending_ && !*pending_) pipeline_->Turn();
  }
  ListingStream(const ListingStream&) = delete;
  ListingStream& operator=(const ListingStream&) = delete;

  // Asks for the next page now if it is not asked for yet and a slot is free.
  void TryAsk() {
    if (!pending_ && !ended_ && pipeline_->TryTakeSlot()) Ask();
  }
  // Whether Next returns without waiting.
  bool Ready() const { return !items_.empty() || ended_; }

  // The next name, waiting for its page; none at the end.
  Result<std::optional<ListedItem>> Next() {
    while (items_.empty()) {
      if (ended_) return std::optional<ListedItem>();
      if (!pending_) {
        pipeline_->TakeSlot();
        Ask();
      }
      while (!*pending_) pipeline_->Turn();
      if (Error err = TakePage()) return err;
    }
    ListedItem item = std::move(items_.front());
    items_.pop_front();
    TryAsk();
    return std::optional<ListedItem>(std::move(item));
  }

 private:
  using Page = std::optional<Result<storage::ListObjectsOutput>>;

  // Sends the request of the page after marker_, on a slot already taken.
  void Ask() {
    pending_ = std::make_shared<Page>();
    storage::ListObjectsInput input = base_;
    input.Marker = marker_;
    client_->StartListObjects(
        input, {}, [reply = pending_, pipeline = pipeline_](Result<storage::ListObjectsOutput> r) {
          pipeline->GiveSlot();
          *reply = std::move(r);
        });
  }

  Error Failed(const Error& err) const {
    return NewError(std::string("ListObjects(vuro://") + base_.Bucket.value_or("") + "/" +
                    base_.Prefix.value_or("") + "): " + ErrorText(err));
  }

  // Takes the page that came: its keys and common prefixes, merged in order.
  Error TakePage() {
    Result<storage::ListObjectsOutput> page = std::move(**pending_);
    pending_.reset();
    if (!page) return Failed(page.error());
    if (Error err = PageGoesBack(base_.Bucket.value_or(""), marker_, *page)) return Failed(err);
    std::vector<ListedItem> keys, prefixes;
    if (page->Contents) {
      for (const storage::ObjectEntry& entry : *page->Contents) {
        if (!entry.Key || entry.Key->empty()) continue;
        ListedItem item;
        item.key = *entry.Key;
        item.size = entry.Size && *entry.Size > 0 ? static_cast<uint64_t>(*entry.Size) : 0;
        item.etag = entry.ETag.value_or("");
        keys.push_back(std::move(item));
      }
    }
    if (page->CommonPrefixes) {
      for (const storage::CommonPrefix& common : *page->CommonPrefixes) {
        if (!common.Prefix || common.Prefix->empty()) continue;
        ListedItem item;
        item.key = *common.Prefix;
        item.prefix = true;
        prefixes.push_back(std::move(item));
      }
    }
    size_t k = 0, p = 0;
    while (k < keys.size() || p < prefixes.size()) {
      const bool key_first = p == prefixes.size() ||
                             (k < keys.size() && keys[k].key < prefixes[p].key);
      items_.push_back(std::move(key_first ? keys[k++] : prefixes[p++]));
    }
    if (!page->IsTruncated.value_or(false)) {
      ended_ = true;
      return nullptr;
    }
    Result<std::string> next = storage::NextListMarker(*page, marker_);
    if (!next) return Failed(next.error());
    marker_ = *next;
    TryAsk();
    return nullptr;
  }

  storage::Client* client_;
  Pipeline* pipeline_;
  storage::ListObjectsInput base_;
  std::string marker_;
  std::deque<ListedItem> items_;
  std::shared_ptr<Page> pending_;
  bool ended_ = false;
};

DestinationEntry EntryOf(const ListedItem& item) {
  DestinationEntry entry;
  entry.name = item.key;
  entry.size = item.size;
  entry.etag = item.etag;
  entry.folder = !item.key.empty() && item.key.back() == '/';
  return entry;
}

bool BeginsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// A bucket's keys below a prefix: its delimiter listing, whose common
// prefixes are each listed whole when they are reached, the next `ahead` of
// them asked for beforehand. The keys of a common prefix all sort after it
// and before the name that follows it in the delimiter listing, so the keys
// come in their byte order.
class BucketCursor : public DestinationCursor {
 public:
  BucketCursor(storage::Client* client, Pipeline* pipeline, const std::string& bucket,
               const std::string& prefix, int ahead, Unmatched unmatched)
      : client_(client),
        pipeline_(pipeline),
        bucket_(bucket),
        root_(client, pipeline, Base(bucket, prefix, "/")),
        window_(ahead < 1 ? 1 : static_cast<size_t>(ahead)),
        unmatched_(std::move(unmatched)) {}

  Result<std::optional<DestinationEntry>> Find(const std::string& key) override {
    auto found = Seek(key);
    // The names asked for next most likely fall in the common prefixes
    // ahead: their first pages are asked for now, while the source's
    // entries up to there are handled.
    if (found) AskAhead();
    return found;
  }

  Error Finish() override {
    if (!unmatched_) return nullptr;
    for (;;) {
      if (Error err = TopUp()) return err;
      if (ahead_.empty()) return nullptr;
      AskAhead();
      Ahead& front = ahead_.front();
      if (front.item.prefix) {
        if (Error err = Drain(&front)) return err;
      } else {
        Hand(front.item);
      }
      ahead_.pop_front();
    }
  }

 private:
  Result<std::optional<DestinationEntry>> Seek(const std::string& key) {
    for (;;) {
      if (Error err = TopUp()) return err;
      if (ahead_.empty()) return std::optional<DestinationEntry>();
      Ahead& front = ahead_.front();
      const std::string& name = front.item.key;
      if (!front.item.prefix) {
        if (name < key) {
          Hand(front.item);
          ahead_.pop_front();
          continue;
        }
        if (name != key) return std::optional<DestinationEntry>();
        DestinationEntry found = EntryOf(front.item);
        ahead_.pop_front();
        return std::optional<DestinationEntry>(std::move(found));
      }
      if (BeginsWith(key, name)) {
        auto found = FindBelow(&front, key);
        if (!found) return found.error();
        if (*found) return found;
        if (!front.ended) return std::optional<DestinationEntry>();
        ahead_.pop_front();
        continue;
      }
      if (name > key) return std::optional<DestinationEntry>();
      // Every key of this prefix sorts before `key`: none is asked for.
      if (unmatched_) {
        if (Error err = Drain(&front)) return err;
      }
      ahead_.pop_front();
    }
  }

  // A name of the delimiter listing, and for a common prefix the listing
  // of its keys with the next one looked at ahead.
  struct Ahead {
    ListedItem item;
    std::unique_ptr<ListingStream> below;
    std::optional<ListedItem> peek;
    bool ended = false;
  };

  static storage::ListObjectsInput Base(const std::string& bucket, const std::string& prefix,
                                        const std::string& delimiter) {
    storage::ListObjectsInput input;
    input.Bucket = bucket;
    input.MaxKeys = kDestinationPageKeys;
    if (!prefix.empty()) input.Prefix = prefix;
    if (!delimiter.empty()) input.Delimiter = delimiter;
    return input;
  }

  void Hand(const ListedItem& item) const {
    if (unmatched_) unmatched_(EntryOf(item));
  }

  // Keeps up to `window_` names of the delimiter listing ahead, waiting
  // only when there is none.
  Error TopUp() {
    while (ahead_.empty() || (ahead_.size() < window_ && root_.Ready())) {
      auto next = root_.Next();
      if (!next) return next.error();
      if (!*next) break;
      ahead_.push_back(Ahead{std::move(**next), nullptr, std::nullopt, false});
    }
    return nullptr;
  }

  // Asks for the next pages of the common prefixes ahead, as far as
  // request slots are free.
  void AskAhead() {
    for (Ahead& a : ahead_) {
      if (!a.item.prefix) continue;
      if (!a.below)
        a.below =
            std::make_unique<ListingStream>(client_, pipeline_, Base(bucket_, a.item.key, ""));
      a.below->TryAsk();
    }
  }

  // The next key below the common prefix of `a`, into a->peek; a->ended at
  // the end.
  Error PeekBelow(Ahead* a) {
    if (a->peek || a->ended) return nullptr;
    if (!a->below)
      a->below =
          std::make_unique<ListingStream>(client_, pipeline_, Base(bucket_, a->item.key, ""));
    auto next = a->below->Next();
    if (!next) return next.error();
    if (*next)
      a->peek = std::move(**next);
    else
      a->ended = true;
    return nullptr;
  }

  Result<std::optional<DestinationEntry>> FindBelow(Ahead* a, const std::string& key) {
    for (;;) {
      if (Error err = PeekBelow(a)) return err;
      if (!a->peek) return std::optional<DestinationEntry>();
      if (a->peek->key < key) {
        Hand(*a->peek);
        a->peek.reset();
        continue;
      }
      if (a->peek->key != key) return std::optional<DestinationEntry>();
      DestinationEntry found = EntryOf(*a->peek);
      a->peek.reset();
      return std::optional<DestinationEntry>(std::move(found));
    }
  }

  Error Drain(Ahead* a) {
    for (;;) {
      if (Error err = PeekBelow(a)) return err;
      if (!a->peek) return nullptr;
      Hand(*a->peek);
      a->peek.reset();
    }
  }

  storage::Client* client_;
  Pipeline* pipeline_;
  std::string bucket_;
  ListingStream root_;
  size_t window_;
  Unmatched unmatched_;
  std::deque<Ahead> ahead_;
};

}  // namespace

bool IsDownloadTemporary(const std::string& name) {
  const size_t tail = kTemporarySuffix.size() + kTemporaryRandom;
  return name.size() > tail + 1 && name[0] == '.' &&
         name.compare(name.size() - tail, kTemporarySuffix.size(), kTemporarySuffix) == 0;
}

std::unique_ptr<DestinationCursor> LocalDestination(const std::string& root,
                                                    DestinationCursor::Unmatched unmatched) {
  return std::make_unique<LocalCursor>(root, std::move(unmatched));
}

std::unique_ptr<DestinationCursor> BucketDestination(storage::Client* client, Pipeline* pipeline,
                                                     const std::string& bucket,
                                                     const std::string& prefix, int ahead,
                                                     DestinationCursor::Unmatched unmatched) {
  return std::make_unique<BucketCursor>(client, pipeline, bucket, prefix, ahead,
                                        std::move(unmatched));
}

}  // namespace rerizad
