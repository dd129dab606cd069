// The memory that web pages can make the gateway hold, as one total: the bytes plays keep
// for their readers (queued, being sent, pooled), what their media channels assemble, the
// H.265 decoders and their pictures, downloads and sessions. Any page in the user's browser
// can reach the gateway, so the total is kept per requester (the page's origin, or empty
// for a local program): one requester holds at most its share, and the others keep room
// for the user's page however much a hostile page asks for.
//
// Work that holds memory for long (a session, a play's channel and decoder, a download)
// is admitted before it allocates: charge() takes its estimate or refuses it, and the
// caller refuses the work with -1. A cost known only later (a picture's size, the largest
// frame a channel has seen) is charged when it becomes known, through Charge::grow_to,
// and its owner sheds the work when that is refused. Media bytes queued for a reader are
// added as they come (add()), and past the share or the total the plays shed them: being
// theirs to give up, they never keep work out, and admission weighs the charges alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace gw {

class MemoryBudget {
 public:
  static constexpr std::size_t MiB = 1024 * 1024;
  // Everything a page can make the gateway hold, beside the HTTP kit's own total of
  // buffered request and reply bytes.
  static constexpr std::size_t kTotalBytes = 1024 * MiB;
  // One requester holds at most this part of the total.
  static constexpr std::size_t kShareDivisor = 4;

  // Estimates charged before the work allocates. A session: its signalling library
  // instance, socket buffers and request queues.
  static constexpr std::size_t kSessionBytes = 256 * 1024;
  // A session whose platform sends notifications faster than its page takes them, for as
  // long as that lasts: its signalling library holds what one read of the socket brought
  // (the socket's receive queue, which the kernel grows to a few MiB), as received messages.
  static constexpr std::size_t kSessionBacklogBytes = 8 * MiB;
  // A media channel before any frame: the library's read-ahead and the wrapper's buffers
  // as far as they are touched. Each frame seen adds twice its size (the frame being
  // assembled and the last one received), see channel_bytes.
  static constexpr std::size_t kChannelBytes = 512 * 1024;
  // A download's writer: the recording writer's buffers and the file's.
  static constexpr std::size_t kWriterBytes = 1 * MiB;
  // A live H.265 decoder keeps about six pictures of its size (reference pictures, the one
  // being decoded, those queued for pacing) beside a fixed part; a 1080p one is charged
  // when it opens, a larger one when its size is known.
  static constexpr std::size_t kDecoderPictures = 6;
  static constexpr std::size_t kDecoderFixedBytes = 8 * MiB;
  static constexpr std::size_t decoder_bytes(std::size_t width, std::size_t height) {
    return kDecoderFixedBytes + kDecoderPictures * (width * height * 3 / 2);
  }
  static constexpr std::size_t kDecoderBytes = kDecoderFixedBytes + kDecoderPictures * (1920 * 1080 * 3 / 2);
  static constexpr std::size_t channel_bytes(std::size_t largest_frame) { return kChannelBytes + 2 * largest_frame; }

  class Account;

  // What one piece of work has been charged; released when it goes. Move-only.
  class Charge {
   public:
    Charge() = default;
    Charge(std::shared_ptr<Account> account, std::size_t bytes) : account_(std::move(account)), bytes_(bytes) {}
    ~Charge() { reset(); }
    Charge(Charge&& o) noexcept : account_(std::move(o.account_)), bytes_(o.bytes_) { o.bytes_ = 0; }
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Raises the charge to `bytes` (a smaller figure changes nothing): true, or false with
    // nothing charged when the rise would pass the requester's share or the total.
    bool grow_to(std::size_t bytes);
    void reset();
    std::size_t bytes() const { return bytes_; }
    explicit operator bool() const { return static_cast<bool>(account_); }

   private:
    std::shared_ptr<Account> account_;
    std::size_t bytes_ = 0;
  };

  // One requester's holdings. Shared by everything charged to it; it outlives none of
  // that, and the budget outlives every account.
  class Account {
   public:
    Account(MemoryBudget& budget, std::string requester) : budget_(budget), requester_(std::move(requester)) {}
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    const std::string& requester() const { return requester_; }
    // Admission: true with `bytes` charged, or false with nothing charged when the
    // charges would pass this requester's share or the gateway's total. Any thread.
    bool charge(std::size_t bytes);
    void discharge(std::size_t bytes);
    // Bytes held already (queued media): counted whatever the limits, and shed by their
    // holder once over(). Any thread.
    void add(std::size_t bytes);
    void release(std::size_t bytes);
    // Everything charged and added.
    std::size_t held() const { return held_.load(); }
    std::size_t charged() const { return charged_.load(); }
    // What is held passes this requester's share.
    bool over() const;
    MemoryBudget& budget() const { return budget_; }

   private:
    MemoryBudget& budget_;
    const std::string requester_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> charged_{0};  // written under the budget's admit_mutex_
  };

  // `share`: what one requester may hold (0: total / kShareDivisor).
  explicit MemoryBudget(std::size_t total = kTotalBytes, std::size_t share = 0)
      : total_(total), share_(share ? share : total / kShareDivisor) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The account of `requester`, made on first use; any thread.
  std::shared_ptr<Account> account(const std::string& requester);
  // Admission for `requester` without keeping its account: a Charge, empty when refused.
  Charge charge(const std::string& requester, std::size_t bytes);

  std::size_t held() const { return held_.load(); }
  std::size_t charged() const { return charged_.load(); }
  std::size_t total() const { return total_; }
  std::size_t share() const { return share_; }
  bool over() const { return held_.load() > total_; }
  // The most held since the last call, which starts a new watch from what is held now.
  std::size_t take_peak() {
    const std::size_t now = held_.load();
    const std::size_t peak = peak_.exchange(now);
    return peak > now ? peak : now;
  }

 private:
  friend class Account;
  void note_added(std::size_t bytes);

  const std::size_t total_;
  const std::size_t share_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> charged_{0};  // written under admit_mutex_
  std::atomic<std::size_t> peak_{0};
  // Lock discipline: admit_mutex_ serialises charges and discharges (the check against
  // the share and the total, then the charge), so that two admissions never both take the
  // last room; add() and release() are plain atomics outside it, which may take what is
  // held past the limits until the plays shed. accounts_mutex_ guards the map of
  // accounts. Both are leaves, never held together or while anything else is called.
  std::mutex admit_mutex_;
  std::mutex accounts_mutex_;
  std::map<std::string, std::weak_ptr<Account>> accounts_;
};

}  // namespace gw
