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
  // The listing `base` asks for, from its Marker on.
  ListingStream(storage::Client* client, Pipeline* pipeline, storage::ListObjectsInput base)
      : client_(client),
        pipeline_(pipeline),
        base_(std::move(base)),
        marker_(base_.Marker.value_or("")) {}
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
  // Whether Next returns without waiting for a request.
  bool Ready() const { return !items_.empty() || ended_ || (pending_ && *pending_); }

  // No page is asked for that would start at or after `bound`: names from
  // there on are not wanted.
  void StopAt(const std::string& bound) {
    stop_at_ = bound;
    if (!pending_ && !(marker_ < bound)) ended_ = true;
  }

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
  // Sends the request of the page after marker_, on a slot already taken.
  // What a page that came holds, taken from its reply at once: the
  // reply's records (owners, times, storage classes) are not kept.
  struct Taken {
    std::vector<ListedItem> items;  // keys and common prefixes, merged in order
    bool truncated = false;
    std::string next;  // where the next page starts, when truncated
  };

  // Sends the request of the page after marker_, on a slot already taken.
  void Ask() {
    pending_ = std::make_shared<Page>();
    storage::ListObjectsInput input = base_;
    input.Marker = marker_;
    client_->StartListObjects(input, {},
                              [reply = pending_, pipeline = pipeline_, bucket = base_.Bucket,
                               marker = marker_](const Result<storage::ListObjectsOutput>& r) {
                                pipeline->GiveSlot();
                                *reply = Take(bucket.value_or(""), marker, r);
                              });
  }

  static Result<Taken> Take(const std::string& bucket, const std::string& marker,
                            const Result<storage::ListObjectsOutput>& page) {
    if (!page) return page.error();
    if (Error err = PageGoesBack(bucket, marker, *page)) return err;
    Taken taken;
    std::vector<ListedItem> keys;
    std::vector<ListedItem> prefixes;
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
    taken.items.reserve(keys.size() + prefixes.size());
    size_t k = 0;
    size_t p = 0;
    while (k < keys.size() || p < prefixes.size()) {
      const bool key_first = p == prefixes.size() ||
                             (k < keys.size() && keys[k].key < prefixes[p].key);
      taken.items.push_back(std::move(key_first ? keys[k++] : prefixes[p++]));
    }
    taken.truncated = page->IsTruncated.value_or(false);
    if (taken.truncated) {
      Result<std::string> next = storage::NextListMarker(*page, marker);
      if (!next) return next.error();
      taken.next = *next;
    }
    return taken;
  }

  Error Failed(const Error& err) const {
    return NewError(std::string("ListObjects(vuro://") + base_.Bucket.value_or("") + "/" +
                    base_.Prefix.value_or("") + "): " + ErrorText(err));
  }

  // Takes the page that came.
  Error TakePage() {
    Result<Taken> page = std::move(**pending_);
    pending_.reset();
    if (!page) return Failed(page.error());
    for (ListedItem& item : page->items) items_.push_back(std::move(item));
    if (!page->truncated) {
      ended_ = true;
      return nullptr;
    }
    marker_ = page->next;
    if (stop_at_ && !(marker_ < *stop_at_)) {
      ended_ = true;
      return nullptr;
    }
    TryAsk();
    return nullptr;
  }

  storage::Client* client_;
  Pipeline* pipeline_;
  storage::ListObjectsInput base_;
  std::string marker_;
  std::deque<ListedItem> items_;
  using Page = std::optional<Result<Taken>>;
  std::shared_ptr<Page> pending_;
  bool ended_ = false;
  std::optional<std::string> stop_at_;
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

// A bucket's keys below a prefix, in segments listed at once. The listing
// of the prefix with the delimiter "/" only tells where the segments begin:
// at every k-th common prefix of each of its pages, k the page's common
// prefixes over `ahead`, so that a page's segments are about `ahead`. Each
// segment is a listing without a delimiter from a marker just before its
// first common prefix, up to where the next begins. A name that sorts
// before the segment's start came from the segment before and is dropped,
// as is one from where the next begins: each key comes once, in byte order.
class BucketCursor : public DestinationCursor {
 public:
  BucketCursor(storage::Client* client, Pipeline* pipeline, const std::string& bucket,
               const std::string& prefix, int ahead, Unmatched unmatched)
      : client_(client),
        pipeline_(pipeline),
        bucket_(bucket),
        prefix_(prefix),
        root_(client, pipeline, Base(bucket, prefix, "/", "")),
        ahead_(ahead < 1 ? 1 : static_cast<size_t>(ahead)),
        unmatched_(std::move(unmatched)) {
    // The first segment, from the start, needs nothing of the delimiter
    // listing: both are asked for at once.
    root_.TryAsk();
    segments_.push_back(NewSegment("", ""));
    segments_.back()->stream.TryAsk();
  }

  Result<std::optional<DestinationEntry>> Find(const std::string& key) override {
    for (;;) {
      if (Error err = Plan(false)) return err;
      Segment& front = *segments_.front();
      if (front.until && !(key < *front.until)) {
        if (Error err = Leave(&front)) return err;
        continue;
      }
      if (!front.until && !root_ended_ && !BeforeNextSegment(key)) {
        // Whether `key` lies in this segment waits for the segments after.
        if (Error err = Plan(true)) return err;
        continue;
      }
      AskAhead();
      for (;;) {
        if (Error err = Peek(&front)) return err;
        if (!front.peek) return std::optional<DestinationEntry>();
        if (front.peek->key < key) {
          Hand(*front.peek);
          front.peek.reset();
          continue;
        }
        if (front.peek->key != key) return std::optional<DestinationEntry>();
        DestinationEntry found = EntryOf(*front.peek);
        front.peek.reset();
        return std::optional<DestinationEntry>(std::move(found));
      }
    }
  }

  Error Finish() override {
    if (!unmatched_) return nullptr;
    for (;;) {
      if (Error err = Plan(!root_ended_)) return err;
      Segment& front = *segments_.front();
      if (!front.until && !root_ended_) continue;
      AskAhead();
      const bool last = !front.until;
      if (Error err = Leave(&front)) return err;
      if (last) return nullptr;
    }
  }

 private:
  // Keys from `from` (those before it are the segment's before) up to
  // `until`, once the segment after is known.
  struct Segment {
    Segment(storage::Client* client, Pipeline* pipeline, storage::ListObjectsInput base,
            std::string from_)
        : from(std::move(from_)), stream(client, pipeline, std::move(base)) {}
    std::string from;
    std::optional<std::string> until;
    ListingStream stream;
    std::optional<ListedItem> peek;
    bool ended = false;
  };

  static storage::ListObjectsInput Base(const std::string& bucket, const std::string& prefix,
                                        const std::string& delimiter, const std::string& marker) {
    storage::ListObjectsInput input;
    input.Bucket = bucket;
    input.MaxKeys = kDestinationPageKeys;
    if (!prefix.empty()) input.Prefix = prefix;
    if (!delimiter.empty()) input.Delimiter = delimiter;
    if (!marker.empty()) input.Marker = marker;
    return input;
  }

  std::unique_ptr<Segment> NewSegment(const std::string& from, const std::string& marker) {
    return std::make_unique<Segment>(client_, pipeline_, Base(bucket_, prefix_, "", marker), from);
  }

  void Hand(const ListedItem& item) const {
    if (unmatched_) unmatched_(EntryOf(item));
  }

  // The marker a listing of the keys from the common prefix `start` on
  // begins after, given the name before it in the delimiter listing: that
  // key itself, or for a common prefix, a name after all of its keys (they
  // never hold U+10FFFF, the last code point, and a key that did would only
  // be dropped as the segment's before). None before the first.
  static std::string MarkerBefore(const std::optional<ListedItem>& before) {
    if (!before) return "";
    return before->prefix ? before->key + "\xF4\x8F\xBF\xBF" : before->key;
  }

  // Whether `key` sorts before any segment still to begin: those begin at
  // names of the delimiter listing after the last one taken, which sort
  // after it and after every key below it.
  bool BeforeNextSegment(const std::string& key) const {
    if (!before_) return false;
    if (key < before_->key) return true;
    return before_->prefix && BeginsWith(key, before_->key);
  }

  // Takes the pages of the delimiter listing that came (with `wait`, the
  // next one in any case) and begins their segments.
  Error Plan(bool wait) {
    while (!root_ended_ && (wait || root_.Ready())) {
      std::vector<ListedItem> page;
      do {
        auto next = root_.Next();
        if (!next) return next.error();
        if (!*next) {
          root_ended_ = true;
          break;
        }
        page.push_back(std::move(**next));
      } while (root_.Ready() && !root_ended_ && page.size() < kDestinationPageKeys);
      wait = false;
      size_t prefixes = 0;
      for (const ListedItem& item : page) prefixes += item.prefix ? 1 : 0;
      const size_t every = std::max<size_t>(1, (prefixes + ahead_ - 1) / ahead_);
      size_t counted = 0;
      for (ListedItem& item : page) {
        if (item.prefix && ++counted % every == 0 && before_) {
          Segment& last = *segments_.back();
          last.until = item.key;
          last.stream.StopAt(item.key);
          if (last.peek && !(last.peek->key < item.key)) {
            last.peek.reset();
            last.ended = true;
          }
          segments_.push_back(NewSegment(item.key, MarkerBefore(before_)));
        }
        before_ = std::move(item);
      }
      AskAhead();
    }
    return nullptr;
  }

  // Asks for the pages of the next `ahead_` segments, as far as request
  // slots are free.
  void AskAhead() {
    size_t n = 0;
    for (auto& segment : segments_) {
      if (n++ == ahead_) break;
      segment->stream.TryAsk();
    }
  }

  // The next key of `segment` into its peek, none at its end: names before
  // its start are dropped, and it ends where the next segment begins.
  static Error Peek(Segment* segment) {
    // A name looked at before the segment's end was known may lie past it.
    if (segment->peek && segment->until && !(segment->peek->key < *segment->until)) {
      segment->peek.reset();
      segment->ended = true;
    }
    while (!segment->peek && !segment->ended) {
      auto next = segment->stream.Next();
      if (!next) return next.error();
      if (!*next || (segment->until && !(next->value().key < *segment->until))) {
        segment->ended = true;
        break;
      }
      if ((*next)->key < segment->from) continue;
      segment->peek = std::move(**next);
    }
    return nullptr;
  }

  // Passes the rest of the front segment: its keys go to `unmatched` (if
  // set), and the segment goes.
  Error Leave(Segment* front) {
    if (unmatched_) {
      for (;;) {
        if (Error err = Peek(front)) return err;
        if (!front->peek) break;
        Hand(*front->peek);
        front->peek.reset();
      }
    }
    segments_.pop_front();
    return nullptr;
  }

  storage::Client* client_;
  Pipeline* pipeline_;
  std::string bucket_;
  std::string prefix_;
  ListingStream root_;
  bool root_ended_ = false;
  size_t ahead_;
  Unmatched unmatched_;
  std::optional<ListedItem> before_;  // the last name of the delimiter listing taken
  std::deque<std::unique_ptr<Segment>> segments_;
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
