/*
 * Finds the log files of completed slots, gzips each one in memory, and hands each slot's files to
 * the Uploader in one call. After each slot succeeds, it moves the stored checkpoint to that slot.
 * Run calls ShipOnce on a fixed schedule and then makes one final pass. ShipOnce reads the
 * checkpoint, gets sorted candidates from EligibleFiles, groups them by slot and sends each group
 * through uploadBatch. A failure stops the pass at that slot, so the checkpoint never moves past
 * it. handleUploadErr may set disabled_, after which every later ShipOnce returns at once.
 */
#include "src/logshipper/shipper.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/logging/slot.h"

namespace orvik::logshipper {

// Defaults to the real clock; tests swap in a fixed time and restore base::Now in TearDown.
base::NowFunc timeNow = base::Now;

namespace {

// Builds errors such as "open /dir/f.log: no such file or directory": strerror's capital first
// letter is lowered to match the lower-case error style.
base::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Errorf("{} {}: {}", op, path, text);
}

}  // namespace

base::Result<std::vector<FileInfo>> EligibleFiles(const std::string& dir, const std::string& checkpoint) {
  std::vector<FileInfo> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  // Slots are compared as compact UTC text, which has fixed width, so string order is time order.
  // At 10:37:12 the current slot is "20261214T103500Z": a 10:30 file passes, while 10:35 and
  // anything later are skipped.
  const std::string current = base::FormatCompactUTC(logging::SlotTime(timeNow(), logging::kSlotInterval));
  // Only names with the "orvik." prefix, the ".log" suffix and a name ParseLogFileName accepts get
  // through; a ".log.gz" or a name whose slot is a date is skipped.
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!base::HasPrefix(name, "orvik.") || !base::HasSuffix(name, ".log")) continue;
    logging::ParsedLogFileName parsed = logging::ParseLogFileName(name);
    if (!parsed.ok) continue;
    std::string slot = base::FormatCompactUTC(parsed.slot);
    if (slot >= current) continue;
    // An empty checkpoint means nothing was shipped yet, so no lower bound applies; otherwise a
    // slot equal to the checkpoint was already shipped.
    if (!checkpoint.empty() && slot <= checkpoint) continue;
    out.push_back(FileInfo{dir + "/" + std::string(name), std::string(name), parsed.stream, std::move(slot)});
  }
  ::closedir(d);
  // Oldest slot first, then by file name, so "orvik.app..." comes before "orvik.service..." within
  // a slot, and back() is the newest slot.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.Timestamp != b.Timestamp) return a.Timestamp < b.Timestamp;
    return a.Filename < b.Filename;
  });
  return out;
}

base::Result<std::string> GzipFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrap(SysError("open", path, errno), "opening file");
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(fd);
    return base::New("gzip write: cannot initialise compressor");
  }
  std::string out;
  // Input and output buffers are both 64 KiB; the output one is on the stack.
  std::string in(64 * 1024, '\0');
  char chunk[64 * 1024];
  // Drains deflate into chunk until a call leaves output space unused, which means zlib has
  // nothing more to write for this input or flush mode.
  auto pump = [&](int flush) -> int {
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof(chunk);
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return rc;
      out.append(chunk, sizeof(chunk) - zs.avail_out);
    } while (zs.avail_out == 0);
    return rc;
  };
  for (;;) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0) {
      // A read interrupted by a signal is retried, not treated as a failure.
      if (errno == EINTR) continue;
      int err = errno;
      deflateEnd(&zs);
      ::close(fd);
      return base::Wrap(SysError("read", path, err), "gzip write");
    }
    if (n == 0) break;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    if (pump(Z_NO_FLUSH) == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      ::close(fd);
      return base::New("gzip write: compression failed");
    }
  }
  // Z_FINISH writes the remaining data and the gzip trailer; only Z_STREAM_END shows the stream is
  // complete.
  int rc = pump(Z_FINISH);
  deflateEnd(&zs);
  ::close(fd);
  if (rc != Z_STREAM_END) return base::New("gzip close: compression did not finish");
  return out;
}

std::shared_ptr<Shipper> New(std::string log_dir, base::Duration ship_interval, std::shared_ptr<Uploader> uploader,
                             std::shared_ptr<CheckpointStore> checkpoint_store, TerminalErrorTest is_terminal_err) {
  // Built with new because the constructor is private and New is its friend; make_shared could not
  // reach it.
  std::shared_ptr<Shipper> s(new Shipper());
  s->logDir_ = std::move(log_dir);
  s->shipInterval_ = ship_interval > base::Duration::zero() ? ship_interval : kDefaultShipInterval;
  s->uploader_ = std::move(uploader);
  s->checkpointStore_ = std::move(checkpoint_store);
  // Without a test, every upload error counts as retryable, so shipping is never disabled.
  s->isTerminalErr_ = is_terminal_err ? std::move(is_terminal_err) : [](const base::Error&) { return false; };
  return s;
}

void Shipper::Run(const base::Context& ctx) {
  // The first pass comes one interval after the start, not at once.
  auto next = base::Context::Clock::now() + shipInterval_;
  while (!ctx.WaitUntil(next)) {
    ShipOnce(ctx);
    next += shipInterval_;
    // A pass that overran a tick drops it, as a ticker would.
    auto now = base::Context::Clock::now();
    // With a 60 s interval and a pass that ends 150 s after its tick, next would already be in the
    // past, so it restarts one interval from now instead of firing several catch-up passes.
    if (next <= now) next = now + shipInterval_;
  }
  // The final pass runs on a fresh background context, because ctx has already ended and would
  // cancel every upload.
  auto [final_ctx, cancel] = base::WithTimeout(base::Context::Background(), kFinalPassTimeout);
  ShipOnce(final_ctx);
  cancel();
}

void Shipper::ShipOnce(const base::Context& ctx) {
  // Once a terminal error has disabled shipping, this also covers Run's final pass.
  if (disabled_) return;
  auto checkpoint = checkpointStore_->GetLogShipCheckpoint(ctx);
  if (!checkpoint) {
    log::Warn("failed to read log ship checkpoint", {{"error", checkpoint.error()}});
    return;
  }
  auto files = EligibleFiles(logDir_, *checkpoint);
  if (!files) {
    log::Warn("failed to scan eligible log files", {{"error", files.error()}});
    return;
  }
  if (files->empty()) return;

  if (checkpoint->empty()) {
    // A first start ships only the newest completed slot, not the backlog.
    const std::string slot = files->back().Timestamp;
    // Files are sorted, so this collects every stream's file for the newest slot; older slots are
    // never shipped, because the checkpoint then lands above them.
    std::vector<FileInfo> batch;
    for (const auto& f : *files) {
      if (f.Timestamp == slot) batch.push_back(f);
    }
    if (auto st = uploadBatch(ctx, batch); !st) {
      handleUploadErr(ctx, st.error(), slot);
      return;
    }
    if (auto st = checkpointStore_->SetLogShipCheckpoint(ctx, slot); !st) {
      // Here the pass returns anyway; with the checkpoint still empty, the next pass treats itself
      // as a first start and uploads the newest slot again.
      log::Warn("failed to set initial log ship checkpoint", {{"error", st.error()}});
    }
    return;
  }

  size_t i = 0;
  // The files are sorted, so each slot's files are adjacent; the inner loop takes one run of equal
  // timestamps as a batch.
  while (i < files->size()) {
    const std::string slot = (*files)[i].Timestamp;
    std::vector<FileInfo> batch;
    while (i < files->size() && (*files)[i].Timestamp == slot) batch.push_back((*files)[i++]);
    if (auto st = uploadBatch(ctx, batch); !st) {
      handleUploadErr(ctx, st.error(), slot);
      // Stopping at a failed slot keeps the checkpoint below it, so the next pass retries that
      // slot whole before any later one.
      return;
    }
    if (auto st = checkpointStore_->SetLogShipCheckpoint(ctx, slot); !st) {
      log::Warn("failed to update log ship checkpoint", {{"error", st.error()}});
      // Later slots wait as well; moving on would let a later checkpoint skip this slot for good.
      return;
    }
  }
}

base::Status Shipper::uploadBatch(const base::Context& ctx, const std::vector<FileInfo>& files) {
  std::vector<UploadFile> uploads;
  for (const auto& f : files) {
    auto gz = GzipFile(f.Path);
    // One unreadable file fails the whole slot, so no partial slot is uploaded and the checkpoint
    // stays put.
    if (!gz) return base::Wrapf(gz.error(), "compressing {}", f.Filename);
    // The limit is inclusive: exactly kMaxCompressedBytes is uploaded, one byte more is skipped
    // and only logged.
    if (gz->size() > kMaxCompressedBytes) {
      log::Warn("skipping oversized log file", {{"file", f.Filename},
                                                {"compressed_bytes", static_cast<int64_t>(gz->size())},
                                                {"max_bytes", static_cast<int64_t>(kMaxCompressedBytes)}});
      continue;
    }
    uploads.push_back(UploadFile{f.Filename + ".gz", std::move(*gz)});
  }
  // A slot whose files were all oversized counts as shipped, so the caller still moves the
  // checkpoint past it.
  if (uploads.empty()) return base::Ok();
  if (auto st = uploader_->UploadLogs(ctx, uploads); !st) return base::Wrap(st.error(), "uploading logs");
  return base::Ok();
}

void Shipper::handleUploadErr(const base::Context&, const base::Error& err, const std::string& slot) {
  if (isTerminalErr_(err)) {
    // disabled_ is never reset, so shipping stays off for the life of this Shipper.
    disabled_ = true;
    log::Warn("log shipping disabled due to terminal upload error", {{"error", err}});
    return;
  }
  log::Warn("log upload failed", {{"error", err}, {"timestamp", slot}});
}

}  // namespace orvik::logshipper
