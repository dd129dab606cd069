// The memory that web pages can make the gateway hold, as one total: the bytes plays keep
// for their readers (queued, being sent, pooled), what their media channels assemble, the
// H.265 decoders and their pictures, downloads and sessions. Any page in the user's browser
// can reach the gateway, so the total is kept per requester (the page's origin, or empty
// for a local program): one requester holds at most its share, and the others keep room
// for the user's page however much a hostile page asks for.
//
// Work that holds memory for long (a session, a play's channel and decoder, a download)
// is admitted before it allocates: admit() takes its estimate or refuses it, and the
// caller refuses the work with -1. A cost known only later is charged through
// Charge::grow_to from what the peer announces, before the memory it pays for is taken (a
// frame's length as the channel puts it together, a picture's size before the decoder
// makes it, a writer's index as it grows), and its owner sheds the work when that is
// refused. Media bytes queued for a reader are added as they come (add()), and past the share or the total the plays shed them: being
// theirs to give up, they never keep work out, and admission weighs the charges alone.
//
// When the charges fill the total, a requester below an even share of it is still let in
// (shares::admit), and room is made by ending the newest work of the requester holding
// most: the play and download managers, as the budget's reclaimers, end it (reclaim()). An
// admission makes that room at once, on its own thread; a charge of running work (which may
// be made under locks of that work, on a library's thread) leaves it to reclaim_soon(), so
// the charges pass the total only until then.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/shares.h"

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
  // A media channel before any frame: the library's read-ahead and the wrapper's buffers
  // as far as they are touched. The longest frame admitted adds twice its length (the
  // frame being put together and the copy handed out), charged before the channel holds
  // it, see channel_bytes.
  static constexpr std::size_t kChannelBytes = 512 * 1024;
  // A download's writer: the recording writer's buffers and the file's.
  static constexpr std::size_t kWriterBytes = 1 * MiB;
  // A live H.265 decoder holds its context and threads, the stream's own tables, and each
  // picture it keeps (its stream's picture buffer as the parameter sets announce it, the
  // picture being decoded and the last one handed out: vdec::decoder_pictures) with its
  // motion tables and its rows rounded up to the decoder's block: a picture and nine
  // sixteenths each, the stream's tables about as much again (measured with libavcodec).
  // Never less than 8 MiB and six pictures, what a 1080p one is charged when it opens. A
  // larger or deeper one is charged when a frame's head and parameter sets announce it,
  // before the frame reaches the decoder, which makes no picture larger than its frames'
  // heads allow and keeps no more than its parameter sets announced.
  static constexpr std::size_t kDecoderPictures = 6;
  static constexpr std::size_t kDecoderFixedBytes = 8 * MiB;
  static constexpr std::size_t kDecoderContextBytes = 4 * MiB;
  // `pictures`: those the decoder keeps at most, 0 when unknown.
  static constexpr std::size_t decoder_bytes(std::size_t width, std::size_t height, std::size_t pictures = 0) {
    const std::size_t picture = width * height * 3 / 2;
    const std::size_t kept = picture + picture * 9 / 16;
    return std::max(kDecoderFixedBytes + kDecoderPictures * picture, kDecoderContextBytes + (pictures + 1) * kept);
  }
  static constexpr std::size_t kDecoderBytes = kDecoderFixedBytes + kDecoderPictures * (1920 * 1080 * 3 / 2);
  static constexpr std::size_t channel_bytes(std::size_t longest_frame) { return kChannelBytes + 2 * longest_frame; }

  class Account;

  // Keeps work charged to the budget that room may be made from: the play and download
  // managers. Registered before any charge is made; it is destroyed only once no thread
  // charges any more.
  class Reclaimer {
   public:
    // The turn (shares::next_turn) of the newest work of `requester` that this keeper can
    // end, 0 with none.
    virtual std::uint64_t newest_work(const std::string& requester) = 0;
    // Ends that work as a failure, its page told; what it was charged goes before this
    // returns. Called under no lock of the budget.
    virtual void end_newest_work(const std::string& requester) = 0;
    // A charge of running work passed the total: reclaim() soon, on a thread that holds no
    // lock of any work. Any thread, under no lock of the budget.
    virtual void reclaim_soon() {}

   protected:
    ~Reclaimer() = default;
  };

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

    // Raises the charge of running work to `bytes` (a smaller figure changes nothing): true,
    // or false with nothing charged when shares::admit refuses the rise (Account::charge).
    bool grow_to(std::size_t bytes);
    // The same for work being admitted, which holds no lock another thread waits for:
    // room is made at once (Account::admit).
    bool admit_to(std::size_t bytes);
    // Lowers the charge to `bytes` (a larger figure changes nothing).
    void shrink_to(std::size_t bytes);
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
    // Admission of new work, on a thread that holds no lock another thread waits for: true
    // with `bytes` charged, or false with nothing charged (shares::admit: past this
    // requester's share, or the total full and this requester at or above an even share
    // of it). When the total is full and this requester below an even share, the bytes
    // are charged and room made at once (reclaim()).
    bool admit(std::size_t bytes);
    // The same for a charge of running work, any thread, under the work's own locks: the
    // room is made by reclaim_soon().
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
    // shares::admit over the charges: true with `bytes` charged; `evicted` set when the
    // total was full and room must be made.
    bool take(std::size_t bytes, bool& evicted);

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
  // Admission (Account::admit) for `requester` without keeping its account: a Charge,
  // empty when refused.
  Charge charge(const std::string& requester, std::size_t bytes);

  void add_reclaimer(Reclaimer& reclaimer);
  void remove_reclaimer(Reclaimer& reclaimer);
  // While the charges pass the total: ends the newest work (of any reclaimer) of the
  // requester holding most. On a thread that holds no lock of any work.
  void reclaim();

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
  // the share and the total, then the charge) and guards charged_by_, so that two
  // admissions never both take the last room; add() and release() are plain atomics
  // outside it, which may take what is held past the limits until the plays shed.
  // accounts_mutex_ guards the map of accounts, reclaimers_mutex_ the reclaimers. All
  // three are leaves, never held together or while anything else is called: reclaimers
  // are called on a copy of the list.
  std::mutex admit_mutex_;
  shares::Holdings charged_by_;  // requester -> what it is charged, for those charged any
  std::mutex accounts_mutex_;
  std::map<std::string, std::weak_ptr<Account>> accounts_;
  std::mutex reclaimers_mutex_;
  std::vector<Reclaimer*> reclaimers_;
  std::vector<Reclaimer*> reclaimers();
};

}  // namespace gw
